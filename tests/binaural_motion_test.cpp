// Movement and the enabled flag: an orbiting source is as smooth as a static one, and the
// enabled fade takes the output to silence and back without a click.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "tests/support/binaural_fixtures.h"

namespace veltrix {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 1024;

// Largest step of either ear from frame `from` on.
double LargestStep(const std::vector<float>& stereo, std::size_t from) {
  return std::max(testing::MaxStep(testing::Channel(stereo, 0, from)),
                  testing::MaxStep(testing::Channel(stereo, 1, from)));
}

TEST(BinauralMotion, OrbitAtOneTurnPerSecondIsAsSmoothAsAStaticSource) {
  const std::size_t blocks = 94;  // two seconds
  const std::vector<float> tone = testing::Sine(blocks * kBlock, 1000.0, kRate, 0.5);
  // Outdoors the output is the moving rendering alone; in a room the same tail adds to it at
  // other phases than it does to any one static source, hence the wider margins: the orbit
  // meets each direction at one moment of the tail's beating, where a static source's largest
  // step takes the tail at its strongest; and the orbit's Doppler shift (about 1 Hz) moves the
  // tone off the room's modes that a static tone sits on. A block length that is not a power of
  // two cross-fades in time instead of in frequency.
  const struct {
    std::int32_t environment;
    double margin;
    double reachesStatic;  // the orbit passes every static direction, so it reaches this much
                           // of their largest step: a rendering that went quiet would pass the
                           // bound above
    std::size_t blockFrames;
  } cases[] = {{3, 1.02, 0.98, kBlock}, {1, 1.05, 0.70, kBlock}, {3, 1.02, 0.98, 1000}};
  for (const auto& [environment, margin, reachesStatic, blockFrames] : cases) {
    SCOPED_TRACE(blockFrames);
    // Static sources all round at the same distance: the largest step any of them gives.
    double staticStep = 0;
    for (int a = 0; a < 36; ++a) {
      const double angle = 2 * kPi * a / 36;
      testing::DirectProcessor p(kRate);
      p.SetEnvironment(environment);
      p.SetPosition(static_cast<float>(std::sin(angle)), 0, static_cast<float>(-std::cos(angle)));
      // As long as the orbit, so that the room's tail builds up alike.
      staticStep = std::max(staticStep, LargestStep(p.Render(tone), 2 * kBlock));
    }
    testing::DirectProcessor orbit(kRate);
    orbit.SetEnvironment(environment);
    std::vector<float> out(2 * tone.size());
    for (std::size_t start = 0; start + blockFrames <= tone.size(); start += blockFrames) {
      const double angle = 2 * kPi * static_cast<double>(start) / kRate;  // 1 turn/s
      orbit.SetPosition(static_cast<float>(std::sin(angle)), 0,
                        static_cast<float>(-std::cos(angle)));
      orbit.RenderBlock(tone.data() + start, out.data() + 2 * start,
                        static_cast<std::uint32_t>(blockFrames), true);
    }
    const std::size_t rendered = tone.size() / blockFrames * blockFrames;
    out.resize(2 * rendered);
    const double orbitStep = LargestStep(out, 2 * kBlock);
    std::printf(
        "figure: environment %d, %zu-frame blocks: orbit's largest step %.5f, static sources' "
        "%.5f, ratio %.4f\n",
        environment, blockFrames, orbitStep, staticStep, orbitStep / staticStep);
    EXPECT_LE(orbitStep, staticStep * margin) << "environment " << environment;
    EXPECT_GE(orbitStep, staticStep * reachesStatic) << "environment " << environment;
  }
}

// Energy of both ears outside +-50 Hz of a 1 kHz tone orbiting at `turnsPerSecond`, relative to
// all of it, in dB: what the moving filters and delays spread the tone into.
double SpreadOfAnOrbitingToneDb(double turnsPerSecond) {
  const std::size_t blocks = 4 * kRate / kBlock + 4;  // a quarter turn per second goes round once
  const std::vector<float> tone = testing::Sine(blocks * kBlock, 1000.0, kRate, 0.5);
  testing::DirectProcessor orbit(kRate);
  orbit.SetEnvironment(3);
  std::vector<float> out(2 * tone.size());
  for (std::size_t b = 0; b < blocks; ++b) {
    const double angle = 2 * kPi * turnsPerSecond * static_cast<double>(b * kBlock) / kRate;
    orbit.SetPosition(static_cast<float>(std::sin(angle)), 0, static_cast<float>(-std::cos(angle)));
    orbit.RenderBlock(tone.data() + b * kBlock, out.data() + 2 * b * kBlock, kBlock, true);
  }
  constexpr int kSegment = 8192;
  double inside = 0, outside = 0;
  for (int ear = 0; ear < 2; ++ear) {
    const std::vector<double> power =
        testing::PowerSpectrum(testing::Channel(out, ear, 4 * kBlock), kSegment);
    for (std::size_t k = 0; k < power.size(); ++k) {
      const double hz = static_cast<double>(k) * kRate / kSegment;
      (std::fabs(hz - 1000.0) > 50.0 ? outside : inside) += power[k];
    }
  }
  return 10 * std::log10(outside / (inside + outside));
}

TEST(BinauralMotion, OrbitingToneSpreadsNoMoreThanItDid) {
  // The rendering's spread, measured so, when the bounds were set (delay lines read per frame);
  // a cheaper rendering may not spread the tone further.
  const struct {
    double turnsPerSecond;
    double spreadDb;
  } cases[] = {{0.25, -53.67}, {1.0, -42.49}, {4.0, -34.69}};
  constexpr double kRoundingDb = 0.01;  // the bounds are rounded to 0.01 dB
  for (const auto& [turnsPerSecond, boundDb] : cases) {
    const double spreadDb = SpreadOfAnOrbitingToneDb(turnsPerSecond);
    std::printf("figure: %.2f turns/s: %.2f dB outside +-50 Hz (bound %.2f dB)\n", turnsPerSecond,
                spreadDb, boundDb);
    EXPECT_LE(spreadDb, boundDb + kRoundingDb) << turnsPerSecond << " turns/s";
  }
}

TEST(BinauralMotion, EnabledFlagFadesOutAndBackIn) {
  const std::vector<float> tone = testing::Sine(12 * kBlock, 500.0, kRate, 0.5);
  testing::DirectProcessor p(kRate);
  p.SetEnvironment(3);
  p.SetPosition(0.6f, 0, -0.8f);
  const bool enabled[12] = {1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1};
  std::vector<float> out(2 * tone.size());
  for (std::size_t b = 0; b < 12; ++b) {
    p.RenderBlock(tone.data() + b * kBlock, out.data() + 2 * b * kBlock, kBlock, enabled[b]);
  }
  auto peak = [&](std::size_t fromFrame, std::size_t frames) {
    double m = 0;
    for (std::size_t i = 2 * fromFrame; i < 2 * (fromFrame + frames); ++i)
      m = std::max(m, double(std::fabs(out[i])));
    return m;
  };
  const double steady = peak(2 * kBlock, 2 * kBlock);
  ASSERT_GT(steady, 0.05);
  // Fading out over block 4: full at its start, nothing at its end; then silence.
  EXPECT_GT(peak(4 * kBlock, 64), 0.8 * steady);
  EXPECT_LT(peak(5 * kBlock - 32, 32), 0.05 * steady);
  EXPECT_EQ(peak(5 * kBlock, 2 * kBlock), 0.0);
  // Fading in over block 7, and back to the steady level.
  EXPECT_LT(peak(7 * kBlock, 32), 0.05 * steady);
  EXPECT_GT(peak(8 * kBlock - 64, 64), 0.8 * steady);
  EXPECT_NEAR(peak(9 * kBlock, 2 * kBlock), steady, 0.02 * steady);
  // No click anywhere: no step larger than the steady tone's.
  const double steadyStep =
      LargestStep(std::vector<float>(out.begin() + 4 * kBlock, out.begin() + 8 * kBlock), 0);
  EXPECT_LE(LargestStep(out, 2 * kBlock), steadyStep * 1.001);
}

}  // namespace
}  // namespace veltrix
