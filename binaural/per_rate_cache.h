// Data prepared once per sample rate and shared by every processor at that rate.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "binaural/live_processors.h"

namespace veltrix::binaural {

// mingw's std::mutex (winpthread) has no constant initialiser: there the caches are initialised
// when the library loads, before anything can reach them.
#if defined(_WIN32)
#define VELTRIX_CONSTINIT
#else
#define VELTRIX_CONSTINIT constinit
#endif

// Up to kRates prepared values, each found by its rate. Slots fill in order and are never emptied
// while the library is loaded; a slot's value is stored before its rate is published (release),
// so a reader that finds the rate (acquire) finds the value without a lock, as a processor built
// on the audio thread (a gain change) must. Only building takes the mutex. Any thread.
//
// Everything is freed when the library is unloaded (or the process ends), so that loading and
// unloading the plug-in leaks nothing; while a processor is still alive (a host exiting with a
// voice on its audio thread) the memory is left to the process instead.
template <typename T, void (*Free)(const T*) noexcept>
class PerRateCache {
 public:
  static constexpr int kRates = 64;

  constexpr PerRateCache() = default;
  PerRateCache(const PerRateCache&) = delete;
  PerRateCache& operator=(const PerRateCache&) = delete;
  ~PerRateCache() {
    if (AnyProcessorAlive()) return;
    for (Slot& slot : slots_) {
      slot.sampleRateHz.store(0, std::memory_order_release);
      Free(slot.value.exchange(nullptr));
    }
  }

  // The value at `sampleRateHz`, made by `build()` (a const T*, null on failure; it may throw)
  // the first time. Null when building fails or every slot holds another rate.
  template <typename Build>
  const T* Acquire(std::uint32_t sampleRateHz, Build build) noexcept {
    if (const T* found = Find(sampleRateHz, nullptr)) return found;
    try {
      std::lock_guard<std::mutex> lock(buildMutex_);
      int freeSlot = -1;
      if (const T* found = Find(sampleRateHz, &freeSlot)) return found;
      if (freeSlot < 0) return nullptr;
      const T* built = build();
      if (built == nullptr) return nullptr;
      slots_[freeSlot].value.store(built, std::memory_order_relaxed);
      slots_[freeSlot].sampleRateHz.store(sampleRateHz, std::memory_order_release);
      return built;
    } catch (...) {  // out of memory, or the mutex could not be taken
      return nullptr;
    }
  }

 private:
  struct Slot {
    std::atomic<std::uint32_t> sampleRateHz{0};
    std::atomic<const T*> value{nullptr};
  };

  // The value of a rate already prepared; with `freeSlot` the first empty slot (-1 when full).
  const T* Find(std::uint32_t sampleRateHz, int* freeSlot) const noexcept {
    for (int i = 0; i < kRates; ++i) {
      const std::uint32_t rate = slots_[i].sampleRateHz.load(std::memory_order_acquire);
      if (rate == sampleRateHz) return slots_[i].value.load(std::memory_order_relaxed);
      if (rate == 0) {
        if (freeSlot != nullptr) *freeSlot = i;
        return nullptr;
      }
    }
    if (freeSlot != nullptr) *freeSlot = -1;
    return nullptr;
  }

  Slot slots_[kRates];
  std::mutex buildMutex_;
};

}  // namespace veltrix::binaural
