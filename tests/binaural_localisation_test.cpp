// Localisation: a listener's cues, read from what the processor renders, point back to where the
// source is. Each rendering is matched against every direction of the set as the plug-in holds
// it (its diffuse-field equalised responses behind their onset delays): the pair's spectra in
// sixth-octave bands, both ears, with the common gain removed, and the interaural delay below
// 1.5 kHz. Sources at measured directions and between them, at 44.1 and 48 kHz.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "binaural/hrir_set.h"
#include "tests/support/binaural_fixtures.h"
#include "tests/support/low_frequency_itd.h"

namespace veltrix {
namespace {

using Complex = std::complex<double>;
constexpr double kPi = 3.14159265358979323846;

constexpr double kMeanAngularErrorDeg = 5.0;
// A rendering matched to the other side of the frontal plane is a front/back confusion, unless
// both lie within this of the plane, where front and back are the same.
constexpr double kFrontalPlaneDeg = 10.0;
// Cues: sixth-octave bands from 300 Hz to 16 kHz; the interaural delay weighed so that 20 us
// counts as much as a 1 dB mismatch in every band.
constexpr double kBandOctaves = 1.0 / 6.0;
constexpr double kLowestBandHz = 300.0;
constexpr double kHighestBandHz = 16000.0;
constexpr double kItdPerDbSeconds = 20e-6;
constexpr int kGridSize = 8192;
constexpr std::size_t kFrames = 4096;

// What a listener reads from a pair: band levels of both ears and the low-frequency ITD.
struct Cues {
  std::vector<double> bandsDb;  // left's bands, then right's
  double itdSeconds;            // right's delay minus the left's
};

// Cues of a pair given by its spectra (bins 0 to kGridSize / 2 at `rate`), played with delays.
Cues CuesOf(const std::vector<Complex> (&ear)[2], double rate) {
  Cues cues;
  const double binHz = rate / kGridSize;
  const double halfBand = std::pow(2.0, kBandOctaves / 2);
  for (int e = 0; e < 2; ++e) {
    for (double centre = kLowestBandHz; centre <= kHighestBandHz;
         centre *= std::pow(2.0, kBandOctaves)) {
      const int low = static_cast<int>(std::ceil(centre / halfBand / binHz));
      const int high = static_cast<int>(std::floor(centre * halfBand / binHz));
      double sum = 0.0;
      for (int k = low; k <= high; ++k) sum += std::norm(ear[e][k]);
      cues.bandsDb.push_back(10.0 * std::log10(sum / (high - low + 1) + 1e-30));
    }
  }
  cues.itdSeconds = testing::LowFrequencyItdSeconds(ear[0], ear[1], binHz);
  return cues;
}

std::vector<Complex> Spectrum(const float* samples, std::size_t count, double delayFrames) {
  std::vector<Complex> x(kGridSize, 0.0);
  for (std::size_t n = 0; n < count; ++n) x[n] = samples[n];
  testing::Fft(x, false);
  x.resize(kGridSize / 2 + 1);
  for (std::size_t k = 0; k < x.size(); ++k) {
    x[k] *= std::polar(1.0, -2.0 * kPi * static_cast<double>(k) * delayFrames / kGridSize);
  }
  return x;
}

// The cues of every direction of the set as the plug-in holds it.
std::vector<Cues> SetCues() {
  const binaural::HrirRateSet& set = *binaural::AcquireHrirRateSet(44100);
  std::vector<Cues> all;
  for (int d = 0; d < set.directionCount; ++d) {
    std::vector<Complex> ear[2];
    for (int e = 0; e < 2; ++e) {
      ear[e] = Spectrum(set.responses + static_cast<std::size_t>(2 * d + e) * set.tapCount,
                        static_cast<std::size_t>(set.tapCount), set.onsetDelayFrames[2 * d + e]);
    }
    all.push_back(CuesOf(ear, 44100));
  }
  return all;
}

// The direction whose cues match best: band mismatch with the mean (the common gain) removed,
// plus the ITD mismatch.
int BestMatch(const Cues& heard, const std::vector<Cues>& set) {
  int best = 0;
  double bestCost = std::numeric_limits<double>::infinity();
  for (std::size_t d = 0; d < set.size(); ++d) {
    const std::size_t bands = heard.bandsDb.size();
    double mean = 0.0;
    for (std::size_t b = 0; b < bands; ++b) mean += heard.bandsDb[b] - set[d].bandsDb[b];
    mean /= static_cast<double>(bands);
    double cost = 0.0;
    for (std::size_t b = 0; b < bands; ++b) {
      const double miss = heard.bandsDb[b] - set[d].bandsDb[b] - mean;
      cost += miss * miss;
    }
    const double itdMiss = (heard.itdSeconds - set[d].itdSeconds) / kItdPerDbSeconds;
    cost = cost / static_cast<double>(bands) + itdMiss * itdMiss;
    if (cost < bestCost) {
      bestCost = cost;
      best = static_cast<int>(d);
    }
  }
  return best;
}

struct Vector {
  double x, y, z;  // the listener frame: +x right, +y up, +z behind
};

Vector FromAngles(double azimuthDeg, double elevationDeg) {
  const double a = azimuthDeg * kPi / 180.0, e = elevationDeg * kPi / 180.0;
  return {-std::cos(e) * std::sin(a), std::sin(e), -std::cos(e) * std::cos(a)};
}

double AngleDeg(const Vector& a, const Vector& b) {
  const double dot = a.x * b.x + a.y * b.y + a.z * b.z;
  return std::acos(std::clamp(dot, -1.0, 1.0)) * 180.0 / kPi;
}

// Sources at measured directions and half way between neighbours, in azimuth and in elevation,
// all round the measured part of the sphere.
std::vector<Vector> Sources() {
  std::vector<Vector> sources;
  for (double elevation = -40.0; elevation <= 80.0; elevation += 10.0) {
    for (double azimuth = 0.0; azimuth < 360.0; azimuth += 25.0) {
      sources.push_back(FromAngles(azimuth, elevation));  // on the 5-degree grid where it is one
      sources.push_back(FromAngles(azimuth + 12.5, elevation + 5.0));  // between rings
    }
  }
  sources.push_back(FromAngles(0.0, 90.0));
  return sources;
}

TEST(BinauralLocalisation, RenderedCuesPointBackToTheSource) {
  const std::vector<Cues> set = SetCues();
  std::vector<float> impulse(kFrames, 0.0f);
  impulse[0] = 1.0f;
  for (std::uint32_t rate : {44100u, 48000u}) {
    double totalError = 0.0;
    double betweenError = 0.0;  // of the sources between rings
    double worstError = 0.0;
    int confusions = 0;
    const std::vector<Vector> sources = Sources();
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const Vector& source = sources[i];
      testing::DirectProcessor processor(rate);
      ASSERT_TRUE(processor.ok());
      processor.SetEnvironment(3);
      processor.SetPosition(static_cast<float>(source.x), static_cast<float>(source.y),
                            static_cast<float>(source.z));
      const std::vector<float> out = processor.Render(impulse);
      std::vector<Complex> ear[2];
      for (int e = 0; e < 2; ++e) {
        const std::vector<float> channel = testing::Channel(out, e);
        // On the same frequency grid as the set's cues: the rendering resampled in frequency
        // by a transform of its own length at its own rate.
        std::vector<Complex> x(kGridSize, 0.0);
        for (std::size_t n = 0; n < channel.size(); ++n) x[n] = channel[n];
        testing::Fft(x, false);
        x.resize(kGridSize / 2 + 1);
        ear[e] = x;
      }
      const int match = BestMatch(CuesOf(ear, rate), set);
      const binaural::DirectionVector m = binaural::MeasuredDirectionVector(match);
      const Vector heard{m.x, m.y, m.z};
      const double error = AngleDeg(heard, source);
      totalError += error;
      if (i % 2 == 1) betweenError += error;
      worstError = std::max(worstError, error);
      const double sourceSide = std::asin(std::clamp(source.z, -1.0, 1.0)) * 180.0 / kPi;
      const double heardSide = std::asin(std::clamp(heard.z, -1.0, 1.0)) * 180.0 / kPi;
      if (std::abs(sourceSide) > kFrontalPlaneDeg && std::abs(heardSide) > kFrontalPlaneDeg &&
          (sourceSide > 0) != (heardSide > 0)) {
        ++confusions;
      }
    }
    const double meanError = totalError / static_cast<double>(sources.size());
    std::printf(
        "figure: localisation at %u Hz, %zu sources: mean angular error %.2f deg (%.2f deg "
        "between rings), worst %.1f deg, %d front/back confusions\n",
        rate, sources.size(), meanError, betweenError / static_cast<double>(sources.size() / 2),
        worstError, confusions);
    EXPECT_LE(meanError, kMeanAngularErrorDeg) << rate;
    EXPECT_EQ(confusions, 0) << rate;
  }
}

}  // namespace
}  // namespace veltrix
