// Gain values outside their ranges, as a host may store them, played through our processor: each
// voice plays at the level its values clamped to their ranges give, never dry at full level.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/support/test_voice.h"

namespace veltrix::testing {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kLevelToleranceDb = 0.01;
// Every case's clamped values give at most -25 dB at 40 m; with the room, at most about -19 dB.
constexpr double kRenderedBelowDryDb = -10.0;
constexpr std::uint32_t kFrames = 1024;
constexpr int kBlocks = 6;
constexpr double kPi = 3.14159265358979;

struct GainValues {
  float min, max, unity;
};

// The level in dB of the last four of kBlocks rendered blocks of a 500 Hz tone, relative to the
// tone, from a source 40 m in front.
double LevelDb(const GainValues& gains) {
  Voice voice;
  EXPECT_EQ(voice.Create(), 0);
  voice.PlaceSource(0.0f, 0.0f, 40.0f);
  voice.Set(kMinGain, gains.min);
  voice.Set(kMaxGain, gains.max);
  voice.Set(kUnityGainDist, gains.unity);
  double out = 0.0, in = 0.0;
  std::vector<float> input(2 * kFrames);
  for (int block = 0; block < kBlocks; ++block) {
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      const double t = static_cast<double>(block * kFrames + i) / 48000.0;
      input[2 * i] = input[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * kPi * 500.0 * t));
    }
    const std::vector<float> output = voice.Process(input);
    if (block < kBlocks - 4) continue;
    for (std::size_t k = 0; k < output.size(); ++k) {
      out += static_cast<double>(output[k]) * output[k];
      in += static_cast<double>(input[k]) * input[k];
    }
  }
  return 10.0 * std::log10(out / in);
}

TEST(GainRangeLevel, OutOfRangeGainsPlayAtTheirClampedLevel) {
  const struct {
    const char* what;
    GainValues set;
    GainValues clamped;
  } cases[] = {
      {"MinGain -100", {-100.0f, 12.0f, 1.0f}, {-96.0f, 12.0f, 1.0f}},
      {"MaxGain 40", {-96.0f, 40.0f, 1.0f}, {-96.0f, 12.0f, 1.0f}},
      {"UnityGainDist 0", {-96.0f, 12.0f, 0.0f}, {-96.0f, 12.0f, 0.05f}},
      {"MinGain above MaxGain", {-25.0f, -40.0f, 1.0f}, {-25.0f, -25.0f, 1.0f}},
      {"MinGain NaN", {kNaN, 12.0f, 1.0f}, {-96.0f, 12.0f, 1.0f}},
      {"MaxGain NaN", {-96.0f, kNaN, 1.0f}, {-96.0f, 12.0f, 1.0f}},
      {"UnityGainDist NaN", {-96.0f, 12.0f, kNaN}, {-96.0f, 12.0f, 1.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const double level = LevelDb(c.set);
    const double expected = LevelDb(c.clamped);
    EXPECT_NEAR(level, expected, kLevelToleranceDb);
    // Not the dry input passed through (0 dB): a processor rendered it.
    EXPECT_LT(level, kRenderedBelowDryDb);
  }
}

}  // namespace
}  // namespace veltrix::testing
