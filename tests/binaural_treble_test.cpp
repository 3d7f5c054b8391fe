// Treble at every mixer rate: the rendering of the measured directions at each rate against the
// rendering at the measured 44.1 kHz, and at 44.1 and 48 kHz against the measured set itself
// (diffuse-field equalised as the embedded set is).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "binaural/hrir_set.h"
#include "tests/support/binaural_fixtures.h"

namespace veltrix {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Every rate within this of the 44.1 kHz rendering, in twelfth-octave bands from 1 kHz up to
// kTopShare of its Nyquist frequency; 44.1 and 48 kHz within kTopOctaveDb of the measured set up
// to kTopOctaveHz.
constexpr double kRateMatchDb = 1.0;
constexpr double kTopShare = 0.8;
constexpr double kTopOctaveDb = 1.0;
constexpr double kTopOctaveHz = 18000.0;
constexpr double kLowestBandHz = 1000.0;
constexpr double kBandOctaves = 1.0 / 12.0;
constexpr std::size_t kBlock = 1024;

struct Pair {
  std::vector<float> ear[2];
};

// The impulse response of a measured direction through the processor at `rate`, Outdoors.
Pair ImpulseResponse(std::uint32_t rate, int direction, std::size_t frames) {
  testing::DirectProcessor processor(rate);
  EXPECT_TRUE(processor.ok());
  processor.SetEnvironment(3);
  const binaural::DirectionVector v = binaural::MeasuredDirectionVector(direction);
  processor.SetPosition(v.x, v.y, v.z);
  std::vector<float> impulse(frames, 0.0f);
  impulse[0] = 1.0f;
  const std::vector<float> out = processor.Render(impulse);
  return {{testing::Channel(out, 0), testing::Channel(out, 1)}};
}

// Levels in dB of twelfth-octave bands from kLowestBandHz up to `topHz`, of a response at `rate`.
template <typename T>
std::vector<double> BandLevelsDb(const std::vector<T>& response, double rate, double topHz) {
  std::size_t size = 1;
  while (size < std::max<std::size_t>(response.size(), static_cast<std::size_t>(rate / 20))) {
    size *= 2;
  }
  std::vector<std::complex<double>> x(size, 0.0);
  for (std::size_t n = 0; n < response.size(); ++n) x[n] = response[n];
  testing::Fft(x, false);
  const double binHz = rate / static_cast<double>(size);
  const double halfBand = std::pow(2.0, kBandOctaves / 2);
  std::vector<double> levels;
  for (double centre = kLowestBandHz; centre * halfBand <= topHz;
       centre *= std::pow(2.0, kBandOctaves)) {
    const auto low = static_cast<std::size_t>(std::ceil(centre / halfBand / binHz));
    const auto high = static_cast<std::size_t>(std::floor(centre * halfBand / binHz));
    double sum = 0.0;
    for (std::size_t k = low; k <= high; ++k) sum += std::norm(x[k]);
    levels.push_back(10.0 * std::log10(sum / static_cast<double>(high - low + 1) + 1e-30));
  }
  return levels;
}

double WorstDifferenceDb(const std::vector<double>& a, const std::vector<double>& b) {
  double worst = 0.0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    worst = std::max(worst, std::abs(a[i] - b[i]));
  }
  return worst;
}

// Every kDirectionStride-th measured direction: all rings, and onset delays of every fraction.
constexpr int kDirectionStride = 7;

TEST(BinauralTreble, EveryRateMatches44kUpTo80PercentOfNyquist) {
  const int directions = binaural::AcquireHrirRateSet(44100)->directionCount;
  std::vector<Pair> base;
  for (int d = 0; d < directions; d += kDirectionStride) {
    base.push_back(ImpulseResponse(44100, d, 4 * kBlock));
  }
  for (std::uint32_t rate : {8000u, 11025u, 16000u, 22050u, 32000u, 48000u, 96000u, 192000u}) {
    const double topHz = std::min(kTopShare * rate / 2, kTopShare * 44100 / 2);
    double worst = 0.0;
    int worstDirection = 0;
    for (int d = 0, i = 0; d < directions; d += kDirectionStride, ++i) {
      const Pair p = ImpulseResponse(rate, d, (rate > 96000 ? 8 : 4) * kBlock);
      for (int ear = 0; ear < 2; ++ear) {
        const double difference = WorstDifferenceDb(BandLevelsDb(p.ear[ear], rate, topHz),
                                                    BandLevelsDb(base[i].ear[ear], 44100, topHz));
        if (difference > worst) {
          worst = difference;
          worstDirection = d;
        }
      }
    }
    std::printf(
        "figure: %6u Hz against 44.1 kHz, %.0f Hz to %.0f Hz: worst band %.2f dB "
        "(direction %d)\n",
        rate, kLowestBandHz, topHz, worst, worstDirection);
    EXPECT_LE(worst, kRateMatchDb) << rate;
  }
}

TEST(BinauralTreble, TopOctaveAt44kAnd48kIsTheMeasuredOne) {
  const int directions = binaural::AcquireHrirRateSet(44100)->directionCount;
  for (std::uint32_t rate : {44100u, 48000u}) {
    double worst = 0.0;
    int worstDirection = 0;
    for (int d = 0; d < directions; d += kDirectionStride) {
      const Pair p = ImpulseResponse(rate, d, 4 * kBlock);
      for (int ear = 0; ear < 2; ++ear) {
        const double difference = WorstDifferenceDb(
            BandLevelsDb(p.ear[ear], rate, kTopOctaveHz),
            BandLevelsDb(testing::EqualisedResponse(d, ear), 44100, kTopOctaveHz));
        if (difference > worst) {
          worst = difference;
          worstDirection = d;
        }
      }
    }
    std::printf(
        "figure: %6u Hz against the measured set, %.0f Hz to %.0f Hz: worst band %.2f dB "
        "(direction %d)\n",
        rate, kLowestBandHz, kTopOctaveHz, worst, worstDirection);
    EXPECT_LE(worst, kTopOctaveDb) << rate;
  }
}

}  // namespace
}  // namespace veltrix
