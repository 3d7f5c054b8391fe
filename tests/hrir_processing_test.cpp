// The table generator's processing on sets made to order: the interaural delay fitted below
// 1.5 kHz and held to the head's range, the solid angle of each direction, the diffuse-field
// equalisation of a colour every response shares, and sets or options it refuses.
#include "binaural/hrir_generator/hrir_processing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

namespace veltrix::binaural::hrir_processing {
namespace {

constexpr double kItdToleranceSeconds = 1e-6;
constexpr double kWeightTolerance = 0.01;  // of the sphere's share a direction stands for
constexpr double kFlatDb = 0.5;            // equalised response from 250 Hz to 16 kHz

// A band-limited impulse `delayFrames` late, Hann-tapered over +-16 frames, times `gain`.
void AddImpulse(float* taps, int count, double delayFrames, double gain) {
  for (int n = 0; n < count; ++n) {
    const double t = n - delayFrames;
    if (std::abs(t) >= 16.0) continue;
    const double sinc = t == 0.0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
    taps[n] += static_cast<float>(gain * sinc * (0.5 + 0.5 * std::cos(std::numbers::pi * t / 16)));
  }
}

// Twelve directions round the horizontal plane, each ear an impulse; the right ear lags the left
// by itdSeconds * sin(azimuth).
struct Synthetic {
  std::vector<Direction> directions;
  std::vector<float> responses;
  MeasuredSet set;
};

Synthetic Ring(double rateHz, int taps, double itdSeconds) {
  Synthetic s;
  for (int a = 0; a < 360; a += 30) s.directions.push_back({static_cast<double>(a), 0.0});
  s.responses.assign(s.directions.size() * 2 * taps, 0.0f);
  for (size_t i = 0; i < s.directions.size(); ++i) {
    const double itdFrames =
        itdSeconds * rateHz * std::sin(s.directions[i].azimuthDeg * std::numbers::pi / 180);
    AddImpulse(&s.responses[(2 * i) * taps], taps, 100.0 - 0.5 * itdFrames, 1.0);
    AddImpulse(&s.responses[(2 * i + 1) * taps], taps, 100.0 + 0.5 * itdFrames, 0.5);
  }
  s.set = {s.responses.data(), s.directions.data(), static_cast<int>(s.directions.size()), taps,
           rateHz};
  return s;
}

TEST(HrirProcessing, OnsetDelaysCarryTheLowFrequencyItdWithinTheHeadsRange) {
  const struct {
    double rateHz, itdSeconds, expectedLargestSeconds;
  } cases[] = {{8000, 600e-6, 600e-6},
               {44100, 650e-6, 650e-6},
               {96000, 300e-6, 300e-6},
               {48000, 900e-6, kHeadRangeSeconds}};  // a head larger than any: held to the range
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rateHz << " Hz, " << c.itdSeconds * 1e6 << " us");
    Synthetic s = Ring(c.rateHz, 512, c.itdSeconds);
    Options options;
    options.keptTapCount = 384;
    options.fadeTapCount = 16;
    options = EmbeddedProcessing(s.set, options);
    ProcessedSet out;
    std::string error;
    ASSERT_TRUE(ProcessSet(s.set, options, out, error)) << error;
    double largest = 0.0;
    for (size_t i = 0; i < s.directions.size(); ++i) {
      const double fitted =
          (out.onsetDelayFrames[2 * i + 1] - out.onsetDelayFrames[2 * i]) / c.rateHz;
      const double wanted =
          std::clamp(c.itdSeconds * std::sin(s.directions[i].azimuthDeg * std::numbers::pi / 180),
                     -kHeadRangeSeconds, kHeadRangeSeconds);
      EXPECT_NEAR(fitted, wanted, kItdToleranceSeconds) << "azimuth " << s.directions[i].azimuthDeg;
      largest = std::max(largest, std::abs(fitted));
    }
    EXPECT_NEAR(largest, c.expectedLargestSeconds, kItdToleranceSeconds);
  }
}

