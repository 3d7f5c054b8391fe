#include "binaural/fractional_delay.h"

#include <cmath>
#include <utility>

namespace veltrix::binaural {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kKaiserBeta = 7.0;  // about -70 dB side lobes

double BesselI0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 40; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
  }
  return sum;
}

// The kernel's taps for a read point `fraction` past an integer position, each row summing to 1.
void KernelRow(int halfTaps, double fraction, double* row) {
  const int taps = 2 * halfTaps;
  const double norm = BesselI0(kKaiserBeta);
  double sum = 0.0;
  for (int j = 0; j < taps; ++j) {
    const double t = (j - halfTaps + 1) - fraction;  // distance of the tap from the read point
    const double sinc = t == 0.0 ? 1.0 : std::sin(kPi * t) / (kPi * t);
    const double u = t / halfTaps;
    const double window = u * u < 1.0 ? BesselI0(kKaiserBeta * std::sqrt(1.0 - u * u)) / norm : 0.0;
    row[j] = sinc * window;
    sum += row[j];
  }
  for (int j = 0; j < taps; ++j) row[j] /= sum;
}

// Least squares on Chebyshev nodes of v in [-1, 1], through the normal equations in double
// (a few terms on [-1, 1] are well enough conditioned for that), then the even terms moved
// equally on every tap so that a whole row sums to 1 at any fraction: a row is twice the even
// terms' sum over the half taps.
std::vector<float> FitPolynomial(int halfTaps) {
  constexpr int kTerms = FractionalDelayTable::kPolynomialTerms;
  constexpr int kNodes = 512;
  std::vector<double> fit(static_cast<std::size_t>(kTerms * halfTaps));
  double row[64];
  double normal[kTerms][kTerms + 1];
  for (int j = 0; j < halfTaps; ++j) {
    for (auto& line : normal) {
      for (double& value : line) value = 0.0;
    }
    for (int m = 0; m < kNodes; ++m) {
      const double v = std::cos(kPi * (m + 0.5) / kNodes);
      KernelRow(halfTaps, 0.5 * (v + 1.0), row);
      double power[kTerms];
      power[0] = 1.0;
      for (int p = 1; p < kTerms; ++p) power[p] = power[p - 1] * v;
      for (int p = 0; p < kTerms; ++p) {
        for (int q = 0; q < kTerms; ++q) normal[p][q] += power[p] * power[q];
        normal[p][kTerms] += power[p] * row[j];
      }
    }
    // Gauss-Jordan with partial pivoting.
    for (int c = 0; c < kTerms; ++c) {
      int pivot = c;
      for (int r = c + 1; r < kTerms; ++r) {
        if (std::fabs(normal[r][c]) > std::fabs(normal[pivot][c])) pivot = r;
      }
      for (int k = 0; k <= kTerms; ++k) std::swap(normal[c][k], normal[pivot][k]);
      for (int r = 0; r < kTerms; ++r) {
        if (r == c) continue;
        const double factor = normal[r][c] / normal[c][c];
        for (int k = 0; k <= kTerms; ++k) normal[r][k] -= factor * normal[c][k];
      }
    }
    for (int p = 0; p < kTerms; ++p) {
      fit[static_cast<std::size_t>(p * halfTaps + j)] = normal[p][kTerms] / normal[p][p];
    }
  }
  for (int p = 0; p < kTerms; p += 2) {
    double sum = 0.0;
    for (int j = 0; j < halfTaps; ++j) sum += fit[static_cast<std::size_t>(p * halfTaps + j)];
    const double excess = (sum - (p == 0 ? 0.5 : 0.0)) / halfTaps;
    for (int j = 0; j < halfTaps; ++j) fit[static_cast<std::size_t>(p * halfTaps + j)] -= excess;
  }
  return std::vector<float>(fit.begin(), fit.end());
}

}  // namespace

FractionalDelayTable BuildFractionalDelayTable(int halfTaps, int phases) {
  FractionalDelayTable table;
  table.halfTaps = halfTaps;
  table.phases = phases;
  const int taps = 2 * halfTaps;
  table.storage.assign(static_cast<std::size_t>((phases + 1) * taps + 16), 0.0f);
  float* rows = table.rows();
  // The 16-tap kernel's rows are the polynomial at their fractions (from its float terms, in
  // double), so that a read from the rows and one that evaluates the polynomial use one kernel to
  // float rounding. Shorter kernels, which only the rows serve, are the windowed sinc itself: a
  // few terms fit them less well (the 2-tap kernel's window has a corner).
  table.polynomial = FitPolynomial(halfTaps);
  constexpr int kTerms = FractionalDelayTable::kPolynomialTerms;
  for (int r = 0; r <= phases; ++r) {
    if (halfTaps != FractionalDelayTable::kPolynomialHalfTaps) {
      double row[64];
      KernelRow(halfTaps, static_cast<double>(r) / phases, row);
      for (int j = 0; j < taps; ++j) rows[r * taps + j] = static_cast<float>(row[j]);
      continue;
    }
    const double v = 2.0 * r / phases - 1.0;
    for (int j = 0; j < halfTaps; ++j) {
      double tap = 0.0, mirror = 0.0;
      for (int p = kTerms - 1; p >= 0; --p) {
        const double term = table.polynomial[static_cast<std::size_t>(p * halfTaps + j)];
        tap = tap * v + term;
        mirror = mirror * -v + term;
      }
      rows[r * taps + j] = static_cast<float>(tap);
      rows[r * taps + taps - 1 - j] = static_cast<float>(mirror);
    }
  }
  return table;
}

}  // namespace veltrix::binaural
