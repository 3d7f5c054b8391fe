// The CPU-feature unit: one detected level, forced and released by tests, the same answer on
// every thread.
#include "cpu/cpu_features.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace veltrix {
namespace {

using cpu::Level;

// The highest level this CPU supports, as the table of levels orders them per architecture.
Level HighestSupported() {
  Level top = Level::kBaseline;
  for (const Level level : cpu::kLevels) {
    if (cpu::Supported(level)) top = level;
  }
  return top;
}

TEST(CpuFeatures, FirstCallsFromManyThreadsAgree) {
  // Detection runs on first use, here on eight threads at once: no initialiser ran before.
  std::vector<Level> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&seen, t] { seen[t] = cpu::Active(); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Level level : seen) EXPECT_EQ(level, seen[0]);
  EXPECT_EQ(seen[0], HighestSupported());
}

TEST(CpuFeatures, ForcingALevelAndReleasingIt) {
  const Level detected = cpu::Active();
  ASSERT_TRUE(cpu::Supported(Level::kBaseline));
  for (const Level level : cpu::kLevels) {
    SCOPED_TRACE(cpu::Name(level));
    if (cpu::Supported(level)) {
      EXPECT_TRUE(cpu::ForceForTesting(level));
      EXPECT_EQ(cpu::Active(), level);
    } else {
      cpu::ForceForTesting(Level::kBaseline);
      EXPECT_FALSE(cpu::ForceForTesting(level));
      EXPECT_EQ(cpu::Active(), Level::kBaseline) << "a refused level changes nothing";
    }
    cpu::ClearForcedForTesting();
    EXPECT_EQ(cpu::Active(), detected);
  }
  // x86-64 and aarch64 levels never stand on the same CPU.
  EXPECT_FALSE(cpu::Supported(Level::kAvx2) && cpu::Supported(Level::kNeon));
}

TEST(CpuFeatures, NamesAreDistinct) {
  std::set<std::string> names;
  for (const Level level : cpu::kLevels) names.insert(cpu::Name(level));
  EXPECT_EQ(names.size(), std::size(cpu::kLevels));
}

}  // namespace
}  // namespace veltrix
