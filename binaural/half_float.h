// IEEE half precision from float, in portable code, for the levels without conversion
// instructions: the spectra's store and the room's lines share it, so that every level stores
// the same halves as the hardware conversions do.
#pragma once

#include <bit>
#include <cstdint>

namespace veltrix::binaural {

// Rounded to nearest even, for magnitudes below 65504 (the caller keeps them there): normal
// halves by rounding the float's mantissa to 10 bits and rebiasing, subnormal ones by letting a
// float addition round at the half's last place.
inline __attribute__((always_inline)) std::uint16_t HalfFromFloat(float x) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  const std::uint32_t magnitude = bits & 0x7fffffffu;
  const std::uint32_t odd = (magnitude >> 13) & 1u;
  const std::uint32_t normal = (magnitude - ((127u - 15u) << 23) + 0xfffu + odd) >> 13;
  const std::uint32_t subnormal =
      std::bit_cast<std::uint32_t>(std::bit_cast<float>(magnitude) + 0.5f) - 0x3f000000u;
  return static_cast<std::uint16_t>(sign | (magnitude < 0x38800000u ? subnormal : normal));
}

}  // namespace veltrix::binaural
