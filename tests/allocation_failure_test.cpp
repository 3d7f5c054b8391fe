// Heap exhaustion in the entry and in create: an orderly result, nothing leaked, nothing
// half-built handed out. The probe fails every allocation from the n-th on, for each n that the
// operation reaches. The entry test needs a library whose entry has not run yet; CTest runs every
// test in a process of its own.
#include <gtest/gtest.h>

#include <cstring>

#include "abi/entry_point.h"
#include "core/effect_instance.h"
#include "tests/support/heap_probe.h"
#include "tests/support/recording_processor.h"
#include "tests/support/test_voice.h"

namespace veltrix::testing {
namespace {

// The table and its five description texts.
constexpr int kDefinitionAllocations = 6;
// The instance, then the throwaway table and its five texts.
constexpr int kCreateAllocations = 7;

TEST(EntryAllocationFailure, LeavesCountZeroAndIsRetried) {
  StoreLastAppliedGains(kLoadedGains);
  for (int failAfter = 0; failAfter < kDefinitionAllocations; ++failAfter) {
    SCOPED_TRACE(failAfter);
    AudioEffectDefinition** table = nullptr;
    HeapProbe probe(failAfter);
    const std::int32_t count = VantorGetAudioEffectDefinitions(&table);
    const HeapCounts heap = probe.Stop();
    EXPECT_EQ(count, 0);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table[0], nullptr);  // no partly built definition is visible
    EXPECT_EQ(heap.allocations, failAfter);
    EXPECT_EQ(heap.frees, heap.allocations);
  }
  AudioEffectDefinition** table = nullptr;
  HeapProbe probe;
  ASSERT_EQ(VantorGetAudioEffectDefinitions(&table), 1);
  EXPECT_EQ(probe.Stop().allocations, kDefinitionAllocations);
  const AudioEffectDefinition& definition = *table[0];
  EXPECT_EQ(definition.parameterCount, 5);
  EXPECT_EQ(definition.flags, 2u);
  for (int i = 0; i < 5; ++i) EXPECT_NE(definition.parameterTable[i].description, nullptr);
  EXPECT_STREQ(definition.parameterTable[4].description,
               "Distance at which the gain applied is 0dB");
}

TEST(CreateAllocationFailure, FreesEverythingAndReturnsOne) {
  ResetPlatform();
  StoreLastAppliedGains(kLoadedGains);
  for (int failAfter = 0; failAfter < kCreateAllocations; ++failAfter) {
    SCOPED_TRACE(failAfter);
    Voice voice;
    int sentinel = 0;
    voice.state().effectData = &sentinel;  // whatever the host left there
    HeapProbe probe(failAfter);
    const std::int32_t result = voice.Create();
    const HeapCounts heap = probe.Stop();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(voice.state().effectData, nullptr);
    EXPECT_EQ(heap.allocations, failAfter);
    EXPECT_EQ(heap.frees, heap.allocations);
    EXPECT_EQ(ObjectCount(), 0);  // failed before any processor was asked for
    EXPECT_EQ(voice.Release(), 0);
  }
  // With the heap back, create works and the instance is whole.
  Voice voice;
  ASSERT_EQ(voice.Create(), 0);
  EXPECT_EQ(voice.Get(kCutoffDist), 999.0f);
  EXPECT_NE(voice.instance().processor, nullptr);
  const GainSettings last = LoadLastAppliedGains();
  EXPECT_EQ(last.minGainDb, -96.0f);
  EXPECT_EQ(last.maxGainDb, 12.0f);
  EXPECT_EQ(last.unityGainDistanceMetres, 1.0f);
  EXPECT_TRUE(PlatformViolations().empty());
}

// When the processor's own allocations fail, create still succeeds with a pass-through
// instance: the failure stays inside the factory's status.
TEST(CreateAllocationFailure, FactoryOutOfMemoryLeavesAPassThroughInstance) {
  ResetPlatform();
  StoreLastAppliedGains(kLoadedGains);
  Voice voice;
  HeapProbe probe(kCreateAllocations);
  const std::int32_t result = voice.Create();
  const HeapCounts heap = probe.Stop();
  EXPECT_EQ(result, 0);
  ASSERT_NE(voice.state().effectData, nullptr);
  EXPECT_EQ(voice.instance().processor, nullptr);
  EXPECT_EQ(voice.instance().hrtfParameters, nullptr);
  EXPECT_EQ(heap.allocations - heap.frees, 1);  // only the instance remains
  const std::vector<float> input = StereoRamp(64);
  EXPECT_EQ(voice.Process(input), input);
}

}  // namespace
}  // namespace veltrix::testing
