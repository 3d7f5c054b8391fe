// The plot's level meter: exact levels however many times its intervals have been merged.
#include "tools/ear_levels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace veltrix::render {
namespace {

constexpr double kLevelToleranceDb = 1e-6;
constexpr std::uint32_t kRateHz = 8000;
constexpr std::size_t kMaxLevels = 2048;  // what a plot is given at most

// Feeds `seconds` of a signal that is `leftAmplitude` on the left and silent on the right for
// the first half, then silent on both, in blocks of `blockFrames`.
EarLevelMeter Meter(double seconds, float leftAmplitude, std::size_t blockFrames) {
  EarLevelMeter meter(kRateHz);
  const std::size_t total = static_cast<std::size_t>(seconds * kRateHz);
  std::vector<float> block(2 * blockFrames);
  for (std::size_t first = 0; first < total; first += blockFrames) {
    const std::size_t frames = std::min(blockFrames, total - first);
    for (std::size_t i = 0; i < frames; ++i) {
      block[2 * i] = first + i < total / 2 ? leftAmplitude : 0.0f;
      block[2 * i + 1] = 0.0f;
    }
    meter.Write(block.data(), frames);
  }
  return meter;
}

TEST(EarLevelMeter, LevelsStayExactAndFewWhateverTheLength) {
  struct Case {
    double seconds;
    std::size_t blockFrames;
  };
  const Case cases[] = {
      {2.0, 512}, {600.0, 1}, {7200.0, 4096}};  // short, one frame at a time, long
  const double expectedDb = 20.0 * std::log10(0.5);
  for (const Case& c : cases) {
    const EarLevelMeter meter = Meter(c.seconds, 0.5f, c.blockFrames);
    EXPECT_NEAR(meter.seconds(), c.seconds, 1.0 / kRateHz) << c.seconds;
    const std::vector<EarLevel> levels = meter.Levels();
    ASSERT_FALSE(levels.empty());
    EXPECT_LE(levels.size(), kMaxLevels) << c.seconds;
    double previous = -1.0;
    for (const EarLevel& level : levels) {
      EXPECT_GT(level.timeSeconds, previous) << c.seconds;
      previous = level.timeSeconds;
      EXPECT_EQ(level.rightDb, kSilenceDb) << c.seconds;
      // Wholly in the loud half, or wholly after it.
      if (level.timeSeconds < 0.4 * c.seconds) {
        EXPECT_NEAR(level.leftDb, expectedDb, kLevelToleranceDb) << c.seconds;
      }
      if (level.timeSeconds > 0.6 * c.seconds) {
        EXPECT_EQ(level.leftDb, kSilenceDb) << c.seconds;
      }
    }
    EXPECT_LT(previous, c.seconds) << c.seconds;
  }
}

}  // namespace
}  // namespace veltrix::render
