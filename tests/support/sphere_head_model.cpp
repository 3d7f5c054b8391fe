#include "tests/support/sphere_head_model.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace veltrix::testing {
namespace {

using Complex = std::complex<double>;
constexpr double kPi = std::numbers::pi;
constexpr int kFftSize = 4096;
constexpr double kMinAlpha = 0.1;                   // the shadowed ear's high-frequency gain
constexpr double kMinAlphaAngle = 5.0 * kPi / 6.0;  // where the shadow is deepest: 150 degrees
constexpr double kBulkDelaySeconds = 0.001;
// Levels are compared up to here: what measurements hold (their anti-aliasing filters leave
// little above), and what the renderer's delay interpolator passes unchanged at 44.1 kHz.
constexpr double kLevelBandHz = 16000.0;
// The interaural delay listeners use lies below this: the delays are compared there.
constexpr double kTimeBandHz = 1500.0;  // ahead of every response, so delays are positive

// In-place radix-2 transform; `inverse` uses e^{+j...} and does not scale.
void Fft(std::vector<Complex>& x, bool inverse) {
  const int n = static_cast<int>(x.size());
  for (int i = 1, j = 0; i < n; ++i) {
    int bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (int length = 2; length <= n; length <<= 1) {
    const Complex step = std::polar(1.0, (inverse ? 2.0 : -2.0) * kPi / length);
    for (int start = 0; start < n; start += length) {
      Complex w = 1.0;
      for (int k = 0; k < length / 2; ++k) {
        const Complex a = x[start + k];
        const Complex b = x[start + k + length / 2] * w;
        x[start + k] = a + b;
        x[start + k + length / 2] = a - b;
        w *= step;
      }
    }
  }
}

// One ear at `angle` (radians) between the source and the ear's axis.
std::vector<float> EarResponse(double angle, double rateHz, int taps) {
  const double omega0 = kSoundSpeedMetresPerSecond / kHeadRadiusMetres;
  const double alpha =
      (1.0 + kMinAlpha / 2.0) + (1.0 - kMinAlpha / 2.0) * std::cos(angle / kMinAlphaAngle * kPi);
  const double a = kHeadRadiusMetres / kSoundSpeedMetresPerSecond;
  const double delay =
      kBulkDelaySeconds + (angle < kPi / 2.0 ? -a * std::cos(angle) : a * (angle - kPi / 2.0));
  std::vector<Complex> spectrum(kFftSize);
  for (int k = 0; k <= kFftSize / 2; ++k) {
    const double omega = 2.0 * kPi * k * rateHz / kFftSize;
    const Complex shadow = (1.0 + Complex(0.0, alpha * omega / (2.0 * omega0))) /
                           (1.0 + Complex(0.0, omega / (2.0 * omega0)));
    spectrum[k] = shadow * std::polar(1.0, -omega * delay);
  }
  spectrum[kFftSize / 2] = spectrum[kFftSize / 2].real();
  for (int k = 1; k < kFftSize / 2; ++k) spectrum[kFftSize - k] = std::conj(spectrum[k]);
  Fft(spectrum, true);
  std::vector<float> response(static_cast<size_t>(taps));
  for (int n = 0; n < taps; ++n) {
    // The last eighth fades out (half a Hann window).
    const int fade = taps / 8;
    const double w =
        n < taps - fade ? 1.0 : 0.5 * (1.0 + std::cos(kPi * (n - (taps - fade) + 1) / (fade + 1)));
    response[n] = static_cast<float>(spectrum[n].real() / kFftSize * w);
  }
  return response;
}

}  // namespace

std::vector<float> SphereHeadResponses(double azimuthDeg, double elevationDeg, double rateHz,
                                       int taps) {
  const double azimuth = azimuthDeg * kPi / 180.0;
  const double elevation = elevationDeg * kPi / 180.0;
  // The component of the source's direction along the left ear's axis (+y, the left).
  const double left = std::cos(elevation) * std::sin(azimuth);
  std::vector<float> pair = EarResponse(std::acos(std::clamp(left, -1.0, 1.0)), rateHz, taps);
  const std::vector<float> right =
      EarResponse(std::acos(std::clamp(-left, -1.0, 1.0)), rateHz, taps);
  pair.insert(pair.end(), right.begin(), right.end());
  return pair;
}

std::vector<double> EquiangularGrid(double stepDeg) {
  std::vector<double> grid;
  const int rings = static_cast<int>(std::lround(180.0 / stepDeg));
  const int perRing = static_cast<int>(std::lround(360.0 / stepDeg));
  for (int r = 0; r <= rings; ++r) {
    const double elevation = -90.0 + r * stepDeg;
    const int count = (r == 0 || r == rings) ? 1 : perRing;
    for (int i = 0; i < count; ++i) grid.insert(grid.end(), {i * stepDeg, elevation, 1.0});
  }
  return grid;
}

Cues InterauralCues(const std::vector<float>& left, const std::vector<float>& right,
                    double rateHz) {
  // Cross-correlation below kTimeBandHz through the spectrum, upsampled 16 times by
  // zero-padding for the peak.
  constexpr int kUpsampling = 16;
  int size = 1;
  while (size < 2 * static_cast<int>(std::max(left.size(), right.size()))) size *= 2;
  std::vector<Complex> a(size), b(size);
  std::copy(left.begin(), left.end(), a.begin());
  std::copy(right.begin(), right.end(), b.begin());
  Fft(a, false);
  Fft(b, false);
  std::vector<Complex> cross(static_cast<size_t>(size) * kUpsampling);
  for (int k = 0; k < size / 2; ++k) {
    if (k * rateHz / size > kTimeBandHz) break;
    cross[k] = b[k] * std::conj(a[k]);
    if (k > 0) cross[cross.size() - k] = std::conj(cross[k]);
  }
  Fft(cross, true);
  size_t best = 0;
  for (size_t i = 1; i < cross.size(); ++i) {
    if (cross[i].real() > cross[best].real()) best = i;
  }
  double lag = static_cast<double>(best);
  if (best >= cross.size() / 2) lag -= static_cast<double>(cross.size());
  double energy[2] = {0.0, 0.0};
  for (int k = 0; k < size / 2; ++k) {
    if (k * rateHz / size > kLevelBandHz) break;
    energy[0] += std::norm(a[k]);
    energy[1] += std::norm(b[k]);
  }
  return {lag / kUpsampling / rateHz, 10.0 * std::log10(energy[1] / energy[0])};
}

}  // namespace veltrix::testing
