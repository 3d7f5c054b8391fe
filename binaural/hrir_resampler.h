// Band-limited resampling of a measured set's responses to another sample rate.
#pragma once

#include <cstdint>

#include "binaural/hrir_set.h"
#include "binaural/hrtf_set.h"

namespace veltrix::binaural {

// Builds the whole set at `sampleRateHz` from `source` in one allocation: responses resampled
// with a Kaiser-windowed sinc, scaled so that their level does not change with the rate, and
// delays scaled to the rate. Null for a rate outside kMinSampleRateHz to kMaxSampleRateHz or
// when out of memory. Never throws; not for the audio path. Free with FreeHrirRateSet.
HrirRateSet* BuildHrirRateSet(const HrtfSet& source, std::uint32_t sampleRateHz) noexcept;
void FreeHrirRateSet(HrirRateSet* set) noexcept;

}  // namespace veltrix::binaural
