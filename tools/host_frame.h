// The host's world frame and the two matrices a host hands to a spatializer. The frame is the
// listener's: +x right, +y up, +z forward, in metres; the listener turns about +y.
#pragma once

namespace veltrix::render {

struct Vec3 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

// Where the listener stands in the world and where they face. Yaw is in degrees, positive to
// the right: at 90 the listener faces +x.
struct ListenerPose {
  Vec3 position;
  double yawDegrees = 0.0;
};

// Unit vectors of the listener's right and forward directions in the world.
Vec3 ListenerRight(const ListenerPose& pose);
Vec3 ListenerForward(const ListenerPose& pose);

// A world position expressed in the listener's frame (+x right, +y up, +z forward).
Vec3 WorldToListener(const ListenerPose& pose, const Vec3& world);

// The listener matrix: column-major 4x4 (element = column * 4 + row) mapping world points into
// the listener's frame, a rotation about +y and a translation, with a last row of 0 0 0 1.
void BuildListenerMatrix(const ListenerPose& pose, float matrix[16]);

// The source matrix: the identity with the source's world position in elements 12 to 14.
void BuildSourceMatrix(const Vec3& position, float matrix[16]);

}  // namespace veltrix::render
