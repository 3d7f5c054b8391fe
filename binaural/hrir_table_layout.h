// The embedded MIT KEMAR set as the build-time generator (binaural/hrir_generator) makes it: its
// sizes, the truncation of its responses, and the layout of the measured reference that the
// tests compare with. The embedded table itself is in the format of abi/hrtf_table_format.h.
// Only little-endian hosts and targets are supported.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veltrix::binaural::hrir_table {

inline constexpr std::uint32_t kMagic = 0x49524856u;  // "VHRI" in file byte order
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::uint32_t kSampleRateHz = 44100;
inline constexpr int kDirectionCount = 710;
inline constexpr int kRingCount = 14;
inline constexpr int kEarCount = 2;  // 0 left, 1 right
inline constexpr int kResponseCount = kDirectionCount * kEarCount;
inline constexpr int kMeasuredTapCount = 512;
// Taps kept of each minimum-phase response at 44.1 kHz (the generator measures the spectral
// error of this truncation against the measured responses and prints it).
inline constexpr int kTapCount = 480;
// Taps over which the truncated responses fade out (half a Hann window).
inline constexpr int kFadeTapCount = 16;

struct Header {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t sampleRateHz;
  std::int32_t directionCount;
  std::int32_t ringCount;
  std::int32_t tapCount;
  std::int32_t measuredTapCount;
  std::uint32_t reserved[9];
};
static_assert(sizeof(Header) == 64);

// The measured responses as the set holds them (delays included), in the same direction order.
// Written for the tests as a reference; never part of the plug-in.
struct alignas(64) MeasuredTable {
  Header header;
  float responses[kResponseCount * kMeasuredTapCount];
};
static_assert(sizeof(MeasuredTable) % 64 == 0);

// The measured responses diffuse-field equalised as the table's are, long enough to keep the
// equalisation filter's tail, in the same direction order. For the tests; never in the plug-in.
inline constexpr int kEqualisedTapCount = 1024;
struct alignas(64) EqualisedTable {
  Header header;
  float responses[kResponseCount * kEqualisedTapCount];
};
static_assert(sizeof(EqualisedTable) % 64 == 0);

}  // namespace veltrix::binaural::hrir_table
