/*
 * Turns a listener's pose and a source's position into direction vectors, listener coordinates and
 * the two 4x4 matrices. The right and forward vectors both come from the yaw alone, and the
 * transform and the listener matrix are both built on them, so the two agree on one convention.
 */
#include "tools/host_frame.h"

#include <cmath>
#include <numbers>

namespace veltrix::render {
namespace {

double Dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

Vec3 Minus(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

double YawRadians(const ListenerPose& pose) { return pose.yawDegrees * std::numbers::pi / 180.0; }

}  // namespace

// At yaw 90 this gives (0, 0, -1) while ListenerForward gives (1, 0, 0).
Vec3 ListenerRight(const ListenerPose& pose) {
  const double yaw = YawRadians(pose);
  return {std::cos(yaw), 0.0, -std::sin(yaw)};
}

Vec3 ListenerForward(const ListenerPose& pose) {
  const double yaw = YawRadians(pose);
  return {std::sin(yaw), 0.0, std::cos(yaw)};
}

// Height passes straight through, since the listener only turns about +y.
Vec3 WorldToListener(const ListenerPose& pose, const Vec3& world) {
  const Vec3 offset = Minus(world, pose.position);
  return {Dot(offset, ListenerRight(pose)), offset.y, Dot(offset, ListenerForward(pose))};
}

void BuildListenerMatrix(const ListenerPose& pose, float matrix[16]) {
  // Rows of the rotation are the listener's axes in world terms; the translation moves the
  // listener to the origin first.
  const Vec3 right = ListenerRight(pose);
  const Vec3 up{0.0, 1.0, 0.0};
  const Vec3 forward = ListenerForward(pose);
  const Vec3 rows[3] = {right, up, forward};
  for (int row = 0; row < 3; ++row) {
    matrix[0 * 4 + row] = static_cast<float>(rows[row].x);
    matrix[1 * 4 + row] = static_cast<float>(rows[row].y);
    matrix[2 * 4 + row] = static_cast<float>(rows[row].z);
    // A listener at (1, 0, 0) with yaw 90 gets -1 in element 14: the world origin lies 1 m behind
    // them.
    matrix[3 * 4 + row] = static_cast<float>(-Dot(rows[row], pose.position));
  }
  matrix[3] = 0.0f;
  matrix[7] = 0.0f;
  matrix[11] = 0.0f;
  matrix[15] = 1.0f;
}

void BuildSourceMatrix(const Vec3& position, float matrix[16]) {
  // Every fifth element, 0, 5, 10 and 15, is on the diagonal.
  for (int i = 0; i < 16; ++i) matrix[i] = (i % 5 == 0) ? 1.0f : 0.0f;
  matrix[12] = static_cast<float>(position.x);
  matrix[13] = static_cast<float>(position.y);
  matrix[14] = static_cast<float>(position.z);
}

}  // namespace veltrix::render
