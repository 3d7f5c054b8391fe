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

// Starts counting on this thread from zero. When failAfter >= 0, the allocation that follows
// the first `failAfter` counted ones fails (null from malloc, std::bad_alloc from new), and so
// does every one after it, until Disarm.
void Arm(std::int64_t failAfter = -1);
// Stops counting on this thread and returns what was counted since Arm.
HeapCounts Disarm();

// Counts (and failures) for a scope.
class HeapProbe {
 public:
  explicit HeapProbe(std::int64_t failAfter = -1) { Arm(failAfter); }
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
