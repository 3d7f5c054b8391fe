// IEEE half precision to and from float, in portable code, for the levels without conversion
// instructions: the spectra and the room's lines share it, so that every level reads and stores
// the same values as the hardware conversions do.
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

// Exact, subnormal halves included, whether or not denormal floats are flushed (the renderer
// and the room run with them flushed; a half's subnormals, down to 2^-24, are normal floats).
inline __attribute__((always_inline)) float FloatFromHalf(std::uint16_t h) {
  const std::uint32_t magnitude = h & 0x7fffu;
  const float normal = std::bit_cast<float>((magnitude << 13) + ((127u - 15u) << 23));
  const float subnormal = static_cast<float>(static_cast<std::int32_t>(magnitude)) * 0x1p-24f;
  const float value = magnitude < 0x400u ? subnormal : normal;
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  return std::bit_cast<float>(std::bit_cast<std::uint32_t>(value) | sign);
}

}  // namespace veltrix::binaural
