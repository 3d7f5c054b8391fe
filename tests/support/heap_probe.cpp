/*
 * Routes the allocation functions defined here, the C++ new and delete operators and
 * pthread_mutex_lock through a per-thread record before handing each call to glibc. Requests for
 * memory meet one gate that either counts them or makes them fail, and the C++ operators reach it
 * through the C functions, so one new counts as one allocation. Arm zeroes the record and switches
 * it on; Disarm switches it off and returns the counts. Calls on a thread that is not armed pass
 * through uncounted.
 */
#include "tests/support/heap_probe.h"

#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
// The replacements below call these entry points, since calling malloc by its public name would
// come back into the replacement and recurse.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __libc_memalign(std::size_t, std::size_t);
// glibc keeps the real lock under this older versioned name.
int veltrix_real_mutex_lock(pthread_mutex_t*);
__asm__(".symver veltrix_real_mutex_lock, __pthread_mutex_lock@GLIBC_2.2.5");
}

namespace veltrix::testing {
namespace {

struct ThreadProbe {
  bool armed;
  std::int64_t failAfter;
  bool failOnlyTheNext;
  bool failed;
  HeapCounts counts;
};
thread_local ThreadProbe probe{};  // initial-exec in the executable: touching it never allocates

// Counts one allocation; returns false when it must fail.
bool Admit(std::size_t bytes) {
  if (!probe.armed) return true;
  // With failAfter at 2, two requests raise allocations to 2 and the third is refused. A refusal
  // is not counted, so allocations stays at 2 and later requests fail too, unless failOnlyTheNext
  // is set: failed is then already true and the fourth goes through. A negative failAfter refuses
  // nothing.
  if (probe.failAfter >= 0 && probe.counts.allocations >= probe.failAfter &&
      !(probe.failOnlyTheNext && probe.failed)) {
    probe.failed = true;
    return false;
  }
  ++probe.counts.allocations;
  probe.counts.bytesAllocated += static_cast<std::int64_t>(bytes);
  return true;
}

void CountFree(void* p) {
  if (probe.armed && p != nullptr) ++probe.counts.frees;
}

}  // namespace

void Arm(std::int64_t failAfter, Failing failing) {
  probe.counts = HeapCounts{};
  probe.failAfter = failAfter;
  probe.failOnlyTheNext = failing == Failing::kOnlyTheNext;
  probe.failed = false;
  probe.armed = true;
}

HeapCounts Disarm() {
  probe.armed = false;
  return probe.counts;
}

}  // namespace veltrix::testing

using veltrix::testing::Admit;
using veltrix::testing::CountFree;

extern "C" {

void* malloc(std::size_t bytes) { return Admit(bytes) ? __libc_malloc(bytes) : nullptr; }

void* calloc(std::size_t count, std::size_t bytes) {
  return Admit(count * bytes) ? __libc_calloc(count, bytes) : nullptr;
}

void* realloc(void* p, std::size_t bytes) {
  // A refused call leaves the old block allocated and unchanged, as a real shortage would. An
  // admitted one counts the whole new size, not the growth, and adds nothing to frees.
  return Admit(bytes) ? __libc_realloc(p, bytes) : nullptr;
}

void free(void* p) {
  CountFree(p);
  __libc_free(p);
}

void* aligned_alloc(std::size_t alignment, std::size_t bytes) {
  return Admit(bytes) ? __libc_memalign(alignment, bytes) : nullptr;
}

void* memalign(std::size_t alignment, std::size_t bytes) {
  return Admit(bytes) ? __libc_memalign(alignment, bytes) : nullptr;
}

int posix_memalign(void** out, std::size_t alignment, std::size_t bytes) {
  if (!Admit(bytes)) return ENOMEM;
  void* p = __libc_memalign(alignment, bytes);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  if (veltrix::testing::probe.armed) ++veltrix::testing::probe.counts.mutexLocks;
  return veltrix_real_mutex_lock(mutex);
}

}  // extern "C"

namespace {
void* NewOrThrow(std::size_t bytes) {
  // malloc may return null for zero bytes but operator new must not, so an empty request becomes
  // one byte and is counted as one.
  void* p = malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* AlignedNewOrThrow(std::size_t bytes, std::align_val_t alignment) {
  void* p = aligned_alloc(static_cast<std::size_t>(alignment), bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t bytes) { return NewOrThrow(bytes); }
void* operator new[](std::size_t bytes) { return NewOrThrow(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return malloc(bytes); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return malloc(bytes); }
void* operator new(std::size_t bytes, std::align_val_t a) { return AlignedNewOrThrow(bytes, a); }
void* operator new[](std::size_t bytes, std::align_val_t a) { return AlignedNewOrThrow(bytes, a); }
// glibc's free accepts blocks from memalign as well as malloc, so the aligned forms below can
// share it.
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { free(p); }
