// Distance decay, natural type: 20·log10(unity / distance) limited to [min, max], silent at the
// cutoff and beyond; as a formula and as rendered.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "binaural/distance_decay.h"
#include "tests/support/binaural_fixtures.h"

namespace veltrix {
namespace {

using binaural::DecayGain;
using binaural::DistanceDecay;

double Db(float gain) { return 20 * std::log10(gain); }

TEST(BinauralDecay, GainAgainstDistanceWithItsLimitsAndCutoff) {
  const DistanceDecay decay{6.0f, -20.0f, 2.0f, 50.0f};
  struct Case {
    float distance;
    double gainDb;
  } cases[] = {
      {2.0f, 0.0},
      {4.0f, -6.0206},
      {8.0f, -12.0412},
      {1.0f, 6.0},  // max 6 reached
      {0.5f, 6.0},
      {0.0f, 6.0},
      {20.0f, -20.0},
      {49.9f, -20.0},
      {1.5f, 20 * std::log10(2.0 / 1.5)},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(Db(DecayGain(decay, c.distance)), c.gainDb, 1e-3) << c.distance;
  EXPECT_EQ(DecayGain(decay, 50.0f), 0.0f);
  EXPECT_EQ(DecayGain(decay, 1e30f), 0.0f);
  EXPECT_EQ(DecayGain(decay, INFINITY), 0.0f);
  EXPECT_EQ(DecayGain(decay, std::nanf("")), 0.0f);
}

TEST(BinauralDecay, RenderedLevelFollowsTheCurve) {
  const std::vector<float> noise = testing::WhiteNoise(16 * 1024, 4);
  testing::DirectProcessor p(48000, -30.0f, 12.0f, 1.0f, 40.0f);
  ASSERT_TRUE(p.ok());
  p.SetEnvironment(3);
  auto levelAt = [&](float metres) {
    p.SetPosition(0, 0, -metres);
    p.Render(std::vector<float>(noise.begin(), noise.begin() + 2048));  // settle the ramp
    return testing::EnergyDb(testing::Channel(p.Render(noise), 0));
  };
  const double at1 = levelAt(1.0f);
  EXPECT_NEAR(levelAt(2.0f) - at1, -6.02, 0.05);
  EXPECT_NEAR(levelAt(4.0f) - at1, -12.04, 0.05);
  EXPECT_NEAR(levelAt(0.1f) - at1, 12.0, 0.05);    // limited by maxGain
  EXPECT_NEAR(levelAt(39.0f) - at1, -30.0, 0.05);  // limited by minGain
  // At the cutoff the source fades out and stays silent.
  p.SetPosition(0, 0, -40.0f);
  p.Render(std::vector<float>(noise.begin(), noise.begin() + 1024));
  for (const float v : p.Render(noise)) ASSERT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace veltrix