TEST(HrirProcessing, SolidAngleWeightsShareTheSphere) {
  const struct {
    std::vector<Direction> directions;
    std::vector<double> expected;
  } cases[] = {
      {{{0, 0}, {90, 0}, {180, 0}, {270, 0}, {0, 90}, {0, -90}}, std::vector<double>(6, 1.0 / 6)},
      {{{0, 0}, {180, 0}}, {0.5, 0.5}},
      // Uneven, round the horizontal plane: the back one stands for everything from half way to
      // its neighbours at 10 and 350 degrees, 170 of the 360 degrees of azimuth.
      {{{0, 0}, {10, 0}, {350, 0}, {180, 0}}, {0, 0, 0, 170.0 / 360.0}},
  };
  for (const auto& c : cases) {
    const std::vector<double> weights =
        SolidAngleWeights(c.directions.data(), static_cast<int>(c.directions.size()));
    ASSERT_EQ(weights.size(), c.directions.size());
    double sum = 0.0;
    for (size_t i = 0; i < weights.size(); ++i) {
      sum += weights[i];
      if (c.expected[i] > 0.0) {
        EXPECT_NEAR(weights[i], c.expected[i], kWeightTolerance) << i;
      }
    }
    EXPECT_NEAR(sum, 1.0, 1e-9);
  }
}

TEST(HrirProcessing, DiffuseFieldFilterUndoesAColourEveryResponseShares) {
  // Every response the same tilt: 1 + 0.5 z^-1, +3.5 dB at low frequencies, -6 dB at Nyquist.
  constexpr int kTaps = 256;
  constexpr double kRateHz = 44100.0;
  Synthetic s = Ring(kRateHz, kTaps, 0.0);
  for (size_t r = 0; r < s.responses.size() / kTaps; ++r) {
    std::fill_n(&s.responses[r * kTaps], kTaps, 0.0f);
    AddImpulse(&s.responses[r * kTaps], kTaps, 60.0, 1.0);
    AddImpulse(&s.responses[r * kTaps], kTaps, 61.0, 0.5);
  }
  const std::vector<double> filter = DiffuseFieldFilter(s.set, Equalisation{});
  const std::vector<float> equalised = Equalise(s.set, filter, 4 * kTaps);
  for (double hz = 250.0; hz <= 16000.0; hz *= std::pow(2.0, 1.0 / 3)) {
    std::complex<double> sum = 0.0;
    for (int n = 0; n < 4 * kTaps; ++n) {
      sum += static_cast<double>(equalised[n]) *
             std::polar(1.0, -2.0 * std::numbers::pi * hz * n / kRateHz);
    }
    EXPECT_NEAR(20.0 * std::log10(std::abs(sum)), 0.0, kFlatDb) << hz << " Hz";
  }
}

TEST(HrirProcessing, RefusesUnusableSetsAndOptions) {
  Synthetic good = Ring(44100, 128, 300e-6);
  Synthetic nan = Ring(44100, 128, 300e-6);
  nan.responses[77] = std::nanf("");
  Options usable;
  usable.keptTapCount = 96;
  usable.fadeTapCount = 8;
  Options tooLong = usable;
  tooLong.keptTapCount = 129;
  Options aboveNyquist = usable;
  aboveNyquist.lowFrequencyItdHz = 30000.0;
  const struct {
    const char* name;
    const MeasuredSet& set;
    const Options& options;
  } cases[] = {{"a non-finite sample", nan.set, usable},
               {"more kept taps than measured", good.set, tooLong},
               {"an ITD cutoff above Nyquist", good.set, aboveNyquist}};
  for (const auto& c : cases) {
    ProcessedSet out;
    std::string error;
    EXPECT_FALSE(ProcessSet(c.set, c.options, out, error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
    EXPECT_TRUE(out.responses.empty()) << c.name;
  }
  ProcessedSet out;
  std::string error;
  EXPECT_TRUE(ProcessSet(good.set, usable, out, error)) << error;
}

}  // namespace
}  // namespace veltrix::binaural::hrir_processing
