// Layout of the measured HRIR table that the generator (binaural/hrir_generator) writes at build
// time and the library embeds as read-only data. Both sides include this header, so the layout
// is fixed at compile time and the library never parses the table. Only x86-64 little-endian
// hosts and targets are supported (Linux and the mingw-w64 cross build share this layout).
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

// One elevation ring: its directions are consecutive in the table, by increasing azimuth.
struct Ring {
  float elevationDeg;
  std::int32_t firstDirection;
  std::int32_t directionCount;
  std::uint32_t reserved;
};
static_assert(sizeof(Ring) == 16);

// The embedded table. Angles are the measurement's own: azimuth in [0, 360) degrees counter-
// clockwise from the front seen from above (90 is the listener's left), elevation in degrees
// up from the horizontal plane. Directions are sorted by ring (increasing elevation), then by
// azimuth. Responses are minimum-phase, onset delay removed, diffuse-field equalised (the
// solid-angle-weighted power average over the directions is flat at the input level).
struct alignas(64) Table {
  Header header;
  Ring rings[kRingCount];
  float azimuthDeg[kDirectionCount];
  float elevationDeg[kDirectionCount];
  // Per direction, left then right: the onset delay in frames at 44.1 kHz, fractional.
  float onsetDelayFrames[kResponseCount];
  // Per direction, left then right, kTapCount taps each.
  alignas(64) float responses[kResponseCount * kTapCount];
};
static_assert(offsetof(Table, rings) == 64);
static_assert(offsetof(Table, azimuthDeg) == 64 + 16 * kRingCount);
static_assert(offsetof(Table, responses) % 64 == 0);
static_assert(sizeof(Table) % 64 == 0);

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
