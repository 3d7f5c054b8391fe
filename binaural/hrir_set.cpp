/*
 * Hands out response sets per sample rate in two ways: built for one caller, who releases it, or
 * kept in a shared cache keyed by rate. Both check the range, then fetch the active set, and
 * answer its own rate with a view of its arrays. Other rates go through BuildHrirRateSet.
 */
#include "binaural/hrir_set.h"

#include "binaural/hrir_resampler.h"
#include "binaural/hrtf_set.h"
#include "binaural/per_rate_cache.h"

namespace veltrix::binaural {
namespace {

void FreeSet(const HrirRateSet* set) noexcept { FreeHrirRateSet(const_cast<HrirRateSet*>(set)); }

VELTRIX_CONSTINIT PerRateCache<HrirRateSet, FreeSet> preparedSets;

// The measured rate needs no copy: its set points into the active set's responses.
const HrirRateSet* MeasuredRateSet(const HrtfSet& active) noexcept {
  // Filled by the first call only; later calls ignore `active`, which works because ActiveHrtfSet
  // keeps returning the first set it obtained.
  static const HrirRateSet measured{active.sampleRateHz,     active.tapCount,
                                    active.directionCount,   active.responses,
                                    active.onsetDelayFrames, 0};
  return &measured;
}

}  // namespace

void HrirRateSetRelease::operator()(const HrirRateSet* set) const noexcept {
  if (set != nullptr && owned) FreeSet(set);
}

OwnedHrirRateSet PrepareHrirRateSet(std::uint32_t sampleRateHz) noexcept {
  if (sampleRateHz < kMinSampleRateHz || sampleRateHz > kMaxSampleRateHz) return nullptr;
  const HrtfSet* active = ActiveHrtfSet();
  if (active == nullptr) return nullptr;
  if (sampleRateHz == active->sampleRateHz) {
    return OwnedHrirRateSet(MeasuredRateSet(*active), HrirRateSetRelease{false});
  }
  // The default release has `owned` true, so this block is freed with its handle.
  return OwnedHrirRateSet(BuildHrirRateSet(*active, sampleRateHz));
}

const HrirRateSet* AcquireHrirRateSet(std::uint32_t sampleRateHz) noexcept {
  if (sampleRateHz < kMinSampleRateHz || sampleRateHz > kMaxSampleRateHz) return nullptr;
  const HrtfSet* active = ActiveHrtfSet();
  if (active == nullptr) return nullptr;
  if (sampleRateHz == active->sampleRateHz) return MeasuredRateSet(*active);
  return preparedSets.Acquire(sampleRateHz,
                              [=] { return BuildHrirRateSet(*active, sampleRateHz); });
}

}  // namespace veltrix::binaural
