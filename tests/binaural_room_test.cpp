// The room per environment: its decay time, its level, and the direct-to-reverberant ratio
// against distance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "tests/support/binaural_fixtures.h"

namespace veltrix {
namespace {

constexpr std::uint32_t kRate = 48000;

std::vector<float> ImpulseResponse(std::int32_t environment, float metres, std::size_t frames) {
  std::vector<float> impulse(frames, 0.0f);
  impulse[0] = 1.0f;
  testing::DirectProcessor p(kRate);
  p.SetEnvironment(environment);
  p.SetPosition(0.6f * metres, 0, -0.8f * metres);
  return p.Render(impulse);
}

struct Room {
  double rt60Seconds;
  double wetLevelDb;  // tail energy against the input impulse's (1), per ear, averaged
};

// The room alone: the rendering less the same rendering Outdoors (which has no room).
Room Measure(std::int32_t environment) {
  const std::size_t frames = 3 * kRate / 1024 * 1024;
  const std::vector<float> full = ImpulseResponse(environment, 1.0f, frames);
  const std::vector<float> dry = ImpulseResponse(3, 1.0f, frames);
  Room room{0, 0};
  for (int ear = 0; ear < 2; ++ear) {
    std::vector<double> energy(frames, 0.0);  // Schroeder backward integration
    double total = 0;
    for (std::size_t n = frames; n-- > 0;) {
      const double w = double(full[2 * n + ear]) - dry[2 * n + ear];
      total += w * w;
      energy[n] = total;
    }
    // Decay from -5 to -25 dB, extrapolated to 60 dB.
    std::size_t t5 = 0, t25 = 0;
    while (t5 < frames && energy[t5] > total * std::pow(10.0, -0.5)) ++t5;
    while (t25 < frames && energy[t25] > total * std::pow(10.0, -2.5)) ++t25;
    room.rt60Seconds += 0.5 * 3.0 * static_cast<double>(t25 - t5) / kRate;
    room.wetLevelDb += 0.5 * 10 * std::log10(total);
  }
  return room;
}

TEST(BinauralRoom, DecayGrowsFromSmallToLargeAndOutdoorsHasNoTail) {
  const char* names[] = {"Small", "Medium", "Large"};
  double previous = 0;
  for (std::int32_t environment = 0; environment < 3; ++environment) {
    const Room room = Measure(environment);
    std::printf("figure: %-6s RT60 %.3f s, wet level %.2f dB against the input\n",
                names[environment], room.rt60Seconds, room.wetLevelDb);
    EXPECT_GT(room.rt60Seconds, previous * 1.3) << names[environment];
    EXPECT_GT(room.rt60Seconds, 0.2);
    previous = room.rt60Seconds;
  }
  const std::vector<float> outdoors = ImpulseResponse(3, 1.0f, 16 * 1024);
  for (std::size_t i = 2 * 4096; i < outdoors.size(); ++i) ASSERT_EQ(outdoors[i], 0.0f) << i;
}

TEST(BinauralRoom, DirectToReverberantRatioFallsSixDbPerDoubling) {
  const std::size_t frames = 2 * kRate / 1024 * 1024;
  double previous = 0;
  for (float metres : {1.0f, 2.0f, 4.0f, 8.0f}) {
    const std::vector<float> full = ImpulseResponse(1, metres, frames);
    const std::vector<float> dry = ImpulseResponse(3, metres, frames);
    double direct = 0, wet = 0;
    for (std::size_t i = 0; i < full.size(); ++i) {
      direct += double(dry[i]) * dry[i];
      wet += (double(full[i]) - dry[i]) * (double(full[i]) - dry[i]);
    }
    const double drr = 10 * std::log10(direct / wet);
    std::printf("figure: Medium at %.0f m: direct-to-reverberant ratio %.2f dB\n", metres, drr);
    if (metres > 1.0f) {
      EXPECT_NEAR(drr - previous, -6.02, 0.3) << metres;
    }
    previous = drr;
  }
}

}  // namespace
}  // namespace veltrix
