#include "binaural/hrir_set.h"

#include "binaural/embedded_hrir_table.h"
#include "binaural/hrir_resampler.h"
#include "binaural/per_rate_cache.h"

namespace veltrix::binaural {
namespace {

// The measured rate needs no copy: its set points into the embedded table.
constinit const HrirRateSet kMeasuredRateSet{
    hrir_table::kSampleRateHz,           hrir_table::kTapCount,
    hrir_table::kDirectionCount,         veltrix_hrir_table.responses,
    veltrix_hrir_table.onsetDelayFrames, 0};
static_assert(hrir_table::kTapCount % kHrirTapCountMultiple == 0);

void FreeSet(const HrirRateSet* set) noexcept { FreeHrirRateSet(const_cast<HrirRateSet*>(set)); }

VELTRIX_CONSTINIT PerRateCache<HrirRateSet, FreeSet> preparedSets;

}  // namespace

void HrirRateSetRelease::operator()(const HrirRateSet* set) const noexcept {
  if (set != nullptr && set != &kMeasuredRateSet) FreeSet(set);
}

OwnedHrirRateSet PrepareHrirRateSet(std::uint32_t sampleRateHz) noexcept {
  if (sampleRateHz < kMinSampleRateHz || sampleRateHz > kMaxSampleRateHz) return nullptr;
  if (sampleRateHz == hrir_table::kSampleRateHz) return OwnedHrirRateSet(&kMeasuredRateSet);
  return OwnedHrirRateSet(BuildHrirRateSet(EmbeddedHrirTable(), sampleRateHz));
}

const HrirRateSet* AcquireHrirRateSet(std::uint32_t sampleRateHz) noexcept {
  if (sampleRateHz < kMinSampleRateHz || sampleRateHz > kMaxSampleRateHz) return nullptr;
  if (sampleRateHz == hrir_table::kSampleRateHz) return &kMeasuredRateSet;
  return preparedSets.Acquire(sampleRateHz,
                              [=] { return BuildHrirRateSet(EmbeddedHrirTable(), sampleRateHz); });
}

}  // namespace veltrix::binaural
