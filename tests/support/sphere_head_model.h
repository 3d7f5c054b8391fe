// A rigid spherical head (Brown and Duda's model): each ear hears the source through a one-pole
// head-shadow filter and a delay that both depend on the angle between the source and the ear.
// Its responses are the synthetic measurements that the converter's tests write as SOFA files.
#pragma once

#include <vector>

namespace veltrix::testing {

inline constexpr double kHeadRadiusMetres = 0.0875;
inline constexpr double kSoundSpeedMetresPerSecond = 343.0;

// Both ears' responses (left, then right; `taps` taps each at `rateHz`) for a source at
// `azimuthDeg` (counter-clockwise from the front: 90 is the left) and `elevationDeg`.
std::vector<float> SphereHeadResponses(double azimuthDeg, double elevationDeg, double rateHz,
                                       int taps);

// An equiangular grid: elevations from -90 to 90 and azimuths from 0 in steps of `stepDeg`, one
// direction at each pole. Azimuth, elevation and distance (1 m) per direction.
std::vector<double> EquiangularGrid(double stepDeg);

// Interaural cues of a pair of responses (left, right) at `rateHz`: the time difference at the
// peak of their cross-correlation below 1.5 kHz (right's lag behind left, seconds) and the
// level difference (right's energy over left's up to 16 kHz, dB).
struct Cues {
  double itdSeconds;
  double ildDb;
};
Cues InterauralCues(const std::vector<float>& left, const std::vector<float>& right, double rateHz);

}  // namespace veltrix::testing
