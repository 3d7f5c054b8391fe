// Data prepared per sample rate, shared by every processor at that rate while any of them uses it.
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

// Values found by their rate and counted by their users: Acquire gives one counted reference,
// Release drops it, and the last Release frees the value and empties its slot for any rate. The
// cache itself holds a reference on the kResidentRates values built last, so that voices that
// come and go one at a time at the host's rate do not rebuild it each time; building another
// drops the oldest of those. Up to kRates rates are held at once; over the library's life any
// number may come and go.
//
// Finding a held rate takes no lock, as a processor built on the audio thread (a gain change,
// while the processor it replaces still holds the rate) must: a reader counts itself in only
// while the count is above zero, and then checks that the slot still holds its rate, since the
// slot may have been emptied and filled again in between. Only building takes the mutex. A
// slot's value and count are stored before its rate is published (release), and its rate is
// cleared last when it empties. Any thread.
//
// What is still held when the library is unloaded (or the process ends) is freed then, unless a
// processor is still alive (a host exiting with a voice on its audio thread), which may still
// read it: then the memory is left to the process.
template <typename T, void (*Free)(const T*) noexcept>
class PerRateCache {
 public:
  static constexpr int kRates = 64;
  static constexpr int kResidentRates = 2;

  constexpr PerRateCache() = default;
  PerRateCache(const PerRateCache&) = delete;
  PerRateCache& operator=(const PerRateCache&) = delete;
  ~PerRateCache() {
    if (AnyProcessorAlive()) return;
    for (Slot& slot : slots_) {
      slot.sampleRateHz.store(0, std::memory_order_release);
      slot.users.store(0, std::memory_order_relaxed);
      slot.residentSince = 0;
      if (const T* value = slot.value.exchange(nullptr)) Free(value);
    }
  }

  // One counted reference on the value at `sampleRateHz`, made by `build()` (a const T*, null on
  // failure; it may throw) when no one holds that rate. Null when building fails or kRates other
  // rates are held.
  template <typename Build>
  const T* Acquire(std::uint32_t sampleRateHz, Build build) noexcept {
    if (const T* found = Hold(sampleRateHz)) return found;
    try {
      std::lock_guard<std::mutex> lock(buildMutex_);
      if (const T* found = Hold(sampleRateHz)) return found;
      Slot* empty = nullptr;
      for (Slot& slot : slots_) {
        if (slot.sampleRateHz.load(std::memory_order_acquire) == 0) {
          empty = &slot;
          break;
        }
      }
      if (empty == nullptr) return nullptr;
      const T* built = build();
      if (built == nullptr) return nullptr;
      empty->value.store(built, std::memory_order_relaxed);
      empty->users.store(2, std::memory_order_relaxed);  // the caller's and the cache's
      empty->residentSince = ++builds_;
      empty->sampleRateHz.store(sampleRateHz, std::memory_order_release);
      DropOldestResident();
      return built;
    } catch (...) {  // out of memory, or the mutex could not be taken
      return nullptr;
    }
  }

  // Drops a reference that Acquire gave; null is ignored.
  void Release(const T* value) noexcept {
    if (value == nullptr) return;
    for (Slot& slot : slots_) {
      if (slot.value.load(std::memory_order_acquire) == value) {
        Drop(slot);
        return;
      }
    }
  }

  // Rates held now, by their users or as the last built.
  int HeldRates() const noexcept {
    int held = 0;
    for (const Slot& slot : slots_) {
      held += slot.users.load(std::memory_order_acquire) != 0 ? 1 : 0;
    }
    return held;
  }

 private:
  struct Slot {
    std::atomic<std::uint32_t> sampleRateHz{0};  // 0: empty
    std::atomic<std::uint32_t> users{0};         // the cache's own reference included
    std::atomic<const T*> value{nullptr};
    // Under the mutex: when the cache took its reference (build count), 0 once it dropped it.
    std::uint64_t residentSince = 0;
  };

  // Under the mutex: drops the cache's reference on the oldest resident value when there are
  // more than kResidentRates.
  void DropOldestResident() noexcept {
    int resident = 0;
    Slot* oldest = nullptr;
    for (Slot& slot : slots_) {
      if (slot.residentSince == 0) continue;
      ++resident;
      if (oldest == nullptr || slot.residentSince < oldest->residentSince) oldest = &slot;
    }
    if (resident <= kResidentRates) return;
    oldest->residentSince = 0;
    Drop(*oldest);
  }

  // A counted reference on a held value at the rate, without a lock; null when none is held.
  const T* Hold(std::uint32_t sampleRateHz) noexcept {
    for (Slot& slot : slots_) {
      if (slot.sampleRateHz.load(std::memory_order_acquire) != sampleRateHz) continue;
      std::uint32_t users = slot.users.load(std::memory_order_relaxed);
      while (users != 0 &&
             !slot.users.compare_exchange_weak(users, users + 1, std::memory_order_acq_rel,
                                               std::memory_order_relaxed)) {
      }
      if (users == 0) continue;  // emptying
      if (slot.sampleRateHz.load(std::memory_order_acquire) == sampleRateHz) {
        return slot.value.load(std::memory_order_acquire);
      }
      Drop(slot);  // emptied and filled again for another rate meanwhile
    }
    return nullptr;
  }

  void Drop(Slot& slot) noexcept {
    if (slot.users.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const T* value = slot.value.exchange(nullptr, std::memory_order_acq_rel);
    Free(value);
    slot.sampleRateHz.store(0, std::memory_order_release);
  }

  Slot slots_[kRates];
  std::uint64_t builds_ = 0;  // under the mutex
  std::mutex buildMutex_;
};

}  // namespace veltrix::binaural
