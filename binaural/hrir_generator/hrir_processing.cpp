/*
 * Turns a set of measured head responses, two ears per direction, into truncated minimum-phase
 * responses with one fractional onset delay per ear, optionally equalised to a flat diffuse field.
 * EmbeddedProcessing first derives the common equalisation filter from the set: power averaged
 * over the sphere, smoothed, inverted and made minimum phase. ProcessSet then checks its input and
 * runs two threaded passes, one over single responses and one over ear pairs, the second reading
 * what the first stored. Every spectrum goes through Fft objects cached per thread, and workers
 * share no locks because each writes only its own elements. Delays come from cross-correlation
 * peaks, refined to a fraction of a frame.
 */
#include "binaural/hrir_generator/hrir_processing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <thread>

namespace veltrix::binaural::hrir_processing {
namespace {

using Complex = std::complex<double>;

// ProcessSet admits at most an eighth of this, 4096 taps, which keeps MinimumPhaseFft at exactly
// this size there.
constexpr int kMinimumPhaseFftSize = 32768;       // long enough that deep notches barely alias
constexpr double kAnalysisFftSizeAt44k = 4096.0;  // 10.8 Hz bins for the spectral distance
constexpr double kMagnitudeFloor = 1e-5;          // -100 dB below the peak, before the log
constexpr double kDistanceLowHz = 200.0;
constexpr double kDistanceHighHz = 16000.0;
constexpr int kMaxThreadCount = 16;
constexpr double kThirdOctave = 1.2599210498948732;   // 2^(1/3)
constexpr double kLowFrequencyFlatShare = 2.0 / 3.0;  // of the ITD cutoff, weighed in full
// A power of two, so 1/65536 is exact in binary and the weights add up to exactly 1.
constexpr int kSpherePoints = 65536;                  // samples of the sphere for solid angles
constexpr int kEqualisationFilterTaps = 4096;
constexpr int kEqualisedLength = 2;      // times the measured taps: room for the filter's tail
constexpr double kItdSearchReach = 1.5;  // times the head's range

// The smallest power of two not below value: 2048 gives 2048, 2049 gives 4096, and anything up to
// 1 gives 1.
int PowerOfTwoAtLeast(double value) {
  int size = 1;
  while (size < value) size *= 2;
  return size;
}

// In-place radix-2 FFT of a power-of-two size; forward uses e^{-j...}. Unscaled both ways.
class Fft {
 public:
  // The size must be a power of two; nothing checks it, and both the bit reversal and the halving
  // stages depend on it.
  explicit Fft(int size) : size_(size), twiddle_(size / 2), reversed_(size) {
    // Half a turn of factors is enough, since the second half of each butterfly differs only in
    // sign.
    for (int k = 0; k < size / 2; ++k) {
      twiddle_[k] = std::polar(1.0, -2.0 * std::numbers::pi * k / size);
    }
    int bits = 0;
    while ((1 << bits) < size) ++bits;
    // Mirrors the index bits: with size 8, index 1 (001) maps to 4 (100) and 6 (110) to 3 (011).
    for (int i = 0; i < size; ++i) {
      int r = 0;
      for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
      reversed_[i] = r;
    }
  }

  // Decimation in time: the input is put in bit-reversed order, then blocks of 2, 4, 8 and so on
  // are merged in place. x must hold size() values. The object itself isn't changed, so several
  // threads may transform their own vectors with one Fft at once. A forward and an inverse pass
  // together multiply by the size, which callers divide out.
  void Transform(std::vector<Complex>& x, bool inverse) const {
    for (int i = 0; i < size_; ++i) {
      // Swapping only when i is the smaller index exchanges a pair once; without the test the
      // second visit would undo it.
      if (i < reversed_[i]) std::swap(x[i], x[reversed_[i]]);
    }
    // On interleaved doubles: std::complex arithmetic compiles to store-forwarding stalls here.
    double* v = reinterpret_cast<double*>(x.data());
    // The table holds forward factors; flipping the imaginary part conjugates them for the
    // inverse.
    const double sign = inverse ? -1.0 : 1.0;
    for (int length = 2; length <= size_; length *= 2) {
      const int half = length / 2;
      // A block of `length` needs every stride-th factor of the full-size table, so one table
      // serves all stages.
      const int stride = size_ / length;
      for (int start = 0; start < size_; start += length) {
        for (int k = 0; k < half; ++k) {
          const double wr = twiddle_[k * stride].real();
          const double wi = sign * twiddle_[k * stride].imag();
          double* a = v + 2 * (start + k);
          double* b = v + 2 * (start + k + half);
          const double br = b[0] * wr - b[1] * wi;
          const double bi = b[0] * wi + b[1] * wr;
          // b is written before a, because both results need the old a.
          b[0] = a[0] - br;
          b[1] = a[1] - bi;
          a[0] += br;
          a[1] += bi;
        }
      }
    }
  }

