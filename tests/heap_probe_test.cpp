/*
 * Checks that a HeapProbe counts heap calls and mutex locks from its construction to Stop(), and
 * that, given a count, it lets that many allocations succeed before refusing either all later ones
 * or just the next.
 */
#include "tests/support/heap_probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

namespace veltrix::testing {
namespace {

TEST(HeapProbe, CountsAllocationsFreesAndLocks) {
  std::mutex mutex;
  HeapProbe probe;
  // volatile: the compiler may otherwise drop a malloc that is freed unused.
  void* volatile block = std::malloc(100);
  auto owned = std::make_unique<int>(7);
  { std::lock_guard<std::mutex> lock(mutex); }
  std::free(block);
  const HeapCounts counts = probe.Stop();
  EXPECT_EQ(counts.allocations, 2);
  // owned is still alive at Stop(), so only the free of block is counted.
  EXPECT_EQ(counts.frees, 1);
  EXPECT_GE(counts.bytesAllocated, 100 + static_cast<std::int64_t>(sizeof(int)));
  EXPECT_EQ(counts.mutexLocks, 1);
}

TEST(HeapProbe, FailsTheAllocationAfterTheGivenCount) {
  HeapProbe probe(1);
  void* volatile first = std::malloc(8);
  void* volatile second = std::malloc(8);
  EXPECT_THROW((void)new int(3), std::bad_alloc);
  probe.Stop();
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  std::free(first);
}

TEST(HeapProbe, FailsOnlyTheNextAllocationWhenAsked) {
  HeapProbe probe(1, Failing::kOnlyTheNext);
  void* volatile first = std::malloc(8);
  void* volatile second = std::malloc(8);
  void* volatile third = std::malloc(8);
  const HeapCounts counts = probe.Stop();
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  // The refused allocation is not counted, only first and third.
  EXPECT_EQ(counts.allocations, 2);
  std::free(first);
  std::free(third);
}

}  // namespace
}  // namespace veltrix::testing
