#include "binaural/hrir_set.h"

#include <atomic>
#include <mutex>

#include "binaural/embedded_hrir_table.h"
#include "binaural/hrir_resampler.h"

namespace veltrix::binaural {
namespace {

// The measured rate needs no copy: its set points into the embedded table.
constinit const HrirRateSet kMeasuredRateSet{
    hrir_table::kSampleRateHz,           hrir_table::kTapCount,
    hrir_table::kDirectionCount,         veltrix_hrir_table.responses,
    veltrix_hrir_table.onsetDelayFrames, 0};
static_assert(hrir_table::kTapCount % kHrirTapCountMultiple == 0);

// Prepared sets by rate. Slots fill in order and are never emptied; a slot's set is stored
// before its rate is published (release), so a reader that finds the rate (acquire) finds the
// set, without a lock. Only building takes the mutex, which the audio path never reaches.
constexpr int kCachedRates = 64;
struct CacheSlot {
  std::atomic<std::uint32_t> sampleRateHz{0};
  std::atomic<const HrirRateSet*> set{nullptr};
};
constinit CacheSlot cache[kCachedRates];
#if defined(_WIN32)
// mingw's std::mutex (winpthread) has no constant initialiser, so here the mutex is initialised
// when the library loads; nothing takes it before that.
std::mutex buildMutex;
#else
constinit std::mutex buildMutex;
#endif

// The prepared sets are freed when the library is unloaded, so that a host that loads it again
// does not lose them; nothing reads them after that.
struct CacheRelease {
  ~CacheRelease() {
    for (CacheSlot& slot : cache) {
      if (slot.sampleRateHz.load(std::memory_order_acquire) == 0) break;
      FreeHrirRateSet(const_cast<HrirRateSet*>(slot.set.load(std::memory_order_relaxed)));
    }
  }
};
CacheRelease cacheRelease;

// The set of a rate already prepared; with `freeSlot` the first empty slot (or -1 when full).
const HrirRateSet* FindPrepared(std::uint32_t sampleRateHz, int* freeSlot) noexcept {
  for (int i = 0; i < kCachedRates; ++i) {
    const std::uint32_t rate = cache[i].sampleRateHz.load(std::memory_order_acquire);
    if (rate == sampleRateHz) return cache[i].set.load(std::memory_order_relaxed);
    if (rate == 0) {
      if (freeSlot != nullptr) *freeSlot = i;
      return nullptr;
    }
  }
  if (freeSlot != nullptr) *freeSlot = -1;
  return nullptr;
}

}  // namespace

const HrirRateSet* AcquireHrirRateSet(std::uint32_t sampleRateHz) noexcept {
  if (sampleRateHz < kMinSampleRateHz || sampleRateHz > kMaxSampleRateHz) return nullptr;
  if (sampleRateHz == hrir_table::kSampleRateHz) return &kMeasuredRateSet;
  if (const HrirRateSet* found = FindPrepared(sampleRateHz, nullptr)) return found;
  try {
    std::lock_guard<std::mutex> lock(buildMutex);
    int freeSlot = -1;
    if (const HrirRateSet* found = FindPrepared(sampleRateHz, &freeSlot)) return found;
    if (freeSlot < 0) return nullptr;  // every slot taken by another rate
    const HrirRateSet* built = BuildHrirRateSet(EmbeddedHrirTable(), sampleRateHz);
    if (built == nullptr) return nullptr;
    cache[freeSlot].set.store(built, std::memory_order_relaxed);
    cache[freeSlot].sampleRateHz.store(sampleRateHz, std::memory_order_release);
    return built;
  } catch (...) {  // the mutex could not be taken
    return nullptr;
  }
}

}  // namespace veltrix::binaural
