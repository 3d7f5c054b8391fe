#include "binaural/hrir_generator/hrir_processing.h"

#include <algorithm>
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

constexpr int kMinimumPhaseFftSize = 32768;       // long enough that deep notches barely alias
constexpr double kAnalysisFftSizeAt44k = 4096.0;  // 10.8 Hz bins for the spectral distance
constexpr double kMagnitudeFloor = 1e-5;          // -100 dB below the peak, before the log
constexpr double kDistanceLowHz = 200.0;
constexpr double kDistanceHighHz = 16000.0;
constexpr int kMaxThreadCount = 16;

int PowerOfTwoAtLeast(double value) {
  int size = 1;
  while (size < value) size *= 2;
  return size;
}

// In-place radix-2 FFT of a power-of-two size; forward uses e^{-j...}. Unscaled both ways.
class Fft {
 public:
  explicit Fft(int size) : size_(size), twiddle_(size / 2), reversed_(size) {
    for (int k = 0; k < size / 2; ++k) {
      twiddle_[k] = std::polar(1.0, -2.0 * std::numbers::pi * k / size);
    }
    int bits = 0;
    while ((1 << bits) < size) ++bits;
    for (int i = 0; i < size; ++i) {
      int r = 0;
      for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
      reversed_[i] = r;
    }
  }