  int size() const { return size_; }

 private:
  int size_;
  std::vector<Complex> twiddle_;
  std::vector<int> reversed_;
};

// One transform per size and thread, built on first use.
const Fft& FftOfSize(int size) {
  // The map holds pointers, so a returned reference stays valid while other sizes are added, until
  // the owning thread ends. Another thread may use it only within that time, as the workers of
  // ProcessSet do with the caller's transform.
  thread_local std::map<int, std::unique_ptr<Fft>> transforms;
  std::unique_ptr<Fft>& fft = transforms[size];
  if (fft == nullptr) fft = std::make_unique<Fft>(size);
  return *fft;
}

// Large enough that a cross-correlation of two responses of `frames` holds every lag.
const Fft& CorrelationFft(int frames) { return FftOfSize(PowerOfTwoAtLeast(4.0 * frames)); }

// Zero-pads the samples to the transform size; count must not exceed that size.
std::vector<Complex> Spectrum(const Fft& fft, const double* samples, int count) {
  std::vector<Complex> x(fft.size());
  for (int n = 0; n < count; ++n) x[n] = samples[n];
  fft.Transform(x, false);
  return x;
}

// At least eight times the response length, to limit aliasing of the cepstrum: 512 taps still use
// 32768, while 4097 taps would need 65536.
const Fft& MinimumPhaseFft(int frames) {
  return FftOfSize(std::max(kMinimumPhaseFftSize, PowerOfTwoAtLeast(8.0 * frames)));
}

// Below the third of an octave centred on `flatBelowHz` the magnitude (both halves of a full
// spectrum) continues at that band's power mean. 0 leaves it as it is.
void HoldFlatBelow(std::vector<double>& magnitude, double flatBelowHz, double sampleRateHz) {
  // Written as a negated comparison so that NaN also leaves the spectrum alone.
  if (!(flatBelowHz > 0.0)) return;
  const int size = static_cast<int>(magnitude.size());
  const double binHz = sampleRateHz / size;
  const double halfBand = std::sqrt(kThirdOctave);
  // At 44100 Hz and 32768 bins a bin is about 1.346 Hz wide; holding below 200 Hz averages 178.2
  // to 224.5 Hz, bins 133 to 166. The clamps keep at least one bin in the band, so the division
  // below is never by zero, and keep bin 0 out of it.
  const int first =
      std::clamp(static_cast<int>(std::ceil(flatBelowHz / halfBand / binHz)), 1, size / 2);
  const int last =
      std::clamp(static_cast<int>(std::floor(flatBelowHz * halfBand / binHz)), first, size / 2);
  double power = 0.0;
  for (int k = first; k <= last; ++k) power += magnitude[k] * magnitude[k];
  const double level = std::sqrt(power / (last - first + 1));
  for (int k = 0; k < first; ++k) {
    magnitude[k] = level;
    // The upper half mirrors the lower, as a real response requires; bin 0 has no mirror and size
    // - 0 would lie past the end.
    if (k > 0) magnitude[size - k] = level;
  }
}

// The minimum-phase response of `frames` frames whose spectrum (of fft's size) has `magnitude`,
// by folding the real cepstrum. Magnitudes more than 100 dB below the peak are raised to that.
std::vector<double> MinimumPhaseOfMagnitude(const Fft& fft, const std::vector<double>& magnitude,
                                            int frames) {
  // magnitude must be symmetric, covering all of fft's bins, and frames must not exceed fft's
  // size.
  const int size = fft.size();
  double peak = 0.0;
  for (const double v : magnitude) peak = std::max(peak, v);
  // The absolute floor covers a silent response, whose peak is 0: the logarithm stays finite and
  // the result is a negligible 1e-30 at the first tap.
  const double floor = std::max(peak * kMagnitudeFloor, 1e-30);
  std::vector<Complex> x(size);
  for (int k = 0; k < size; ++k) x[k] = std::log(std::max(magnitude[k], floor));
  fft.Transform(x, true);  // real cepstrum, times size
  // Doubling the positive times and clearing the negative ones makes the cepstrum causal while its
  // even part stays the same. The forward transform then has the log magnitude as its real part
  // and the matching minimum phase as its imaginary part. Entries 0 and size / 2 are their own
  // mirrors, so they are kept as they are.
  for (int n = 1; n < size / 2; ++n) x[n] *= 2.0;
  for (int n = size / 2 + 1; n < size; ++n) x[n] = 0.0;
  // Takes out the factor of size left by the unscaled inverse, and the rounding residue in the
  // imaginary part, before the exponential would magnify either.
  for (Complex& v : x) v = Complex(v.real() / size, 0.0);
  fft.Transform(x, false);
  for (Complex& v : x) v = std::exp(v);
  fft.Transform(x, true);
  std::vector<double> result(frames);
  for (int n = 0; n < frames; ++n) result[n] = x[n].real() / size;
  return result;
}

// The lag in fractional frames (to 1e-4) at which `late` best matches `early` delayed, with the
// cross-spectrum weighted by weight(cycles per frame); within +-maxLag frames (0: any lag).
template <typename Weight>
double WeightedCorrelationPeak(const std::vector<double>& late, const std::vector<double>& early,
                               Weight weight, int maxLag) {
  const Fft& fft = CorrelationFft(static_cast<int>(std::max(late.size(), early.size())));
  const int size = fft.size();
  const std::vector<Complex> a = Spectrum(fft, late.data(), static_cast<int>(late.size()));
  const std::vector<Complex> b = Spectrum(fft, early.data(), static_cast<int>(early.size()));
  std::vector<Complex> cross(size);
  for (int k = 0; k < size; ++k) {
    // The upper bins stand for negative frequencies; folding gives them the weight of their
    // mirror, so the weighted correlation stays real.
    const int folded = k <= size / 2 ? k : size - k;
    // Conjugating the early spectrum makes the lag positive when `late` really is later: a copy
    // shifted by 3 frames peaks at lag 3.
    cross[k] = a[k] * std::conj(b[k]) * weight(static_cast<double>(folded) / size);
  }

  std::vector<Complex> lags = cross;
  fft.Transform(lags, true);
  int best = 0;
  if (maxLag <= 0) {
    for (int n = 1; n < size; ++n) {
      if (lags[n].real() > lags[best].real()) best = n;
    }
    // Negative lags sit at the end of the circular result: with size 2048, index 2045 means -3.
    if (best >= size / 2) best -= size;  // a negative lag
  } else {
    auto lagAt = [&](int lag) { return lags[(lag + size) % size].real(); };
    // Keeps the scan within one turn of the circular result, so no index stands for two lags.
    const int reach = std::min(maxLag, size / 2 - 1);
    for (int lag = -reach; lag <= reach; ++lag) {
      if (lagAt(lag) > lagAt(best)) best = lag;
    }
  }

  // The correlation at a fractional lag, summed directly from the cross-spectrum. Bins k and size
  // - k are conjugates, so one of them counts twice by its real part, while bin 0 and the Nyquist
  // bin count once. The scale equals that of the unscaled inverse transform, which doesn't matter
  // for finding the peak.
  auto correlation = [&](double lag) {
    double sum = cross[0].real() + cross[size / 2].real() * std::cos(std::numbers::pi * lag);
    for (int k = 1; k < size / 2; ++k) {
      sum += 2.0 * (cross[k] * std::polar(1.0, 2.0 * std::numbers::pi * k * lag / size)).real();
    }
    return sum;
  };
  // Golden-section search in the two frames around the best whole lag, assuming a single peak
  // there. The ratio lets one of the two inner points be reused at each step, so a step costs one
  // evaluation of the long sum; shrinking the width from 2 to 1e-4 takes 21 steps. The result can
  // lie up to a frame beyond maxLag when the best whole lag is at the limit.
  const double ratio = (std::sqrt(5.0) - 1.0) / 2.0;
  double low = best - 1.0;
  double high = best + 1.0;
  double c = high - ratio * (high - low);
  double d = low + ratio * (high - low);
  double fc = correlation(c);
  double fd = correlation(d);
  while (high - low > 1e-4) {
    if (fc > fd) {
      high = d;
      d = c;
      fd = fc;
      c = high - ratio * (high - low);
      fc = correlation(c);
    } else {
      low = c;
      c = d;
      fc = fd;
      d = low + ratio * (high - low);
      fd = correlation(d);
    }
  }
  return 0.5 * (low + high);
}

// The first `outTaps` frames of `taps` frames of x convolved with `filter`.
void Filter(const float* x, size_t taps, const std::vector<double>& filter, double* out,
            size_t outTaps) {
  for (size_t n = 0; n < outTaps; ++n) {
    double sum = 0.0;
    // Starts where the filter index n - m is still in range: with 4096 filter taps and n = 5000, m
    // starts at 905 and uses filter[4095]. Frames from `taps` on hold only the convolution's tail,
    // and an empty filter gives zeros, not a copy.
    const size_t first = n + 1 > filter.size() ? n + 1 - filter.size() : 0;
    for (size_t m = first; m < taps && m <= n; ++m) sum += filter[n - m] * x[m];
    out[n] = sum;
  }
}

// Runs step(first) on `workers` threads, first = 0 .. workers - 1.
void OnThreads(int workers, const std::function<void(int)>& step) {
  // The calling thread does share 0 itself, so one worker starts no thread. All threads are joined
  // before returning, which is why steps may capture the caller's locals by reference. A step must
  // not throw: an exception leaving a std::thread ends the program.
  std::vector<std::thread> threads;
  for (int w = 1; w < workers; ++w) threads.emplace_back(step, w);
  step(0);
  for (std::thread& t : threads) t.join();
}

// Zero or a negative request means one worker per hardware thread. hardware_concurrency may return
// 0 when it can't tell, hence the lower bound of 1; either way the result is 1 to 16.
int WorkerCount(int requested) {
  return requested > 0 ? std::min(requested, kMaxThreadCount)
                       : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u,
                                                     static_cast<unsigned>(kMaxThreadCount)));
}

}  // namespace

