// A gain change rebuilds the processor; the new one starts with no history and an empty room.
// Through our processor, on a tone, the change must not step the output more than the tone
// itself does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "tests/support/test_voice.h"

namespace veltrix::testing {
namespace {

// The largest step across a gain change, as a multiple of a static rendering's largest step.
constexpr double kMaxStepRatio = 1.5;
constexpr std::uint32_t kBufferFrames = 512;
constexpr int kWarmBuffers = 24;
constexpr int kChangeBuffer = kWarmBuffers;
constexpr int kWatchedBuffers = 8;  // the block being faded, the fade block and beyond
constexpr double kPi = 3.14159265358979;

// The largest |y[n] - y[n-1]| of either ear over the watched buffers, and the next to compare.
struct Rendering {
  double largestStep = 0.0;
};

Rendering Render(float environment, bool changeGain) {
  Voice voice;
  EXPECT_EQ(voice.Create(), 0);
  voice.PlaceSource(1.5f, 0.0f, 2.0f);
  voice.Set(kEnvironment, environment);
  std::vector<float> input(2 * kBufferFrames);
  Rendering rendering;
  float previous[2] = {0.0f, 0.0f};
  for (int b = 0; b < kChangeBuffer + kWatchedBuffers; ++b) {
    if (changeGain && b == kChangeBuffer) voice.Set(kMinGain, -95.9f);
    for (std::uint32_t i = 0; i < kBufferFrames; ++i) {
      const double t = static_cast<double>(b * kBufferFrames + i) / 48000.0;
      input[2 * i] = input[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * kPi * 500.0 * t));
    }
    const std::vector<float> output = voice.Process(input);
    for (std::uint32_t i = 0; i < kBufferFrames; ++i) {
      for (int ear = 0; ear < 2; ++ear) {
        const float sample = output[2 * i + ear];
        if (b >= kChangeBuffer) {
          rendering.largestStep =
              std::max(rendering.largestStep, std::fabs(double{sample} - previous[ear]));
        }
        previous[ear] = sample;
      }
    }
  }
  return rendering;
}

TEST(GainChangeFade, StepAcrossAGainChangeIsAStaticRenderingsAtMost) {
  const struct {
    const char* what;
    float environment;
  } cases[] = {{"Outdoors", 3.0f}, {"Medium", 1.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const double staticStep = Render(c.environment, false).largestStep;
    const double changeStep = Render(c.environment, true).largestStep;
    ASSERT_GT(staticStep, 0.0);
    std::printf("%s: largest step %.5f across a gain change, %.5f static: %.2fx\n", c.what,
                changeStep, staticStep, changeStep / staticStep);
    EXPECT_LE(changeStep, kMaxStepRatio * staticStep);
  }
}

}  // namespace
}  // namespace veltrix::testing
