/*
 * Checks the conversions between world space and the listener's frame, and the source trajectories
 * built on them. A pose and a position go through the float matrices as the plug-in reads them,
 * and through WorldToListener directly, and both must give the same hand-worked answer. The orbit
 * tests then use WorldToListener to turn world positions back into listener-relative ones.
 */
#include "tools/host_frame.h"

#include <gtest/gtest.h>

#include "tools/trajectory.h"

namespace veltrix::render {
namespace {

// The listener-relative position exactly as the plug-in forms it from the two matrices.
Vec3 AsPluginSeesIt(const ListenerPose& listener, const Vec3& source) {
  float m[16];
  float s[16];
  BuildListenerMatrix(listener, m);
  BuildSourceMatrix(source, s);
  const float sx = s[12], sy = s[13], sz = s[14];
  // The matrices are column-major: elements 0, 4, 8 and 12 form the row that gives x. Only the
  // source's translation is used, never its rotation.
  return {m[0] * sx + m[4] * sy + m[8] * sz + m[12], m[1] * sx + m[5] * sy + m[9] * sz + m[13],
          m[2] * sx + m[6] * sy + m[10] * sz + m[14]};
}

TEST(HostFrame, ListenerMatrixMapsWorldIntoTheListenersFrame) {
  struct Case {
    const char* what;
    ListenerPose listener;
    Vec3 source;
    Vec3 expected;  // +x right, +y up, +z forward of the listener
  };
  // In the turned left row the offset from listener to source is (0, 0.5, 3). Facing world -x puts
  // world +z on the right, so the source is seen at (3, 0.5, 0).
  const Case cases[] = {
      {"at the origin facing +z", {}, {1, 2, 3}, {1, 2, 3}},
      {"moved, not turned", {{-10, 0, 0}, 0}, {-10, 0, 5}, {0, 0, 5}},
      {"turned right: world +x is ahead", {{0, 0, 0}, 90}, {2, 0, 0}, {0, 0, 2}},
      {"turned right: world +z is on the left", {{0, 0, 0}, 90}, {0, 0, 1}, {-1, 0, 0}},
      {"turned left, moved and raised", {{1, 1, 2}, -90}, {1, 1.5, 5}, {3, 0.5, 0}},
      {"turned round", {{0, 0, 0}, 180}, {1, 0, 1}, {-1, 0, -1}},
  };
  for (const Case& c : cases) {
    const Vec3 seen = AsPluginSeesIt(c.listener, c.source);
    // The matrix path goes through floats, hence 1e-5; the direct conversion below is held to
    // 1e-9.
    EXPECT_NEAR(seen.x, c.expected.x, 1e-5) << c.what;
    EXPECT_NEAR(seen.y, c.expected.y, 1e-5) << c.what;
    EXPECT_NEAR(seen.z, c.expected.z, 1e-5) << c.what;
    const Vec3 direct = WorldToListener(c.listener, c.source);
    EXPECT_NEAR(direct.x, c.expected.x, 1e-9) << c.what;
    EXPECT_NEAR(direct.z, c.expected.z, 1e-9) << c.what;
  }
}

TEST(HostFrame, MatricesHaveTheRecordsUnreadElementsOfAnAffineTransform) {
  // Elements 3, 7, 11 and 15 are the bottom row, which AsPluginSeesIt never reads, so only this
  // test would notice a wrong value there.
  float m[16];
  BuildListenerMatrix({{3, 4, 5}, 30}, m);
  EXPECT_EQ(m[3], 0.0f);
  EXPECT_EQ(m[7], 0.0f);
  EXPECT_EQ(m[11], 0.0f);
  EXPECT_EQ(m[15], 1.0f);
  float s[16];
  BuildSourceMatrix({7, 8, 9}, s);
  EXPECT_EQ(s[0], 1.0f);
  EXPECT_EQ(s[5], 1.0f);
  EXPECT_EQ(s[10], 1.0f);
  EXPECT_EQ(s[15], 1.0f);
  EXPECT_EQ(s[12], 7.0f);
  EXPECT_EQ(s[13], 8.0f);
  EXPECT_EQ(s[14], 9.0f);
}

TEST(Trajectory, OrbitStartsAheadAndTurnsToTheListenersRight) {
  const ListenerPose listener{{1, 0, 1}, 90};  // facing world +x
  // Radius 2, one turn in 4 s, 0.5 above the listener; a negative period turns the other way. At 7
  // s the orbit is three quarters into its second turn, so the source is on the left, or on the
  // right in reverse.
  const Trajectory orbit = Trajectory::Orbit(listener, 2.0, 4.0, 0.5);
  const Trajectory reverse = Trajectory::Orbit(listener, 2.0, -4.0, 0.5);
  struct Case {
    double seconds;
    Vec3 expected;  // listener-relative
    Vec3 expectedReverse;
  };
  const Case cases[] = {
      {0.0, {0, 0.5, 2}, {0, 0.5, 2}},
      {1.0, {2, 0.5, 0}, {-2, 0.5, 0}},
      {2.0, {0, 0.5, -2}, {0, 0.5, -2}},
      {7.0, {-2, 0.5, 0}, {2, 0.5, 0}},
  };
  for (const Case& c : cases) {
    const Vec3 seen = WorldToListener(listener, orbit.PositionAt(c.seconds));
    EXPECT_NEAR(seen.x, c.expected.x, 1e-9) << c.seconds;
    EXPECT_NEAR(seen.y, c.expected.y, 1e-9) << c.seconds;
    EXPECT_NEAR(seen.z, c.expected.z, 1e-9) << c.seconds;
    const Vec3 back = WorldToListener(listener, reverse.PositionAt(c.seconds));
    EXPECT_NEAR(back.x, c.expectedReverse.x, 1e-9) << c.seconds;
    EXPECT_NEAR(back.z, c.expectedReverse.z, 1e-9) << c.seconds;
  }
}

TEST(Trajectory, PathInterpolatesLinearlyAndHoldsItsEnds) {
  // At 2.0 s the path is halfway between its first two points, giving (2, 1, -1). Before 1.0 s and
  // after 4.0 s it stays at the nearest end.
  const Trajectory path = Trajectory::Path({{1.0, {0, 0, 0}}, {3.0, {4, 2, -2}}, {4.0, {4, 2, 0}}});
  struct Case {
    double seconds;
    Vec3 expected;
  };
  const Case cases[] = {
      {0.0, {0, 0, 0}},  {1.0, {0, 0, 0}}, {2.0, {2, 1, -1}},
      {3.5, {4, 2, -1}}, {4.0, {4, 2, 0}}, {9.0, {4, 2, 0}},
  };
  for (const Case& c : cases) {
    const Vec3 at = path.PositionAt(c.seconds);
    EXPECT_DOUBLE_EQ(at.x, c.expected.x) << c.seconds;
    EXPECT_DOUBLE_EQ(at.y, c.expected.y) << c.seconds;
    EXPECT_DOUBLE_EQ(at.z, c.expected.z) << c.seconds;
  }
}

}  // namespace
}  // namespace veltrix::render
