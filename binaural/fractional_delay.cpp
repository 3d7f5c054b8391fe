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
// (a few terms on [-1, 1] are well enough conditioned for that).
std::vector<float> FitPolynomial(int halfTaps) {
  constexpr int kTerms = FractionalDelayTable::kPolynomialTerms;
  constexpr int kNodes = 512;
  std::vector<float> polynomial(static_cast<std::size_t>(kTerms * halfTaps));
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
      polynomial[static_cast<std::size_t>(p * halfTaps + j)] =
          static_cast<float>(normal[p][kTerms] / normal[p][p]);
    }
  }
  return polynomial;
}

}  // namespace

FractionalDelayTable BuildFractionalDelayTable(int halfTaps, int phases) {
  FractionalDelayTable table;
  table.halfTaps = halfTaps;
  table.phases = phases;
  const int taps = 2 * halfTaps;
  table.storage.assign(static_cast<std::size_t>((phases + 1) * taps + 16), 0.0f);
  float* rows = table.rows();
  double row[64];
  for (int r = 0; r <= phases; ++r) {
    KernelRow(halfTaps, static_cast<double>(r) / phases, row);
    for (int j = 0; j < taps; ++j) rows[r * taps + j] = static_cast<float>(row[j]);
  }
  table.polynomial = FitPolynomial(halfTaps);
  return table;
}

}  // namespace veltrix::binaural
