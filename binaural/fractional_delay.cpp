#include "binaural/fractional_delay.h"

#include <cmath>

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

}  // namespace

FractionalDelayTable BuildFractionalDelayTable(int halfTaps, int phases) {
  FractionalDelayTable table;
  table.halfTaps = halfTaps;
  table.phases = phases;
  const int taps = 2 * halfTaps;
  table.storage.assign(static_cast<std::size_t>((phases + 1) * taps + 16), 0.0f);
  float* rows = table.rows();
  const double norm = BesselI0(kKaiserBeta);
  for (int r = 0; r <= phases; ++r) {
    const double fraction = static_cast<double>(r) / phases;
    double row[64];
    double sum = 0.0;
    for (int j = 0; j < taps; ++j) {
      const double t = (j - halfTaps + 1) - fraction;  // distance of the tap from the read point
      const double sinc = t == 0.0 ? 1.0 : std::sin(kPi * t) / (kPi * t);
      const double u = t / halfTaps;
      const double window =
          u * u < 1.0 ? BesselI0(kKaiserBeta * std::sqrt(1.0 - u * u)) / norm : 0.0;
      row[j] = sinc * window;
      sum += row[j];
    }
    for (int j = 0; j < taps; ++j) {
      rows[r * taps + j] = static_cast<float>(row[j] / sum);
    }
  }
  return table;
}

}  // namespace veltrix::binaural
