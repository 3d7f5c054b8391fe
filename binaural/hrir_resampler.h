// Band-limited resampling of the embedded measured responses to another sample rate.
#pragma once

#include <cstdint>

#include "binaural/hrir_set.h"
#include "binaural/hrir_table_layout.h"

namespace veltrix::binaural {

// Builds the whole set at `sampleRateHz` from `table` in one allocation: responses resampled
// with a Kaiser-windowed sinc, scaled so that their level does not change with the rate, and
// delays scaled to the rate. Null for a rate outside kMinSampleRateHz to kMaxSampleRateHz or
// when out of memory. Never throws; not for the audio path. Free with FreeHrirRateSet.
HrirRateSet* BuildHrirRateSet(const hrir_table::Table& table, std::uint32_t sampleRateHz) noexcept;
void FreeHrirRateSet(HrirRateSet* set) noexcept;

}  // namespace veltrix::binaural