std::vector<double> MinimumPhase(const std::vector<double>& response) {
  // A hold frequency of 0 turns the hold off, so the sample rate passed here goes unread.
  return MinimumPhase(response, 0.0, 1.0);
}

// The result has as many frames as the input. Only the magnitude is kept, so any onset delay in
// the response is lost and has to be measured separately.
std::vector<double> MinimumPhase(const std::vector<double>& response, double flatBelowHz,
                                 double sampleRateHz) {
  const Fft& fft = MinimumPhaseFft(static_cast<int>(response.size()));
  const int size = fft.size();
  std::vector<Complex> x = Spectrum(fft, response.data(), static_cast<int>(response.size()));
  std::vector<double> magnitude(size);
  for (int k = 0; k < size; ++k) magnitude[k] = std::abs(x[k]);
  HoldFlatBelow(magnitude, flatBelowHz, sampleRateHz);
  return MinimumPhaseOfMagnitude(fft, magnitude, static_cast<int>(response.size()));
}

// Uniform weight over all frequencies and no limit on the lag; positive when `late` lags behind
// `early`.
double CorrelationPeakFrames(const std::vector<double>& late, const std::vector<double>& early) {
  return WeightedCorrelationPeak(
      late, early, [](double) { return 1.0; }, 0);
}

