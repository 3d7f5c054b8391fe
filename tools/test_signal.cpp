/*
 * Synthesises a short mono phrase of speech-like syllables and serves it as a looping stereo
 * source. A plan of timings, pitches and formants is drawn first; each syllable is then rendered
 * as pulses and noise through resonators, levelled, shaped by an envelope and added to the phrase.
 * One generator supplies both the plan and the noise, so the order of draws is part of the result.
 * TestSignalSource builds the phrase once and copies from it, wrapping at its end.
 */
#include "tools/test_signal.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace veltrix::render {
namespace {

// A small fixed generator, so the signal is the same with every standard library.
class Random {
 public:
  // A xorshift step; the top 53 bits of the state, as many as a double holds exactly, are scaled
  // by 2^-53, so 1.0 is not reached.
  double Uniform() {  // [0, 1)
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<double>(state_ >> 11) * (1.0 / 9007199254740992.0);
  }
  double Between(double low, double high) { return low + (high - low) * Uniform(); }
  double Noise() { return 2.0 * Uniform() - 1.0; }

 private:
  // Must not be zero: shifts and exclusive-ors would then yield zero for ever.
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

// Band-pass resonator with 0 dB gain at its centre frequency.
class Resonator {
 public:
  // Changes only the coefficients and keeps the delayed samples, so the filter can be retuned in
  // the middle of a sound. The centre must stay below half the sample rate.
  void Tune(double centreHz, double q, double sampleRateHz) {
    const double w0 = 2.0 * std::numbers::pi * centreHz / sampleRateHz;
    const double alpha = std::sin(w0) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    b0_ = alpha / a0;
    a1_ = -2.0 * std::cos(w0) / a0;
    a2_ = (1.0 - alpha) / a0;
  }
  double Step(double x) {
    const double y = b0_ * (x - x2_) - a1_ * y1_ - a2_ * y2_;
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = y;
    return y;
  }

