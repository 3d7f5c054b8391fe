// The audio path is real-time: rendering allocates nothing and takes no lock. Kept apart from
// the other rendering tests because the heap probe replaces the allocator of its binary.
#include <gtest/gtest.h>

#include <vector>

#include "core/block_renderer.h"
#include "core/effect_instance.h"
#include "tests/support/heap_probe.h"
#include "tests/support/recording_processor.h"
#include "tests/support/test_voice.h"

namespace veltrix::testing {
namespace {

TEST(AudioPath, RenderingAllocatesAndLocksNothing) {
  ResetPlatform();
  StoreLastAppliedGains(kLoadedGains);
  Voice voice;
  ASSERT_EQ(voice.Create(), 0);
  ASSERT_NE(voice.instance().processor, nullptr);
  voice.Set(kEnvironment, 2.0f);  // sends an environment on every buffer
  const std::vector<float> input = StereoRamp(2500);
  std::vector<float> output(input.size());
  ClearPlatformLog();

  HeapProbe probe;
  for (int i = 0; i < 8; ++i) {
    ProcessCallback(&voice.state(), input.data(), output.data(), 2500, 2, 2);
  }
  ProcessCallback(&voice.state(), input.data(), output.data(), 0, 2, 2);
  ProcessCallback(&voice.state(), input.data(), output.data(), 400, 6, 6);
  ProcessCallback(&voice.state(), input.data(), output.data(), 1000, 2, 1);
  const HeapCounts counts = probe.Stop();

  EXPECT_EQ(counts.allocations, 0);
  EXPECT_EQ(counts.frees, 0);
  EXPECT_EQ(counts.mutexLocks, 0);
  EXPECT_EQ(CountOf(CallKind::kProcess), 19u);  // 20000 frames: 19 whole blocks
  EXPECT_TRUE(PlatformViolations().empty());
}

}  // namespace
}  // namespace veltrix::testing