// With a cutoff of 1500 Hz, for example, content up to 1000 Hz counts in full, 1250 Hz counts half
// and 1500 Hz not at all.
double LowFrequencyDelayFrames(const std::vector<double>& late, const std::vector<double>& early,
                               double cutoffHz, double sampleRateHz, double maxLagFrames) {
  // Flat to two thirds of the cutoff, then half a Hann window down to nothing at the cutoff.
  const double flatHz = kLowFrequencyFlatShare * cutoffHz;
  auto weight = [=](double hz) {
    if (hz <= flatHz) return 1.0;
    if (hz >= cutoffHz) return 0.0;
    return 0.5 * (1.0 + std::cos(std::numbers::pi * (hz - flatHz) / (cutoffHz - flatHz)));
  };
  // Never below 1, because WeightedCorrelationPeak takes 0 as no limit at all.
  const int maxLag = std::max(1, static_cast<int>(std::ceil(maxLagFrames)));
  return WeightedCorrelationPeak(
      late, early, [&](double cyclesPerFrame) { return weight(cyclesPerFrame * sampleRateHz); },
      maxLag);
}

// Needs taps up to the response's length and fadeTaps up to taps.
std::vector<double> Truncate(const std::vector<double>& response, int taps, int fadeTaps) {
  std::vector<double> result(response.begin(), response.begin() + taps);
  for (int i = 0; i < fadeTaps; ++i) {
    // The fade leaves out its end values 1 and 0, so no kept tap is wasted on a zero: three fade
    // taps are weighted about 0.854, 0.5 and 0.146.
    const double w = 0.5 * (1.0 + std::cos(std::numbers::pi * (i + 1) / (fadeTaps + 1)));
    result[taps - fadeTaps + i] *= w;
  }
  return result;
}

