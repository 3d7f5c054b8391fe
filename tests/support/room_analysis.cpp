/*
 * Computes figures from sampled impulse responses, partly by direct sums over the samples and
 * partly through the spectrum with the fixtures' Fft. OctaveBand isolates one band and feeds
 * InterauralCoherence. TailPeriodicity and FineStructureDb first undo the tail's exponential decay
 * with Flattened, so that the falling level does not sway what they measure. The functions keep no
 * state between calls and leave their inputs unchanged.
 */
#include "tests/support/room_analysis.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "tests/support/binaural_fixtures.h"

namespace veltrix::testing {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Share of a Gaussian's samples beyond one standard deviation: erfc(1/sqrt(2)).
constexpr double kGaussianOutsideShare = 0.31731050786291415;

std::size_t NextPowerOfTwo(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// x multiplied by exp(+6.91 t / t60), so that a tail of that decay has a flat envelope.
std::vector<double> Flattened(const std::vector<double>& x, double rate, std::size_t from,
                              std::size_t count, double t60Seconds) {
  std::vector<double> y(count, 0.0);
  // Sixty decibels is an amplitude factor of 1000, so the gain grows from 1 at `from` to 1000
  // after t60Seconds. Frames past the end of x stay zero.
  const double perFrame = std::log(1000.0) / (t60Seconds * rate);
  for (std::size_t n = 0; n < count && from + n < x.size(); ++n) {
    y[n] = x[from + n] * std::exp(perFrame * static_cast<double>(n));
  }
  return y;
}

}  // namespace

std::vector<double> OctaveBand(const std::vector<double>& x, double rate, double centreHz) {
  // A zero-phase filter spreads energy both ways in time. Padding to at least twice the length
  // lets what falls before frame 0 wrap into the part that is cut off at the end.
  const std::size_t n = NextPowerOfTwo(2 * x.size());
  std::vector<std::complex<double>> a(n);
  for (std::size_t i = 0; i < x.size(); ++i) a[i] = x[i];
  Fft(a, false);
  // Raised-cosine edges a sixth of an octave wide on either side of fc/sqrt2 .. fc*sqrt2.
  for (std::size_t k = 0; k <= n / 2; ++k) {
    const double hz = static_cast<double>(k) * rate / static_cast<double>(n);
    double w = 0.0;
    if (hz > 0) {
      const double octaves = std::fabs(std::log2(hz / centreHz));
      const double edge = 1.0 / 6.0;
      if (octaves <= 0.5 - edge) {
        w = 1.0;
      } else if (octaves < 0.5 + edge) {
        // The weight falls from 1 at 1/3 octave through 0.5 at 1/2 to 0 at 2/3, so adjacent octave
        // bands add up to 1 where they overlap.
        w = 0.5 + 0.5 * std::cos(kPi * (octaves - (0.5 - edge)) / (2 * edge));
      }
    }
    a[k] *= w;
    // The mirrored bin takes the same weight, which keeps the spectrum conjugate-symmetric and the
    // result real. Bins 0 and n / 2 are their own mirrors and must be weighted only once.
    if (k > 0 && k < n / 2) a[n - k] *= w;
  }
  Fft(a, true);
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = a[i].real();
  return y;
}

double T20Seconds(const std::vector<double>& x, double rate) {
  std::vector<double> energy(x.size());
  double total = 0;
  // Summing from the end gives the energy still to come at each frame. It never rises with n, so
  // each scan below finds a single crossing.
  for (std::size_t n = x.size(); n-- > 0;) {
    total += x[n] * x[n];
    energy[n] = total;
  }
  if (!(total > 0)) return 0.0;
  std::size_t t5 = 0, t25 = 0;
  while (t5 < x.size() && energy[t5] > total * std::pow(10.0, -0.5)) ++t5;
  while (t25 < x.size() && energy[t25] > total * std::pow(10.0, -2.5)) ++t25;
  // The 20 dB span is stretched to 60: crossings at frames 2400 and 9600 at 48 kHz give 3 * 7200 /
  // 48000 = 0.45 s.
  return 3.0 * static_cast<double>(t25 - t5) / rate;
}

double EchoDensityTimeSeconds(const std::vector<double>& x, double rate) {
  const int half = static_cast<int>(0.010 * rate);
  std::vector<double> w(static_cast<std::size_t>(2 * half + 1));
  double wSum = 0;
  for (int i = -half; i <= half; ++i) {
    w[static_cast<std::size_t>(i + half)] = 0.5 + 0.5 * std::cos(kPi * i / (half + 1));
    wSum += w[static_cast<std::size_t>(i + half)];
  }
  const int step = std::max(1, static_cast<int>(0.001 * rate));
  const int size = static_cast<int>(x.size());
  for (int centre = half; centre + half < size; centre += step) {
    double power = 0;
    for (int i = -half; i <= half; ++i) {
      power += w[static_cast<std::size_t>(i + half)] * x[static_cast<std::size_t>(centre + i)] *
               x[static_cast<std::size_t>(centre + i)];
    }
    const double sigma = std::sqrt(power / wSum);
    if (!(sigma > 0)) continue;
    double outside = 0;
    for (int i = -half; i <= half; ++i) {
      if (std::fabs(x[static_cast<std::size_t>(centre + i)]) > sigma) {
        outside += w[static_cast<std::size_t>(i + half)];
      }
    }
    if (outside / wSum / kGaussianOutsideShare >= 1.0) return centre / rate;
  }
  // If no window reaches a Gaussian's share, or the signal is shorter than one window, the whole
  // length is returned as the time.
  return static_cast<double>(x.size()) / rate;
}

double TailPeriodicity(const std::vector<double>& x, double rate, double fromSeconds,
                       double lengthSeconds, double t60Seconds) {
  const auto from = static_cast<std::size_t>(fromSeconds * rate);
  const auto count = static_cast<std::size_t>(lengthSeconds * rate);
  const std::vector<double> y = Flattened(x, rate, from, count, t60Seconds);
  const std::size_t n = NextPowerOfTwo(2 * count);
  std::vector<std::complex<double>> a(n);
  for (std::size_t i = 0; i < count; ++i) a[i] = y[i];
  Fft(a, false);
  // The inverse transform of the power spectrum is the autocorrelation. Zero-padding keeps it from
  // wrapping onto the lags read below, and dividing by lag 0 cancels any scale of the transform.
  for (auto& v : a) v = std::norm(v);
  Fft(a, true);
  const double zero = a[0].real();
  if (!(zero > 0)) return 0.0;
  double peak = 0;
  // The tail must be longer than 60 ms so that count - lag stays positive. With count 9600, the
  // sum at lag 2400 is scaled by 9600 / 7200, about 1.33.
  for (auto lag = static_cast<std::size_t>(0.002 * rate);
       lag <= static_cast<std::size_t>(0.060 * rate); ++lag) {
    // Unbiased: each lag's sum covers count - lag products.
    const double r =
        a[lag].real() / zero * static_cast<double>(count) / static_cast<double>(count - lag);
    peak = std::max(peak, std::fabs(r));
  }
  return peak;
}

double FineStructureDb(const std::vector<double>& x, double rate, double fromSeconds,
                       double lengthSeconds, double t60Seconds) {
  const std::size_t frames = NextPowerOfTwo(static_cast<std::size_t>(lengthSeconds * rate));
  const std::vector<double> y =
      Flattened(x, rate, static_cast<std::size_t>(fromSeconds * rate), frames, t60Seconds);
  std::vector<std::complex<double>> a(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    a[i] = y[i] *
           (0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) / static_cast<double>(frames)));
  }
  Fft(a, false);
  const double binHz = rate / static_cast<double>(frames);
  std::vector<double> power(frames / 2);
  for (std::size_t k = 0; k < power.size(); ++k) power[k] = std::norm(a[k]) + 1e-300;
  double sum = 0, sumSquares = 0;
  int count = 0;
  for (std::size_t k = 1; k < power.size(); ++k) {
    const double hz = static_cast<double>(k) * binHz;
    if (hz < 300.0 || hz > 8000.0) continue;
    // Third-octave mean power around the bin.
    const auto lo = static_cast<std::size_t>(std::floor(hz * std::pow(2.0, -1.0 / 6) / binHz));
    // The span reaches a sixth of an octave each way: a bin at 1000 Hz is compared with the mean
    // from about 891 to 1122 Hz, itself included.
    const auto hi = static_cast<std::size_t>(std::ceil(hz * std::pow(2.0, 1.0 / 6) / binHz));
    double mean = 0;
    for (std::size_t j = lo; j <= hi; ++j) mean += power[j];
    mean /= static_cast<double>(hi - lo + 1);
    const double d = 10 * std::log10(power[k] / mean);
    sum += d;
    sumSquares += d * d;
    ++count;
  }
  const double meanD = sum / count;
  // Rounding can take the mean square less the squared mean slightly below zero, which the clamp
  // keeps out of the root.
  return std::sqrt(std::max(0.0, sumSquares / count - meanD * meanD));
}

double InterauralCoherence(const std::vector<double>& left, const std::vector<double>& right,
                           double rate, double centreHz, double fromSeconds) {
  const std::vector<double> l = OctaveBand(left, rate, centreHz);
  const std::vector<double> r = OctaveBand(right, rate, centreHz);
  double lr = 0, ll = 0, rr = 0;
  // The signals are filtered whole and cut afterwards, so the cut makes no edge for the filter to
  // smear. The left signal's length sets the loop, so right must be at least as long.
  for (auto n = static_cast<std::size_t>(fromSeconds * rate); n < l.size(); ++n) {
    lr += l[n] * r[n];
    ll += l[n] * l[n];
    rr += r[n] * r[n];
  }
  // The sign is kept, so ears in opposite phase give -1; a silent ear gives 0.
  return ll > 0 && rr > 0 ? lr / std::sqrt(ll * rr) : 0.0;
}

}  // namespace veltrix::testing
