// Test-only probe of the process's heap and mutex use. Linking heap_probe.cpp into a test binary
// replaces malloc, calloc, realloc, free, aligned_alloc, posix_memalign, operator new/delete and
// pthread_mutex_lock for the whole binary. Counting and injected failures apply to the calling
// thread only, and only between Arm and Disarm.
#pragma once

#include <cstdint>

namespace veltrix::testing {

struct HeapCounts {
  std::int64_t allocations = 0;     // malloc, calloc, realloc, aligned allocations, new
  std::int64_t frees = 0;           // free and delete of non-null pointers
  std::int64_t bytesAllocated = 0;  // bytes asked for by the counted allocations
  std::int64_t mutexLocks = 0;      // pthread_mutex_lock
};

// Which allocations fail once `failAfter` have been admitted: every one from then on, or only
// the next one (a transient shortage, which lets the runtime's own allocations for the failure,
// such as a thread's first exception state, succeed).
enum class Failing { kFromThenOn, kOnlyTheNext };

// Starts counting on this thread from zero. When failAfter >= 0, the allocation that follows
// the first `failAfter` counted ones fails (null from malloc, std::bad_alloc from new), and so
// does every one after it until Disarm, or only that one.
void Arm(std::int64_t failAfter = -1, Failing failing = Failing::kFromThenOn);
// Stops counting on this thread and returns what was counted since Arm.
HeapCounts Disarm();

// Counts (and failures) for a scope.
class HeapProbe {
 public:
  explicit HeapProbe(std::int64_t failAfter = -1, Failing failing = Failing::kFromThenOn) {
    Arm(failAfter, failing);
  }
  ~HeapProbe() {
    if (!done_) Disarm();
  }
  HeapProbe(const HeapProbe&) = delete;
  HeapProbe& operator=(const HeapProbe&) = delete;
  HeapCounts Stop() {
    done_ = true;
    return Disarm();
  }

 private:
  bool done_ = false;
};

}  // namespace veltrix::testing