// The root mean square of the level difference in decibels over linearly spaced bins. Only
// magnitudes are compared, so a delay between the two responses doesn't count.
double SpectralDistanceDb(const std::vector<double>& a, const std::vector<double>& b,
                          double sampleRateHz) {
  // The size follows the sample rate to keep bins at least as fine: 44100 Hz gives 4096, while
  // 48000 Hz asks for about 4458 and gets 8192. It also grows to hold the longer response.
  const Fft& fft = FftOfSize(
      PowerOfTwoAtLeast(std::max({kAnalysisFftSizeAt44k * sampleRateHz / 44100.0,
                                  static_cast<double>(a.size()), static_cast<double>(b.size())})));
  const std::vector<Complex> sa = Spectrum(fft, a.data(), static_cast<int>(a.size()));
  const std::vector<Complex> sb = Spectrum(fft, b.data(), static_cast<int>(b.size()));
  double sum = 0.0;
  int bins = 0;
  for (int k = 0; k <= fft.size() / 2; ++k) {
    const double hz = k * sampleRateHz / fft.size();
    if (hz < kDistanceLowHz || hz > kDistanceHighHz) continue;
    // The floors keep the logarithm finite; two silent bins compare as 0 dB.
    const double db =
        20.0 * std::log10(std::max(std::abs(sa[k]), 1e-30) / std::max(std::abs(sb[k]), 1e-30));
    sum += db * db;
    ++bins;
  }
  return bins > 0 ? std::sqrt(sum / bins) : 0.0;
}

// The kept responses can have an interaural lag of their own, so only the rest is put into the
// delays. With alignments of 30 and 50 frames, a measured lag of 22 and a kept lag of 1, the
// difference is 21 and the delays are 29.5 and 50.5. Their mean stays that of the alignments, and
// adding them to the kept pair restores the lag of 22.
void InterauralDelays(const std::vector<double>& measuredLeft,
                      const std::vector<double>& measuredRight, const std::vector<double>& keptLeft,
                      const std::vector<double>& keptRight, double alignmentLeftFrames,
                      double alignmentRightFrames, float delays[kEarCount]) {
  const double mean = 0.5 * (alignmentLeftFrames + alignmentRightFrames);
  const double measured = CorrelationPeakFrames(measuredRight, measuredLeft);
  const double undelayed = CorrelationPeakFrames(keptRight, keptLeft);
  const double difference = measured - undelayed;  // right's delay minus left's
  delays[0] = static_cast<float>(mean - 0.5 * difference);
  delays[1] = static_cast<float>(mean + 0.5 * difference);
}

// Estimates how much of the sphere lies nearest to each direction, so that densely measured
// regions don't dominate the average. Directions bordering an unmeasured region take its share
// too.
std::vector<double> SolidAngleWeights(const Direction* directions, int count) {
  std::vector<double> weights(count > 0 ? count : 0, 0.0);
  if (count <= 0) return weights;
  std::vector<std::array<double, 3>> unit(count);
  for (int i = 0; i < count; ++i) {
    const double a = directions[i].azimuthDeg * std::numbers::pi / 180.0;
    const double e = directions[i].elevationDeg * std::numbers::pi / 180.0;
    unit[i] = {std::cos(e) * std::cos(a), std::cos(e) * std::sin(a), std::sin(e)};
  }
  // A Fibonacci lattice: kSpherePoints points, each standing for the same solid angle.
  const double golden = std::numbers::pi * (3.0 - std::sqrt(5.0));
  for (int p = 0; p < kSpherePoints; ++p) {
    // The half-step offset keeps z strictly between -1 and 1, so no point falls on a pole.
    const double z = 1.0 - (2.0 * p + 1.0) / kSpherePoints;
    const double r = std::sqrt(1.0 - z * z);
    const double x = r * std::cos(golden * p);
    const double y = r * std::sin(golden * p);
    int nearest = 0;
    // Below any possible dot product, so the first direction is always taken. With the strict
    // comparison, the first of two equal directions gets the whole share and the other 0.
    double closest = -2.0;
    for (int i = 0; i < count; ++i) {
      const double dot = x * unit[i][0] + y * unit[i][1] + z * unit[i][2];
      if (dot > closest) {
        closest = dot;
        nearest = i;
      }
    }
    weights[nearest] += 1.0 / kSpherePoints;
  }
  return weights;
}

// Returns the weighted mean power of both ears for bins 0 to size / 2. The responses lie direction
// by direction, left ear then right, so index / kEarCount finds the direction and its weight is
// split between the ears.
std::vector<double> DiffuseFieldPower(const MeasuredSet& set, const std::vector<double>& weights,
                                      int threadCount) {
  const Fft& fft = MinimumPhaseFft(set.measuredTapCount);
  const int size = fft.size();
  const int workers = WorkerCount(threadCount);
  // One sum per worker avoids locking. Since the grouping of the additions follows the worker
  // count, the last bits of the total may too.
  std::vector<std::vector<double>> partial(workers, std::vector<double>(size / 2 + 1, 0.0));
  const size_t taps = static_cast<size_t>(set.measuredTapCount);
  OnThreads(workers, [&](int first) {
    std::vector<double> response(taps);
    for (int index = first; index < set.directionCount * kEarCount; index += workers) {
      const float* source = set.responses + index * taps;
      response.assign(source, source + taps);
      const std::vector<Complex> x = Spectrum(fft, response.data(), static_cast<int>(taps));
      const double w = weights[index / kEarCount] / kEarCount;
      for (int k = 0; k <= size / 2; ++k) partial[first][k] += w * std::norm(x[k]);
    }
  });
  std::vector<double> total(size / 2 + 1, 0.0);
  for (const std::vector<double>& p : partial) {
    for (int k = 0; k <= size / 2; ++k) total[k] += p[k];
  }
  return total;
}