  void Transform(std::vector<Complex>& x, bool inverse) const {
    for (int i = 0; i < size_; ++i) {
      if (i < reversed_[i]) std::swap(x[i], x[reversed_[i]]);
    }
    // On interleaved doubles: std::complex arithmetic compiles to store-forwarding stalls here.
    double* v = reinterpret_cast<double*>(x.data());
    const double sign = inverse ? -1.0 : 1.0;
    for (int length = 2; length <= size_; length *= 2) {
      const int half = length / 2;
      const int stride = size_ / length;
      for (int start = 0; start < size_; start += length) {
        for (int k = 0; k < half; ++k) {
          const double wr = twiddle_[k * stride].real();
          const double wi = sign * twiddle_[k * stride].imag();
          double* a = v + 2 * (start + k);
          double* b = v + 2 * (start + k + half);
          const double br = b[0] * wr - b[1] * wi;
          const double bi = b[0] * wi + b[1] * wr;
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
  thread_local std::map<int, std::unique_ptr<Fft>> transforms;
  std::unique_ptr<Fft>& fft = transforms[size];
  if (fft == nullptr) fft = std::make_unique<Fft>(size);
  return *fft;
}

// Large enough that a cross-correlation of two responses of `frames` holds every lag.
const Fft& CorrelationFft(int frames) { return FftOfSize(PowerOfTwoAtLeast(4.0 * frames)); }

std::vector<Complex> Spectrum(const Fft& fft, const double* samples, int count) {
  std::vector<Complex> x(fft.size());
  for (int n = 0; n < count; ++n) x[n] = samples[n];
  fft.Transform(x, false);
  return x;
}

}  // namespace

std::vector<double> MinimumPhase(const std::vector<double>& response) {
  const Fft& fft =
      FftOfSize(std::max(kMinimumPhaseFftSize, PowerOfTwoAtLeast(8.0 * response.size())));
  const int size = fft.size();
  std::vector<Complex> x = Spectrum(fft, response.data(), static_cast<int>(response.size()));
  double peak = 0.0;
  for (const Complex& v : x) peak = std::max(peak, std::abs(v));
  const double floor = std::max(peak * kMagnitudeFloor, 1e-30);
  for (Complex& v : x) v = std::log(std::max(std::abs(v), floor));
  fft.Transform(x, true);  // real cepstrum, times size
  for (int n = 1; n < size / 2; ++n) x[n] *= 2.0;
  for (int n = size / 2 + 1; n < size; ++n) x[n] = 0.0;
  for (Complex& v : x) v = Complex(v.real() / size, 0.0);
  fft.Transform(x, false);
  for (Complex& v : x) v = std::exp(v);
  fft.Transform(x, true);
  std::vector<double> result(response.size());
  for (size_t n = 0; n < result.size(); ++n) result[n] = x[n].real() / size;
  return result;
}

double CorrelationPeakFrames(const std::vector<double>& late, const std::vector<double>& early) {
  const Fft& fft = CorrelationFft(static_cast<int>(std::max(late.size(), early.size())));
  const int size = fft.size();
  const std::vector<Complex> a = Spectrum(fft, late.data(), static_cast<int>(late.size()));
  const std::vector<Complex> b = Spectrum(fft, early.data(), static_cast<int>(early.size()));
  std::vector<Complex> cross(size);
  for (int k = 0; k < size; ++k) cross[k] = a[k] * std::conj(b[k]);

  std::vector<Complex> lags = cross;
  fft.Transform(lags, true);
  int best = 0;
  for (int n = 1; n < size; ++n) {
    if (lags[n].real() > lags[best].real()) best = n;
  }
  if (best >= size / 2) best -= size;  // a negative lag

  auto correlation = [&](double lag) {
    double sum = cross[0].real() + cross[size / 2].real() * std::cos(std::numbers::pi * lag);
    for (int k = 1; k < size / 2; ++k) {
      sum += 2.0 * (cross[k] * std::polar(1.0, 2.0 * std::numbers::pi * k * lag / size)).real();
    }
    return sum;
  };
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

std::vector<double> Truncate(const std::vector<double>& response, int taps, int fadeTaps) {
  std::vector<double> result(response.begin(), response.begin() + taps);
  for (int i = 0; i < fadeTaps; ++i) {
    const double w = 0.5 * (1.0 + std::cos(std::numbers::pi * (i + 1) / (fadeTaps + 1)));
    result[taps - fadeTaps + i] *= w;
  }
  return result;
}

double SpectralDistanceDb(const std::vector<double>& a, const std::vector<double>& b,
                          double sampleRateHz) {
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
    const double db =
        20.0 * std::log10(std::max(std::abs(sa[k]), 1e-30) / std::max(std::abs(sb[k]), 1e-30));
    sum += db * db;
    ++bins;
  }
  return bins > 0 ? std::sqrt(sum / bins) : 0.0;
}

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

bool ProcessSet(const MeasuredSet& set, const Options& options, ProcessedSet& out,
                std::string& error) {
  out = ProcessedSet();
  if (set.responses == nullptr || set.directions == nullptr || set.directionCount < 1 ||
      set.measuredTapCount < 1 || set.measuredTapCount > kMinimumPhaseFftSize / 8 ||
      !(set.sampleRateHz > 0.0) || !std::isfinite(set.sampleRateHz)) {
    error = "unusable set (no directions, no taps, or more taps than supported)";
    return false;
  }
  if (options.keptTapCount < 1 || options.keptTapCount > set.measuredTapCount ||
      options.fadeTapCount < 0 || options.fadeTapCount > options.keptTapCount) {
    error = "kept taps must be 1 to the measured taps, fade taps 0 to the kept taps";
    return false;
  }
  const int responseCount = set.directionCount * kEarCount;
  const size_t measuredTaps = static_cast<size_t>(set.measuredTapCount);
  for (size_t i = 0; i < responseCount * measuredTaps; ++i) {
    if (!std::isfinite(set.responses[i])) {
      error = "non-finite sample in the set";
      return false;
    }
  }

  const int keptTaps = options.keptTapCount;
  out.responses.assign(static_cast<size_t>(responseCount) * keptTaps, 0.0f);
  out.onsetDelayFrames.assign(responseCount, 0.0f);
  out.minimumPhase.resize(responseCount);
  out.truncationDistanceDb.assign(responseCount, 0.0);
  std::vector<std::vector<double>> measured(responseCount);
  std::vector<std::vector<double>> kept(responseCount);
  std::vector<double> alignmentFrames(responseCount);

  // Every response on its own, then every pair; spread over the cores, as this runs in every
  // build.
  const int workers = options.threadCount > 0
                          ? std::min(options.threadCount, kMaxThreadCount)
                          : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u,
                                                        static_cast<unsigned>(kMaxThreadCount)));
  auto responses = [&](int first) {
    for (int index = first; index < responseCount; index += workers) {
      const float* source = set.responses + index * measuredTaps;
      measured[index].assign(source, source + measuredTaps);
      out.minimumPhase[index] = MinimumPhase(measured[index]);
      kept[index] = Truncate(out.minimumPhase[index], keptTaps, options.fadeTapCount);
      alignmentFrames[index] = CorrelationPeakFrames(measured[index], out.minimumPhase[index]);
      out.truncationDistanceDb[index] =
          SpectralDistanceDb(kept[index], measured[index], set.sampleRateHz);
      std::copy(kept[index].begin(), kept[index].end(),
                out.responses.begin() + static_cast<size_t>(index) * keptTaps);
    }
  };
  auto pairs = [&](int first) {
    for (int i = first; i < set.directionCount; i += workers) {
      InterauralDelays(measured[2 * i], measured[2 * i + 1], kept[2 * i], kept[2 * i + 1],
                       alignmentFrames[2 * i], alignmentFrames[2 * i + 1],
                       out.onsetDelayFrames.data() + 2 * i);
    }
  };
  for (auto step : {std::function<void(int)>(responses), std::function<void(int)>(pairs)}) {
    std::vector<std::thread> threads;
    for (int w = 1; w < workers; ++w) threads.emplace_back(step, w);
    step(0);
    for (std::thread& t : threads) t.join();
  }
  return true;
}

}  // namespace veltrix::binaural::hrir_processing
