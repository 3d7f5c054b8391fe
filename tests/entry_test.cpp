// The exported entry: a one-time build of the definition, safe to race.
// Each test needs a library whose entry has not run yet; CTest runs every test in a process of
// its own.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "abi/entry_point.h"
#include "tests/support/heap_probe.h"

namespace veltrix::testing {
namespace {

TEST(Entry, ConcurrentFirstCallsBuildExactlyOnce) {
  constexpr int kThreads = 16;
  struct Seen {
    std::int32_t count = -1;
    AudioEffectDefinition** table = nullptr;
    AudioEffectDefinition record{};
    bool rowsComplete = false;
    HeapCounts heap;
  };
  std::array<Seen, kThreads> seen{};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Seen& mine = seen[t];
      start.arrive_and_wait();
      HeapProbe probe;
      mine.count = VantorGetAudioEffectDefinitions(&mine.table);
      mine.heap = probe.Stop();
      // Whatever this thread got back must already be complete.
      if (mine.count > 0 && mine.table[0] != nullptr) {
        mine.record = *mine.table[0];
        const ParameterDefinition* rows = mine.record.parameterTable;
        mine.rowsComplete = rows != nullptr;
        for (int i = 0; mine.rowsComplete && i < 5; ++i) {
          mine.rowsComplete = rows[i].description != nullptr && rows[i].hostFactor1 == 1.0f;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::int64_t allocations = 0;
  int threadsThatAllocated = 0;
  for (const Seen& mine : seen) {
    EXPECT_EQ(mine.count, 1);
    EXPECT_EQ(mine.table, seen[0].table);
    EXPECT_TRUE(mine.rowsComplete);
    EXPECT_EQ(std::memcmp(&mine.record, &seen[0].record, sizeof mine.record), 0);
    allocations += mine.heap.allocations;
    threadsThatAllocated += mine.heap.allocations > 0 ? 1 : 0;
  }
  // One build: the table and its five description texts, made by one thread.
  EXPECT_EQ(allocations, 6);
  EXPECT_EQ(threadsThatAllocated, 1);
}

TEST(Entry, LaterCallsOnlyRead) {
  AudioEffectDefinition** first = nullptr;
  ASSERT_EQ(VantorGetAudioEffectDefinitions(&first), 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first[1], nullptr);  // only entry 0 is filled

  HeapProbe probe;
  AudioEffectDefinition** again = nullptr;
  EXPECT_EQ(VantorGetAudioEffectDefinitions(&again), 1);
  const HeapCounts heap = probe.Stop();
  EXPECT_EQ(again, first);
  EXPECT_EQ(heap.allocations, 0);
  EXPECT_EQ(heap.mutexLocks, 0);
}

}  // namespace
}  // namespace veltrix::testing