std::vector<double> SmoothedPower(const std::vector<double>& power, double octaves) {
  const int bins = static_cast<int>(power.size());
  // Running sums make each window cost one subtraction, however wide it is.
  std::vector<double> prefix(bins + 1, 0.0);
  for (int k = 0; k < bins; ++k) prefix[k + 1] = prefix[k] + power[k];
  const double half = std::pow(2.0, 0.5 * octaves);
  std::vector<double> smoothed(bins);
  for (int k = 0; k < bins; ++k) {
    // The window spans half the width on either side of k: for a third of an octave and k = 100,
    // bins 90 to 112, averaged over 23. The clamps keep k itself inside, so bin 0 stays
    // unsmoothed, and windows at the top are cut short and divided by the bins they really have.
    const int low = std::clamp(static_cast<int>(std::ceil(k / half)), 0, k);
    const int high = std::clamp(static_cast<int>(std::floor(k * half)), k, bins - 1);
    smoothed[k] = (prefix[high + 1] - prefix[low]) / (high - low + 1);
  }
  return smoothed;
}

// Gives one filter for all directions and both ears, so differences between the ears pass through
// unchanged.
std::vector<double> DiffuseFieldFilter(const MeasuredSet& set, const Equalisation& equalisation,
                                       int threadCount) {
  const Fft& fft = MinimumPhaseFft(set.measuredTapCount);
  const int size = fft.size();
  const double binHz = set.sampleRateHz / size;
  const std::vector<double> weights = SolidAngleWeights(set.directions, set.directionCount);
  const std::vector<double> average =
      SmoothedPower(DiffuseFieldPower(set, weights, threadCount), equalisation.smoothingOctaves);
  // Starts at bin 1 or above, leaving the constant component out of the valid range.
  const int low = std::clamp(static_cast<int>(std::ceil(equalisation.lowHz / binHz)), 1, size / 2);
  const int high =
      std::clamp(static_cast<int>(std::floor(equalisation.highHz / binHz)), low, size / 2);
  // The inverse in the valid range, continued flat on either side.
  std::vector<double> magnitude(size);
  for (int k = 0; k <= size / 2; ++k) {
    // Clamping the bin index repeats the edge values outside the range, so the filter doesn't
    // boost bands the measurement barely holds.
    const double p = average[std::clamp(k, low, high)];
    magnitude[k] = 1.0 / std::sqrt(std::max(p, 1e-30));
    if (k > 0 && k < size / 2) magnitude[size - k] = magnitude[k];
  }
  // Scaled so that the equalised diffuse-field power, averaged over the valid range, is 1.
  double mean = 0.0;
  for (int k = low; k <= high; ++k) mean += average[k] * magnitude[k] * magnitude[k];
  mean /= high - low + 1;
  for (double& m : magnitude) m /= std::sqrt(mean);
  return MinimumPhaseOfMagnitude(fft, magnitude, kEqualisationFilterTaps);
}

std::vector<float> Equalise(const MeasuredSet& set, const std::vector<double>& filter) {
  return Equalise(set, filter, set.measuredTapCount);
}

// Convolves in the time domain and may return more taps than were measured, to hold the filter's
// tail. The order of the responses is kept, and a count of zero or less gives an empty result.
std::vector<float> Equalise(const MeasuredSet& set, const std::vector<double>& filter,
                            int outputTapCount) {
  const size_t taps = static_cast<size_t>(set.measuredTapCount);
  const size_t outTaps = static_cast<size_t>(std::max(outputTapCount, 0));
  const size_t responseCount = static_cast<size_t>(set.directionCount) * kEarCount;
  std::vector<float> out(responseCount * outTaps);
  std::vector<double> filtered(outTaps);
  for (size_t r = 0; r < responseCount; ++r) {
    Filter(set.responses + r * taps, taps, filter, filtered.data(), outTaps);
    std::copy(filtered.begin(), filtered.end(), out.begin() + r * outTaps);
  }
  return out;
}

