// Direction: the rendering at measured directions against direct convolution with the measured
// pair, the sides and front/back in the host's frame through the plug-in's full path, the same
// cues at other rates, the latency, and positions without a direction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "binaural/hrir_set.h"
#include "core/effect_definition.h"
#include "tests/support/binaural_fixtures.h"

namespace veltrix {
namespace {

using testing::Channel;
using testing::PluginSource;

constexpr std::size_t kFrames = 65536;
// The plug-in hands its output over one block late, so this is both the silence added to an input
// and the number of leading frames dropped from the result. The two uses have to stay equal.
constexpr std::size_t kBlock = 1024;

struct Rendered {
  std::vector<float> left, right;
};

// Noise from a host position through the whole plug-in, Outdoors, its one-block delay dropped.
Rendered ThroughPlugin(std::uint32_t rate, float x, float y, float z,
                       const std::vector<float>& noise) {
  PluginSource source(rate);
  EXPECT_TRUE(source.rendering());
  source.SetParameter(kEnvironment, 3.0f);
  source.SetHostPosition(x, y, z);
  // The extra block of silence pushes the last of the noise out of the delay. Once the first
  // kBlock frames are dropped, each ear has noise.size() frames again, and frame n lines up with
  // frame n of a direct convolution of the same noise.
  std::vector<float> padded = noise;
  padded.resize(noise.size() + kBlock, 0.0f);
  const std::vector<float> out = source.Render(padded);
  return {Channel(out, 0, kBlock), Channel(out, 1, kBlock)};
}

// Direct convolution with the measured pair (44.1 kHz), diffuse-field equalised as the set is.
Rendered Reference(int direction, const std::vector<float>& noise) {
  return {testing::Convolve(noise, testing::EqualisedResponse(direction, 0)),
          testing::Convolve(noise, testing::EqualisedResponse(direction, 1))};
}

// The same with the measured pair as it is: the interaural delay the set's delays reproduce (an
// equalisation weighs the frequencies below 1.5 kHz differently, which moves a correlation's
// peak where the interaural phase is not linear).
Rendered RawReference(int direction, const std::vector<float>& noise) {
  return {testing::Convolve(noise, testing::MeasuredResponse(direction, 0)),
          testing::Convolve(noise, testing::MeasuredResponse(direction, 1))};
}

// Host frame (+z forward) to the processor's (+z behind).
int MeasuredDirectionForHost(float x, float y, float z) {
  // Only z changes sign: the host's front (0, 0, 1) is looked up as (0, 0, -1), while left and
  // right stay as they are. A negative result means that no measured direction lies there, so
  // callers check it before using it as an index.
  return testing::MeasuredDirectionAt(x, y, -z);
}

struct HostDirection {
  const char* name;
  float x, y, z;
};
// Unit vectors in the host's frame. Each has to fall on a measured direction, since the test
// compares against that very pair; 0.70710678 is the sine and cosine of 45 degrees.
constexpr HostDirection kMeasured[] = {
    {"right", 1, 0, 0},
    {"left", -1, 0, 0},
    {"front-right 45", 0.70710678f, 0, 0.70710678f},
    {"back-left 135", -0.70710678f, 0, -0.70710678f},
    {"front", 0, 0, 1},
};

TEST(BinauralSpatial, MeasuredDirectionsMatchDirectConvolutionAt44k) {
  const std::vector<float> noise = testing::WhiteNoise(kFrames, 7);
  for (const HostDirection& d : kMeasured) {
    const int direction = MeasuredDirectionForHost(d.x, d.y, d.z);
    ASSERT_GE(direction, 0) << d.name << " is not a measured direction";
    const Rendered ours = ThroughPlugin(44100, d.x, d.y, d.z, noise);
    const Rendered reference = Reference(direction, noise);
    // Spectra and levels are compared with the equalised pair, because the rendering carries the
    // same equalisation. Only the interaural delay further down takes the raw pair as its
    // reference.
    const double lsdLeft = testing::LogSpectralDistanceDb(
        testing::PowerSpectrum(ours.left, 1024), testing::PowerSpectrum(reference.left, 1024),
        44100, 200, 16000);
    const double lsdRight = testing::LogSpectralDistanceDb(
        testing::PowerSpectrum(ours.right, 1024), testing::PowerSpectrum(reference.right, 1024),
        44100, 200, 16000);
    const double itdOurs =
        testing::LowFrequencyInterauralDelaySeconds(ours.left, ours.right, 44100);
    const Rendered raw = RawReference(direction, noise);
    const double itdReference =
        testing::LowFrequencyInterauralDelaySeconds(raw.left, raw.right, 44100);
    const double ildOurs = testing::InterauralLevelDb(ours.left, ours.right);
    const double ildReference = testing::InterauralLevelDb(reference.left, reference.right);
    std::printf(
        "figure: %-15s LSD left %.3f dB right %.3f dB, ITD %.1f us (error %.2f us), "
        "ILD %.2f dB (error %.3f dB)\n",
        d.name, lsdLeft, lsdRight, itdOurs * 1e6, (itdOurs - itdReference) * 1e6, ildOurs,
        ildOurs - ildReference);
    EXPECT_LE(lsdLeft, 1.0) << d.name;
    EXPECT_LE(lsdRight, 1.0) << d.name;
    // 20 microseconds is about 0.88 of a frame at 44.1 kHz, so an interaural delay that is off by
    // one whole frame fails.
    EXPECT_NEAR(itdOurs, itdReference, 20e-6) << d.name;
    EXPECT_NEAR(ildOurs, ildReference, 0.5) << d.name;
  }
}

TEST(BinauralSpatial, HostRightIsLouderAndEarlierInTheRightEar) {
  const std::vector<float> noise = testing::WhiteNoise(16384, 3);
  // The initialisers read x, z, louder, with y fixed at 0. {0.5, 0.866, 1} is 30 degrees to the
  // right of the front, {-0.5, -0.866, 0} is 30 degrees to the left of straight behind, and {3, 1,
  // 1} is a source farther away than the others.
  struct Side {
    float x, z;
    int louder;  // 0 left, 1 right
  } sides[] = {{1, 0, 1}, {-1, 0, 0}, {0.5f, 0.866f, 1}, {-0.5f, -0.866f, 0}, {3, 1, 1}};
  for (const Side& s : sides) {
    const Rendered ours = ThroughPlugin(48000, s.x, 0, s.z, noise);
    const double ild = testing::InterauralLevelDb(ours.left, ours.right);
    const double itd = testing::InterauralDelaySeconds(ours.left, ours.right, 48000);
    // Both measures are left relative to right: a louder right ear gives a negative level
    // difference, and a leading right ear a negative delay. Checking the two signs together
    // catches swapped channels as well as a delay applied to the wrong ear. 100 microseconds is
    // 4.8 frames at 48 kHz.
    if (s.louder == 1) {
      EXPECT_LT(ild, -3.0) << s.x << "," << s.z;
      EXPECT_LT(itd, -100e-6) << s.x << "," << s.z;  // the right ear leads
    } else {
      EXPECT_GT(ild, 3.0) << s.x << "," << s.z;
      EXPECT_GT(itd, 100e-6) << s.x << "," << s.z;
    }
  }
}

// Per-band dB difference of two renderings, 200 Hz to 16 kHz, in 1/3-octave bands.
std::vector<double> BandDifferenceDb(const std::vector<float>& a, const std::vector<float>& b,
                                     double rate) {
  const std::vector<double> pa = testing::PowerSpectrum(a, 2048),
                            pb = testing::PowerSpectrum(b, 2048);
  std::vector<double> bands;
  const double binHz = rate / 2048;
  // The edges grow by a factor of 2^(1/3) from 200 Hz, which gives 19 bands. The last starts at
  // 12800 Hz and reaches to about 16127 Hz, slightly past the nominal top.
  for (double lo = 200; lo < 16000; lo *= std::pow(2.0, 1.0 / 3)) {
    const double hi = lo * std::pow(2.0, 1.0 / 3);
    double ea = 0, eb = 0;
    for (std::size_t k = 0; k < pa.size(); ++k) {
      // The lower edge is included and the upper one not, so a bin is counted in one band only. At
      // 44.1 kHz the bins are about 21.5 Hz apart, and the first band, 200 to 252 Hz, holds just
      // bins 10 and 11.
      if (k * binHz >= lo && k * binHz < hi) {
        ea += pa[k];
        eb += pb[k];
      }
    }
    // The small constant keeps the ratio and its logarithm finite when a band has no energy in
    // either signal.
    bands.push_back(10 * std::log10((ea + 1e-30) / (eb + 1e-30)));
  }
  return bands;
}

TEST(BinauralSpatial, FrontAndBackDifferAsTheMeasuredSetSays) {
  const std::vector<float> noise = testing::WhiteNoise(kFrames, 11);
  const int front = MeasuredDirectionForHost(0, 0, 1);
  const int back = MeasuredDirectionForHost(0, 0, -1);
  ASSERT_GE(front, 0);
  ASSERT_GE(back, 0);
  ASSERT_NE(front, back);
  const Rendered oursFront = ThroughPlugin(44100, 0, 0, 1, noise);
  const Rendered oursBack = ThroughPlugin(44100, 0, 0, -1, noise);
  const Rendered refFront = Reference(front, noise);
  const Rendered refBack = Reference(back, noise);
  for (int ear = 0; ear < 2; ++ear) {
    // Front minus back for the same ear. Whatever colours both directions alike cancels out,
    // leaving only what tells front from back.
    const auto ours = BandDifferenceDb(ear ? oursFront.right : oursFront.left,
                                       ear ? oursBack.right : oursBack.left, 44100);
    const auto ref = BandDifferenceDb(ear ? refFront.right : refFront.left,
                                      ear ? refBack.right : refBack.left, 44100);
    // Shape: the band differences with their mean level difference removed.
    double meanOurs = 0, meanRef = 0;
    // Both lists come from the same rate and band edges, so they have the same length and one
    // index serves both.
    for (std::size_t i = 0; i < ours.size(); ++i) {
      meanOurs += ours[i] / ours.size();
      meanRef += ref[i] / ref.size();
    }
    double shape = 0, mismatch = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      // Shape is how far the measured set's own difference strays from its mean; mismatch is how
      // far ours strays from the set's in the same band, after each has lost its mean.
      shape = std::max(shape, std::fabs(ref[i] - meanRef));
      mismatch = std::max(mismatch, std::fabs((ours[i] - meanOurs) - (ref[i] - meanRef)));
    }
    std::printf(
        "figure: front/back ear %d: set's largest band shape difference %.2f dB, "
        "ours off by at most %.3f dB\n",
        ear, shape, mismatch);
    // Without this check the next could pass for nothing: if the measured front and back had the
    // same shape, a renderer that ignored the difference would match too.
    EXPECT_GT(shape, 2.0) << "the measured front and back differ in more than level";
    EXPECT_LT(mismatch, 0.5);
  }
}

// Level within 200 Hz to 16 kHz, dB: the band the rates share.
double BandLevelDb(const std::vector<float>& x, double rate) {
  const std::vector<double> power = testing::PowerSpectrum(x, 4096);
  double sum = 0;
  for (std::size_t k = 0; k < power.size(); ++k) {
    const double hz = k * rate / 4096;
    if (hz >= 200 && hz <= 16000) sum += power[k];
  }
  // This is a sum over bins, not a mean, so the figure alone is not comparable between rates. The
  // callers subtract right from left at one rate, which cancels the scale.
  return 10 * std::log10(sum + 1e-300);
}

TEST(BinauralSpatial, CuesAt48kAnd96kMatch44k) {
  // Host-frame directions, not looked up in the measured set, so they need not be measured ones:
  // each rate is compared with our own rendering at 44.1 kHz.
  const HostDirection lateral[] = {
      {"right", 1, 0, 0}, {"left 60", -0.866f, 0, 0.5f}, {"back-right 120", 0.866f, 0, -0.5f}};
  for (const HostDirection& d : lateral) {
    const Rendered base = ThroughPlugin(44100, d.x, d.y, d.z, testing::WhiteNoise(32768, 5));
    const double itdBase =
        testing::LowFrequencyInterauralDelaySeconds(base.left, base.right, 44100);
    const double ildBase = BandLevelDb(base.left, 44100) - BandLevelDb(base.right, 44100);
    for (std::uint32_t rate : {48000u, 96000u}) {
      // Keeps the duration close to that of the base and rounds down to whole blocks: 48000 Hz
      // gives 35665, then 34 * 1024 = 34816 frames; 96000 Hz gives 70656. The product is taken in
      // 32 bits, which holds for rates up to 131071 Hz.
      const std::size_t frames = 32768 * rate / 44100 / 1024 * 1024;
      const Rendered r = ThroughPlugin(rate, d.x, d.y, d.z, testing::WhiteNoise(frames, 5));
      const double itd = testing::LowFrequencyInterauralDelaySeconds(r.left, r.right, rate);
      const double ild = BandLevelDb(r.left, rate) - BandLevelDb(r.right, rate);
      std::printf(
          "figure: %-15s %6u Hz: ITD %.1f us (vs 44.1k %+.2f us), ILD %.2f dB "
          "(vs 44.1k %+.3f dB)\n",
          d.name, rate, itd * 1e6, (itd - itdBase) * 1e6, ild, ild - ildBase);
      EXPECT_NEAR(itd, itdBase, 20e-6) << d.name << " " << rate;
      EXPECT_NEAR(ild, ildBase, 0.5) << d.name << " " << rate;
    }
  }
}

TEST(BinauralSpatial, NoLatencyBeyondTheResponsesOwnOnset) {
  // No change of sign is needed here, since z is 0 and the processor below takes positions in the
  // same frame as this lookup.
  const int direction = testing::MeasuredDirectionAt(1, 0, 0);
  ASSERT_GE(direction, 0);
  std::vector<float> impulse(4096, 0.0f);
  impulse[0] = 1.0f;
  testing::DirectProcessor processor(44100);
  ASSERT_TRUE(processor.ok());
  processor.SetEnvironment(3);
  processor.SetPosition(1, 0, 0);
  const std::vector<float> out = processor.Render(impulse);
  for (int ear = 0; ear < 2; ++ear) {
    const std::vector<double> reference = testing::SetResponse(44100, direction, ear);
    const std::vector<float> ours = Channel(out, ear);
    // The rendering lines up with the measured response sample for sample: correlation at lag
    // 0 is near 1, and better than one frame either way.
    auto correlation = [&](int lag) {
      // Normalised correlation, with 1 for equal shapes whatever their level. A positive lag reads
      // our output later, so a rendering one frame late would score best at lag 1. Frames outside
      // the output count as silence: at lag -1, n = 0 reads frame -1 as 0.
      double xy = 0, xx = 0, yy = 0;
      for (std::size_t n = 0; n < reference.size(); ++n) {
        const long m = static_cast<long>(n) + lag;
        const double o =
            m >= 0 && m < static_cast<long>(ours.size()) ? ours[static_cast<std::size_t>(m)] : 0.0;
        xy += o * reference[n];
        xx += o * o;
        yy += reference[n] * reference[n];
      }
      return xy / std::sqrt(xx * yy + 1e-300);
    };
    EXPECT_GT(correlation(0), 0.98) << "ear " << ear;
    EXPECT_GT(correlation(0), correlation(1)) << "ear " << ear;
    EXPECT_GT(correlation(0), correlation(-1)) << "ear " << ear;
    // Printed only, not checked. If no sample reaches 1e-3, the search stops at the length of the
    // output.
    std::size_t first = 0;
    while (first < ours.size() && std::fabs(ours[first]) < 1e-3f) ++first;
    std::printf(
        "figure: impulse, ear %d: first sample above -60 dB at frame %zu, onset %.2f "
        "frames, correlation with the measured response %.5f\n",
        ear, first, binaural::AcquireHrirRateSet(44100)->onsetDelayFrames[2 * direction + ear],
        correlation(0));
  }
  // Through the plug-in, the same rendering arrives exactly one block later.
  PluginSource source(44100);
  source.SetParameter(kEnvironment, 3.0f);
  source.SetHostPosition(1, 0, 0);
  std::vector<float> padded = impulse;
  padded.resize(impulse.size() + kBlock, 0.0f);
  const std::vector<float> viaPlugin = source.Render(padded, 300);
  // Samples are interleaved, left first, so frame n of the direct rendering sits at 2 * n and its
  // delayed twin at 2 * (n + kBlock): out[0] is compared with viaPlugin[2048].
  for (std::size_t n = 0; n < impulse.size(); ++n) {
    ASSERT_NEAR(viaPlugin[2 * (n + kBlock)], out[2 * n], 1e-6f) << n;
    ASSERT_NEAR(viaPlugin[2 * (n + kBlock) + 1], out[2 * n + 1], 1e-6f) << n;
  }
}

bool AllFinite(const std::vector<float>& x) {
  for (const float v : x) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

TEST(BinauralSpatial, PositionsWithoutADirectionKeepTheLastOne) {
  const float nan = std::nanf("");
  const std::vector<float> noise = testing::WhiteNoise(8192, 9);
  // A new source with no usable position faces front, at the distance of 0 dB.
  testing::DirectProcessor front(48000), unusable(48000);
  for (auto* p : {&front, &unusable}) p->SetEnvironment(3);
  // Straight ahead at distance 1 in the processor's frame, where the front is -z. The outputs are
  // then compared for exact equality, so the unusable position must lead to the same direction and
  // the same gain.
  front.SetPosition(0, 0, -1);
  unusable.SetPosition(nan, 0, 0);
  EXPECT_EQ(front.Render(noise), unusable.Render(noise));

  // After the right, a NaN or the centre keeps the right; the centre has the maximum gain.
  testing::DirectProcessor processor(48000), reference(48000);
  // Both processors render the same noise from the same place first, so that they hold the same
  // history. The exact comparison after the NaN depends on it.
  for (auto* p : {&processor, &reference}) {
    p->SetEnvironment(3);
    p->SetPosition(1, 0, 0);
    p->Render(noise);
  }
  processor.SetPosition(0, nan, 0);
  const std::vector<float> right = reference.Render(noise);
  EXPECT_EQ(processor.Render(noise), right) << "same direction, same distance, same input";
  processor.SetPosition(0, 0, 0);
  reference.Render(noise);
  const std::vector<float> centre = processor.Render(noise);
  const std::vector<float> rightAgain = reference.Render(noise);
  ASSERT_TRUE(AllFinite(centre));
  // The first 2048 frames are left out, so that the change from distance 1 to the centre does not
  // weigh on the levels compared below.
  const std::vector<float> l = Channel(centre, 0, 2048), r = Channel(centre, 1, 2048);
  EXPECT_LT(testing::InterauralLevelDb(l, r), -3.0);
  // Taken in the right ear, the louder one, against the 0 dB of distance 1: the maximum gain shows
  // as 12 dB, about 4 times the amplitude.
  EXPECT_NEAR(testing::EnergyDb(r) - testing::EnergyDb(Channel(rightAgain, 1, 2048)), 12.0, 0.05);

  // Extreme positions, gains and rooms never give NaN or Inf for finite input.
  const float extremes[][3] = {{1e30f, 1e30f, 1e30f}, {INFINITY, 0, 0}, {-INFINITY, nan, 1},
                               {1e-30f, 0, 0},        {0, -1e-38f, 0},  {-3, 100, 0.001f}};
  std::vector<float> loud = noise;
  // Close to the largest float, about 3.4e38. The input itself stays finite as long as the noise
  // does not exceed about 1.13 in magnitude.
  for (auto& v : loud) v *= 3e38f;
  for (std::int32_t environment : {0, 1, 2, 3}) {
    // One processor goes through all the positions of a room, so it also moves from one extreme to
    // the next, and a bad value left in its state would show in later renderings.
    testing::DirectProcessor p(44100, -96, 12, 0.05f, 3e38f);
    p.SetEnvironment(environment);
    for (const auto& e : extremes) {
      // Squaring these in single precision leaves the range at both ends: 1e30 squared overflows
      // to infinity, 1e-30 squared underflows to 0. A distance or a normalised direction has to
      // survive both.
      p.SetPosition(e[0], e[1], e[2]);
      EXPECT_TRUE(AllFinite(p.Render(loud))) << environment;
    }
  }
}

}  // namespace
}  // namespace veltrix
