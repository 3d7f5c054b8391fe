/*
 * Forms a weighted cross-spectrum of the two ears, then tries lags on a coarse and a fine grid and
 * returns the one that best lines up the phases.
 */
#include "tests/support/low_frequency_itd.h"

#include <cmath>
#include <limits>
#include <numbers>

namespace veltrix::testing {

double LowFrequencyItdSeconds(const std::vector<std::complex<double>>& left,
                              const std::vector<std::complex<double>>& right, double binHz) {
  using Complex = std::complex<double>;
  constexpr double kFlatHz = 1000.0, kCutoffHz = 1500.0;
  std::vector<Complex> cross;
  for (std::size_t k = 1; k * binHz < kCutoffHz && k < left.size() && k < right.size(); ++k) {
    const double f = static_cast<double>(k) * binHz;
    const double w =
        f <= kFlatHz
            ? 1.0
            : 0.5 * (1.0 + std::cos(std::numbers::pi * (f - kFlatHz) / (kCutoffHz - kFlatHz)));
    // If the right ear lags by d, this product's phase is +2 pi f d; the rotor for lag d cancels
    // it, so the real parts add up fully and the result is positive.
    cross.push_back(left[k] * std::conj(right[k]) * w);
  }
  // The bins are consecutive from the first: each one's phase turns by one step more.
  auto value = [&](double lag) {
    const Complex step = std::polar(1.0, -2.0 * std::numbers::pi * binHz * lag);
    Complex rotor = step;
    double sum = 0.0;
    for (const Complex& c : cross) {
      sum += (c * rotor).real();
      rotor *= step;
    }
    return sum;
  };
  double best = 0.0;
  for (double step : {5e-6, 0.1e-6}) {
    // The second pass searches around the first one's winner: a coarse best of 250 us gives 245 to
    // 255 us.
    const double from = step > 1e-6 ? -1e-3 : best - 5e-6;
    const double to = step > 1e-6 ? 1e-3 : best + 5e-6;
    double bestValue = -std::numeric_limits<double>::infinity();
    for (double lag = from; lag <= to + step / 2; lag += step) {
      const double v = value(lag);
      if (v > bestValue) {
        bestValue = v;
        best = lag;
      }
    }
  }
  return best;
}

}  // namespace veltrix::testing