// Keeps the caller's tap counts and thread count and overwrites the rest of the fields set here.
// The filter belongs to this set, so the same set should go to ProcessSet afterwards. ProcessSet's
// checks come only then, so the set must already be usable here.
Options EmbeddedProcessing(const MeasuredSet& set, Options options) {
  options.equalisationFilter = DiffuseFieldFilter(set, Equalisation{}, options.threadCount);
  options.flatBelowHz = kValidLowHz;
  options.lowFrequencyItdHz = kItdCutoffHz;
  options.maxInterauralDelaySeconds = kHeadRangeSeconds;
  return options;
}

bool ProcessSet(const MeasuredSet& set, const Options& options, ProcessedSet& out,
                std::string& error) {
  // Cleared first, so a failed check leaves empty results, not those of an earlier call.
  out = ProcessedSet();
  if (set.responses == nullptr || set.directions == nullptr || set.directionCount < 1 ||
      set.measuredTapCount < 1 || set.measuredTapCount > kMinimumPhaseFftSize / 8 ||
      !(set.sampleRateHz > 0.0) || !std::isfinite(set.sampleRateHz)) {
    error = "unusable set (no directions, no taps, or more taps than supported)";
    return false;
  }
  // The minimum-phase response has only as many frames as were measured, and Truncate copies
  // without checking, so the limits are enforced here.
  if (options.keptTapCount < 1 || options.keptTapCount > set.measuredTapCount ||
      options.fadeTapCount < 0 || options.fadeTapCount > options.keptTapCount) {
    error = "kept taps must be 1 to the measured taps, fade taps 0 to the kept taps";
    return false;
  }
  // The negated comparisons also reject NaN, which would pass a plain test for being out of range.
  if (!(options.flatBelowHz >= 0.0) || !(options.flatBelowHz < 0.5 * set.sampleRateHz) ||
      !(options.lowFrequencyItdHz >= 0.0) ||
      !(options.lowFrequencyItdHz < 0.5 * set.sampleRateHz) ||
      !(options.maxInterauralDelaySeconds >= 0.0) ||
      !std::isfinite(options.maxInterauralDelaySeconds)) {
    error = "frequencies must lie below the Nyquist frequency, the interaural limit be finite";
    return false;
  }
  const int responseCount = set.directionCount * kEarCount;
  const size_t measuredTaps = static_cast<size_t>(set.measuredTapCount);
  // A single NaN or infinity would spread through the transform to every bin of its response, so
  // it is caught beforehand.
  for (size_t i = 0; i < responseCount * measuredTaps; ++i) {
    if (!std::isfinite(set.responses[i])) {
      error = "non-finite sample in the set";
      return false;
    }
  }

  const int keptTaps = options.keptTapCount;
  // Everything is sized before the threads start; workers then fill separate elements and nothing
  // is reallocated under them.
  out.responses.assign(static_cast<size_t>(responseCount) * keptTaps, 0.0f);
  out.onsetDelayFrames.assign(responseCount, 0.0f);
  out.minimumPhase.resize(responseCount);
  out.truncationDistanceDb.assign(responseCount, 0.0);
  std::vector<std::vector<double>> measured(responseCount);
  std::vector<std::vector<double>> kept(responseCount);
  std::vector<double> alignmentFrames(responseCount);
  const double maxItdFrames = options.maxInterauralDelaySeconds * set.sampleRateHz;

  // Every response on its own, then every pair; spread over the cores, as this runs in every
  // build.
  const int workers = WorkerCount(options.threadCount);
  // With an equalisation filter, `equalised` holds each response filtered, twice the measured
  // taps long; the minimum-phase responses take the magnitude of the whole filtered
  // response, and the low-frequency delays the measured pairs' own (the filter is common).
  std::vector<std::vector<double>> equalised(responseCount);
  const bool equalising = !options.equalisationFilter.empty();
  const Fft& minimumPhaseFft = MinimumPhaseFft(set.measuredTapCount);
  std::vector<Complex> filterSpectrum;
  // Transformed once and shared read-only by the workers. Multiplying spectra convolves
  // circularly, but 4096 response taps and a 4096-tap filter give 8191 frames, well inside 32768,
  // so nothing wraps round.
  if (equalising) {
    filterSpectrum = Spectrum(
        minimumPhaseFft, options.equalisationFilter.data(),
        std::min(static_cast<int>(options.equalisationFilter.size()), minimumPhaseFft.size()));
  }
  auto responses = [&](int first) {
    for (int index = first; index < responseCount; index += workers) {
      const float* source = set.responses + index * measuredTaps;
      measured[index].assign(source, source + measuredTaps);
      if (equalising) {
        std::vector<Complex> x =
            Spectrum(minimumPhaseFft, measured[index].data(), set.measuredTapCount);
        std::vector<double> magnitude(x.size());
        for (size_t k = 0; k < x.size(); ++k) {
          x[k] *= filterSpectrum[k];
          // Taken now because the inverse transform below overwrites x.
          magnitude[k] = std::abs(x[k]);
        }
        minimumPhaseFft.Transform(x, true);  // the whole filtered response, times the size
        equalised[index].resize(kEqualisedLength * measuredTaps);
        for (size_t n = 0; n < equalised[index].size(); ++n) {
          equalised[index][n] = x[n].real() / minimumPhaseFft.size();
        }
        // Held after the filter is applied, so the level carried downwards is the equalised one.
        // `equalised` itself is left without the hold.
        HoldFlatBelow(magnitude, options.flatBelowHz, set.sampleRateHz);
        out.minimumPhase[index] =
            MinimumPhaseOfMagnitude(minimumPhaseFft, magnitude, set.measuredTapCount);
      } else {
        equalised[index] = measured[index];
        out.minimumPhase[index] =
            MinimumPhase(measured[index], options.flatBelowHz, set.sampleRateHz);
      }
      kept[index] = Truncate(out.minimumPhase[index], keptTaps, options.fadeTapCount);
      // How far the full response lags behind its minimum-phase version, which is the onset delay
      // that version has lost.
      alignmentFrames[index] = CorrelationPeakFrames(equalised[index], out.minimumPhase[index]);
      out.truncationDistanceDb[index] =
          SpectralDistanceDb(kept[index], equalised[index], set.sampleRateHz);
      std::copy(kept[index].begin(), kept[index].end(),
                out.responses.begin() + static_cast<size_t>(index) * keptTaps);
    }
  };
  // Two delays per direction, left then right, in the same order as the responses.
  auto pairs = [&](int first) {
    for (int i = first; i < set.directionCount; i += workers) {
      float* delays = out.onsetDelayFrames.data() + 2 * i;
      if (options.lowFrequencyItdHz > 0.0) {
        LowFrequencyInterauralDelays(measured[2 * i], measured[2 * i + 1], kept[2 * i],
                                     kept[2 * i + 1], alignmentFrames[2 * i],
                                     alignmentFrames[2 * i + 1], options.lowFrequencyItdHz,
                                     set.sampleRateHz, maxItdFrames, delays);
      } else {
        InterauralDelays(equalised[2 * i], equalised[2 * i + 1], kept[2 * i], kept[2 * i + 1],
                         alignmentFrames[2 * i], alignmentFrames[2 * i + 1], delays);
      }
    }
  };
  // The first pass must finish before the second starts: the ears of a pair can be handled by
  // different workers, and the pair step reads the kept responses and alignments of both.
  OnThreads(workers, responses);
  OnThreads(workers, pairs);
  return true;
}

