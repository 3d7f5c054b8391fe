// Blending between measured directions: bilinear over the elevation rings of the active set.
#include <cmath>
#include <numbers>

#include "binaural/hrir_set.h"
#include "binaural/hrtf_set.h"

namespace veltrix::binaural {
namespace {

constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;

void Add(DirectionBlend& blend, int direction, double weight) {
  if (weight <= 0.0) return;
  blend.direction[blend.count] = direction;
  blend.weight[blend.count] = static_cast<float>(weight);
  ++blend.count;
}

// The two directions of a ring around `azimuthDeg` (in [0, 360)), weighted by azimuth.
void AddRing(DirectionBlend& blend, const HrtfSet& set, const HrtfRing& ring, double azimuthDeg,
             double ringWeight) {
  if (ringWeight <= 0.0) return;
  const int count = ring.directionCount;
  const float* azimuths = set.azimuthDeg + ring.firstDirection;
  if (count == 1) {
    Add(blend, ring.firstDirection, ringWeight);
    return;
  }
  // Azimuths are nearly evenly spaced: start from the even guess and step to the bracket.
  int below = static_cast<int>(azimuthDeg / 360.0 * count);
  below = below < 0 ? 0 : (below >= count ? count - 1 : below);
  while (below > 0 && azimuths[below] > azimuthDeg) --below;
  while (below + 1 < count && azimuths[below + 1] <= azimuthDeg) ++below;
  if (azimuths[below] > azimuthDeg) below = count - 1;  // before the first: wrap to the last
  const int above = below + 1 < count ? below + 1 : 0;
  double span = azimuths[above] - azimuths[below];
  if (span <= 0.0) span += 360.0;
  double offset = azimuthDeg - azimuths[below];
  if (offset < 0.0) offset += 360.0;
  const double t = offset / span;
  Add(blend, ring.firstDirection + below, ringWeight * (1.0 - t));
  Add(blend, ring.firstDirection + above, ringWeight * t);
}

}  // namespace

DirectionBlend BlendForDirection(float x, float y, float z) noexcept {
  const HrtfSet* set = ActiveHrtfSet();
  if (set == nullptr) return DirectionBlend{};
  return BlendForDirection(*set, x, y, z);
}

DirectionBlend BlendForDirection(const HrtfSet& set, float x, float y, float z) noexcept {
  DirectionBlend blend{};
  double dx = x;
  double dy = y;
  double dz = z;
  const double lengthSquared = dx * dx + dy * dy + dz * dz;
  if (!(lengthSquared > 0.0) || !std::isfinite(lengthSquared)) {
    dx = 0.0;  // no direction: the front
    dy = 0.0;
    dz = -1.0;
  }
  // The measurement's angles: azimuth counter-clockwise from the front (-z) towards the left
  // (-x), elevation up (+y).
  double azimuthDeg = std::atan2(-dx, -dz) * kDegreesPerRadian;
  if (azimuthDeg < 0.0) azimuthDeg += 360.0;
  if (azimuthDeg >= 360.0) azimuthDeg -= 360.0;
  double elevationDeg = std::atan2(dy, std::hypot(dx, dz)) * kDegreesPerRadian;

  const HrtfRing* rings = set.rings;
  const int last = set.ringCount - 1;
  if (last == 0) {
    AddRing(blend, set, rings[0], azimuthDeg, 1.0);
    return blend;
  }
  // Below the lowest ring the direction is lifted onto it, above the highest lowered onto it.
  if (elevationDeg < rings[0].elevationDeg) elevationDeg = rings[0].elevationDeg;
  if (elevationDeg > rings[last].elevationDeg) elevationDeg = rings[last].elevationDeg;
  int lower = 0;
  while (lower + 1 < last && rings[lower + 1].elevationDeg <= elevationDeg) ++lower;
  const double t = (elevationDeg - rings[lower].elevationDeg) /
                   (rings[lower + 1].elevationDeg - rings[lower].elevationDeg);

  AddRing(blend, set, rings[lower], azimuthDeg, 1.0 - t);
  AddRing(blend, set, rings[lower + 1], azimuthDeg, t);
  return blend;
}

DirectionVector MeasuredDirectionVector(int direction) noexcept {
  const HrtfSet* set = ActiveHrtfSet();
  if (set == nullptr || direction < 0 || direction >= set->directionCount) {
    return {0.0f, 0.0f, -1.0f};
  }
  const double azimuth = set->azimuthDeg[direction] / kDegreesPerRadian;
  const double elevation = set->elevationDeg[direction] / kDegreesPerRadian;
  // The measurement's frame has x to the front, y to the left, z up.
  const double front = std::cos(elevation) * std::cos(azimuth);
  const double left = std::cos(elevation) * std::sin(azimuth);
  const double up = std::sin(elevation);
  return {static_cast<float>(-left), static_cast<float>(up), static_cast<float>(-front)};
}

}  // namespace veltrix::binaural
