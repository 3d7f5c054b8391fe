// Blending between measured directions: barycentric over the triangulation of a set's directions.
#include <cmath>
#include <numbers>

#include "binaural/direction_mesh.h"
#include "binaural/hrir_set.h"
#include "binaural/hrtf_set.h"

namespace veltrix::binaural {
namespace {

constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;

}  // namespace

DirectionBlend BlendForDirection(float x, float y, float z) noexcept {
  const HrtfSet* set = ActiveHrtfSet();
  if (set == nullptr) return DirectionBlend{};
  return BlendForDirection(*set, x, y, z);
}

DirectionBlend BlendForDirection(const HrtfSet& set, float x, float y, float z) noexcept {
  double dx = x;
  double dy = y;
  double dz = z;
  // Floats square without overflow in double.
  double lengthSquared = dx * dx + dy * dy + dz * dz;
  if (!(lengthSquared > 0.0) || !std::isfinite(lengthSquared)) {
    dx = 0.0;  // no direction: the front
    dy = 0.0;
    dz = -1.0;
    lengthSquared = 1.0;
  }
  const double length = std::sqrt(lengthSquared);
  // The set's frame: front (-z), left (-x), up (+y).
  return BlendOnMesh(*set.mesh, -dz / length, -dx / length, dy / length);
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
