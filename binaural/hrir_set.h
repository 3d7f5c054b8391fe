// The active measured HRTF set (binaural/hrtf_set.h) prepared per sample rate, and the blend
// between its directions.
#pragma once

#include <cstdint>
#include <memory>

namespace veltrix::binaural {

inline constexpr int kMaxBlendDirections = 4;
inline constexpr std::uint32_t kMinSampleRateHz = 8000;
inline constexpr std::uint32_t kMaxSampleRateHz = 192000;
// Every rate's tapCount is a multiple of this, and every response starts 64-byte aligned.
inline constexpr int kHrirTapCountMultiple = 16;

// The measured set at one sample rate. Immutable once built; any thread may read it.
struct HrirRateSet {
  std::uint32_t sampleRateHz;
  int tapCount;        // taps of every response at this rate, onset delay removed
  int directionCount;  // measured directions
  // directionCount x 2 ears (left, then right) x tapCount, scaled so that the level does not
  // depend on the rate.
  const float* responses;
  // directionCount x 2 ears (left, then right): each response's onset delay in frames at this
  // rate, fractional.
  const float* onsetDelayFrames;
  // Frames at the start of every response ahead of its onset. Band-limited resampling spreads
  // each response a little ahead of the onset, so the responses begin that much earlier and
  // onsetDelayFrames are that much shorter: delaying a response by its onsetDelayFrames puts
  // its onset at onsetDelayFrames + leadFrames, the measured onset at this rate. The same for
  // both ears and every direction; 0 at the measured 44.1 kHz.
  int leadFrames;
};

// A set that one caller owns: it frees what was prepared for it (the measured rate's set points
// into the active set and frees nothing).
struct HrirRateSetRelease {
  bool owned = true;
  void operator()(const HrirRateSet* set) const noexcept;
};
using OwnedHrirRateSet = std::unique_ptr<const HrirRateSet, HrirRateSetRelease>;

// The set at `sampleRateHz` (kMinSampleRateHz to kMaxSampleRateHz), prepared for the caller
// alone, as the per-rate kernels need it only while they are built. Allocates (lock time, never
// the audio path); thread-safe. Null for a rate outside the range or when out of memory.
OwnedHrirRateSet PrepareHrirRateSet(std::uint32_t sampleRateHz) noexcept;

// The set at `sampleRateHz`, prepared on the first call at that rate and kept, with later calls
// finding it, until the library is unloaded: for analysis (tests, tools), not for processors,
// which keep no set. Thread-safe; up to 64 rates. Null for a rate outside the range or when out
// of memory.
const HrirRateSet* AcquireHrirRateSet(std::uint32_t sampleRateHz) noexcept;

// The measured directions around a direction, with weights that sum to 1. The direction is a
// vector in the listener frame: +x right, +y up, +z behind (-z in front); it need not be unit
// length but must be finite and non-zero. Real-time safe.
struct DirectionBlend {
  int count;
  int direction[kMaxBlendDirections];
  float weight[kMaxBlendDirections];
};
// Over the active set's directions (none when there is no set); and over `set`'s.
DirectionBlend BlendForDirection(float x, float y, float z) noexcept;
struct HrtfSet;
DirectionBlend BlendForDirection(const HrtfSet& set, float x, float y, float z) noexcept;

// The unit vector, in the listener frame above, of measured direction `direction`
// (0 to directionCount - 1); the front for an index out of range.
struct DirectionVector {
  float x;
  float y;
  float z;
};
DirectionVector MeasuredDirectionVector(int direction) noexcept;

}  // namespace veltrix::binaural