 private:
  double b0_ = 0.0, a1_ = 0.0, a2_ = 0.0;
  double x1_ = 0.0, x2_ = 0.0, y1_ = 0.0, y2_ = 0.0;
};

// One planned burst. Pitch and formants move in a straight line from their start to their end
// value over its length.
struct Syllable {
  double startSeconds;
  double lengthSeconds;
  double pitchStartHz, pitchEndHz;
  double formant1StartHz, formant1EndHz;
  double formant2StartHz, formant2EndHz;
  double noiseShare;  // 0 voiced only, 1 noise only
  bool hiss;          // a fricative: high-passed noise only
};

// Lays out groups of syllables with a longer pause after each group. Adding, removing or
// reordering a draw changes everything generated after it.
std::vector<Syllable> PlanSyllables(Random& random, double totalSeconds) {
  std::vector<Syllable> plan;
  double t = 0.2;
  while (t < totalSeconds - 0.5) {
    // Uniform stays below 1, so the product truncates to 0 to 4 and a group has 2 to 6 syllables,
    // fewer if time runs out.
    const int count = 2 + static_cast<int>(random.Uniform() * 5.0);
    // For 8 s the last start lies before 7.6 s, and with at most 0.30 s of length the syllable
    // ends before 7.9 s.
    for (int i = 0; i < count && t < totalSeconds - 0.4; ++i) {
      Syllable s{};
      s.startSeconds = t;
      s.lengthSeconds = random.Between(0.08, 0.30);
      s.pitchStartHz = random.Between(105.0, 190.0);
      s.pitchEndHz = s.pitchStartHz * random.Between(0.8, 1.15);
      s.formant1StartHz = random.Between(300.0, 800.0);
      s.formant1EndHz = random.Between(300.0, 800.0);
      s.formant2StartHz = random.Between(900.0, 2400.0);
      s.formant2EndHz = random.Between(900.0, 2400.0);
      s.noiseShare = random.Between(0.25, 0.6);
      s.hiss = random.Uniform() < 0.2;
      plan.push_back(s);
      t += s.lengthSeconds + random.Between(0.03, 0.09);
    }
    t += random.Between(0.25, 0.5);
  }
  return plan;
}

// Quick rise, slow fall, as spoken syllables have.
double Envelope(double u, double lengthSeconds) {
  // Rise and fall as fractions of the syllable, since u runs from 0 to 1. For 0.08 s the 15 ms
  // rise is 0.1875, and the 50 ms fall would be 0.625 but is capped at 0.5, so the two do not
  // overlap.
  const double attack = std::min(0.015 / lengthSeconds, 0.3);
  const double release = std::min(0.05 / lengthSeconds, 0.5);
  double level = 1.0 - 0.3 * u;
  if (u < attack) level *= 0.5 - 0.5 * std::cos(std::numbers::pi * u / attack);
  if (u > 1.0 - release) {
    level *= 0.5 + 0.5 * std::cos(std::numbers::pi * (u - (1.0 - release)) / release);
  }
  return level;
}

}  // namespace

StereoAudio MakeTestSignal(std::uint32_t sampleRateHz) {
  const double rate = sampleRateHz;
  // Upper limit for the resonators' centre frequencies, below half the rate: 3600 Hz at 8000 Hz.
  const double nyquistGuard = 0.45 * rate;
  Random random;
  // Planned before any noise is drawn, so syllable times and pitches do not depend on the sample
  // rate, although the number of noise draws does.
  const std::vector<Syllable> plan = PlanSyllables(random, kTestSignalSeconds);
  const std::size_t frames = static_cast<std::size_t>(kTestSignalSeconds * rate);
  std::vector<double> mono(frames, 0.0);
  // Each syllable's voiced and noise parts are made apart and mixed at fixed loudness ratios,
  // so that the voice dominates and the breath and hiss add the high frequencies that carry
  // the direction cues.
  const double tilt = 1.0 - std::exp(-2.0 * std::numbers::pi * 2500.0 / rate);
  for (const Syllable& s : plan) {
    const std::size_t first = static_cast<std::size_t>(s.startSeconds * rate);
    const std::size_t length =
        std::min(static_cast<std::size_t>(s.lengthSeconds * rate), frames - first);
    std::vector<double> voiced(length, 0.0);
    std::vector<double> breath(length, 0.0);
    Resonator formant1, formant2, hiss;
    hiss.Tune(std::min(5000.0, nyquistGuard), 1.5, rate);
    double phase = 0.0;
    double dull = 0.0;
    for (std::size_t i = 0; i < length; ++i) {
      const double u = static_cast<double>(i) / static_cast<double>(length);
      // The formants glide in steps of 32 samples, which avoids a sine and cosine for every
      // sample. Index 0 is included, so the filters are tuned before their first use.
      if (i % 32 == 0) {
        formant1.Tune(
            std::min(s.formant1StartHz + u * (s.formant1EndHz - s.formant1StartHz), nyquistGuard),
            5.0, rate);
        formant2.Tune(
            std::min(s.formant2StartHz + u * (s.formant2EndHz - s.formant2StartHz), nyquistGuard),
            7.0, rate);
      }
      const double noise = random.Noise();
      if (s.hiss) {
        // The voiced part stays all zero here, so its gain below becomes 0.
        breath[i] = hiss.Step(noise);
        continue;
      }
      // A glottal pulse once per pitch period, shaped by the two formants.
      phase += (s.pitchStartHz + u * (s.pitchEndHz - s.pitchStartHz)) / rate;
      double pulse = 0.0;
      if (phase >= 1.0) {
        // Keeping the remainder instead of resetting to 0 holds the average pitch exact when the
        // period is not a whole number of samples.
        phase -= 1.0;
        pulse = 1.0;
      }
      voiced[i] = formant1.Step(pulse) + 0.5 * formant2.Step(pulse);
      // Breath: noise falling off above a few kHz, with a little of it left flat.
      dull += tilt * (noise - dull);
      breath[i] = dull + 0.15 * noise;
    }
    const auto rms = [](const std::vector<double>& x) {
      double sum = 0.0;
      for (const double v : x) sum += v * v;
      return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
    };
    const double voicedRms = rms(voiced);
    const double breathRms = rms(breath);
    const double voicedGain = voicedRms > 0.0 ? 1.0 / voicedRms : 0.0;
    // Voice is brought to an RMS of 1, so a noise share of 0.5 puts the breath at 0.3 beside it; a
    // hiss gets 0.5. Silent parts get gain 0 instead of a division by zero.
    const double breathGain =
        breathRms > 0.0 ? (s.hiss ? 0.5 : s.noiseShare * 0.6) / breathRms : 0.0;
    for (std::size_t i = 0; i < length; ++i) {
      const double u = static_cast<double>(i) / static_cast<double>(length);
      mono[first + i] +=
          (voicedGain * voiced[i] + breathGain * breath[i]) * Envelope(u, s.lengthSeconds);
    }
  }
  double peak = 0.0;
  for (const double x : mono) peak = std::max(peak, std::fabs(x));
  // Brings the loudest sample to 0.5, about -6 dBFS.
  const double scale = peak > 0.0 ? 0.5 / peak : 0.0;
  StereoAudio audio;
  audio.sampleRateHz = sampleRateHz;
  audio.samples.resize(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    audio.samples[2 * i] = static_cast<float>(mono[i] * scale);
    audio.samples[2 * i + 1] = static_cast<float>(mono[i] * scale);
  }
  return audio;
}

TestSignalSource::TestSignalSource(std::uint32_t sampleRateHz, double seconds)
    : phrase_(MakeTestSignal(sampleRateHz)),
      totalFrames_(static_cast<std::uint64_t>(std::llround(seconds * sampleRateHz))) {}

std::size_t TestSignalSource::Read(float* stereo, std::size_t frames) {
  const std::size_t phraseFrames = phrase_.frames();
  std::size_t given = 0;
  // An empty phrase gives no frames, which also keeps the modulo below from dividing by zero.
  while (given < frames && done_ < totalFrames_ && phraseFrames > 0) {
    const std::size_t at = static_cast<std::size_t>(done_ % phraseFrames);
    // Stops at whichever comes first: the caller's room, the end of the phrase or the end of the
    // signal. The next turn of the loop starts again at the phrase's beginning.
    const std::size_t count = static_cast<std::size_t>(
        std::min<std::uint64_t>({frames - given, phraseFrames - at, totalFrames_ - done_}));
    std::copy_n(phrase_.samples.begin() + static_cast<std::ptrdiff_t>(2 * at), 2 * count,
                stereo + 2 * given);
    given += count;
    done_ += count;
  }
  return given;
}

}  // namespace veltrix::render