// Like InterauralDelays, but with both lags taken from low frequencies only and the measured one
// limited to maxItdFrames, where 0 means no limit.
void LowFrequencyInterauralDelays(const std::vector<double>& measuredLeft,
                                  const std::vector<double>& measuredRight,
                                  const std::vector<double>& keptLeft,
                                  const std::vector<double>& keptRight, double alignmentLeftFrames,
                                  double alignmentRightFrames, double cutoffHz, double sampleRateHz,
                                  double maxItdFrames, float delays[kEarCount]) {
  // The search reaches a little past the head's range, so that a limit is seen, not imposed.
  const double reach = maxItdFrames > 0.0 ? kItdSearchReach * maxItdFrames
                                          : static_cast<double>(measuredLeft.size());
  double measured =
      LowFrequencyDelayFrames(measuredRight, measuredLeft, cutoffHz, sampleRateHz, reach);
  // With a limit of 40 frames the search reaches 60, so a lag of 43 is found and cut to 40. The
  // kept pair's own lag isn't limited: if it is -2, the delays differ by 42 and the pair as
  // rendered still lags by 40.
  if (maxItdFrames > 0.0) measured = std::clamp(measured, -maxItdFrames, maxItdFrames);
  const double undelayed =
      LowFrequencyDelayFrames(keptRight, keptLeft, cutoffHz, sampleRateHz, reach);
  const double mean = 0.5 * (alignmentLeftFrames + alignmentRightFrames);
  const double difference = measured - undelayed;  // right's delay minus left's
  delays[0] = static_cast<float>(mean - 0.5 * difference);
  delays[1] = static_cast<float>(mean + 0.5 * difference);
}

}  // namespace veltrix::binaural::hrir_processing
