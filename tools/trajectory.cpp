/*
 * Holds one of three motions and evaluates it for a given time. The factories fill in the fields
 * their kind needs along with a description, and PositionAt switches on the kind. Evaluation keeps
 * no state, so times may be asked for in any order.
 */
#include "tools/trajectory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace veltrix::render {
namespace {

// The format may use up to three doubles and no other type; unused ones are ignored, and text
// beyond 127 characters is cut.
std::string Format(const char* format, double a, double b = 0.0, double c = 0.0) {
  char text[128];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

}  // namespace

Trajectory Trajectory::Fixed(const Vec3& position) {
  Trajectory trajectory;
  trajectory.kind_ = Kind::kFixed;
  trajectory.fixed_ = position;
  trajectory.description_ = Format("source at (%g, %g, %g) m", position.x, position.y, position.z);
  return trajectory;
}

Trajectory Trajectory::Orbit(const ListenerPose& listener, double radiusMetres,
                             double secondsPerTurn, double heightMetres) {
  Trajectory trajectory;
  trajectory.kind_ = Kind::kOrbit;
  trajectory.listener_ = listener;
  trajectory.radiusMetres_ = radiusMetres;
  trajectory.secondsPerTurn_ = secondsPerTurn;
  trajectory.heightMetres_ = heightMetres;
  // The sign of the period is put into words: -4 reads "4 s per turn, counter-clockwise".
  trajectory.description_ =
      Format("orbit %g m, %g s per turn", radiusMetres, std::fabs(secondsPerTurn));
  trajectory.description_ += secondsPerTurn > 0 ? ", clockwise" : ", counter-clockwise";
  if (heightMetres != 0.0) trajectory.description_ += Format(", %g m up", heightMetres);
  return trajectory;
}

Trajectory Trajectory::Path(std::vector<Keyframe> keyframes) {
  Trajectory trajectory;
  trajectory.kind_ = Kind::kPath;
  trajectory.keyframes_ = std::move(keyframes);
  trajectory.description_ =
      Format("path of %g keyframes", static_cast<double>(trajectory.keyframes_.size()));
  return trajectory;
}

Vec3 Trajectory::PositionAt(double seconds) const {
  switch (kind_) {
    case Kind::kFixed:
      return fixed_;
    case Kind::kOrbit: {
      // The angle runs from the listener's forward towards their right.
      const double turns = seconds / secondsPerTurn_;
      // Only the fraction of a turn counts, and floor keeps it non-negative: at 1 s with a period
      // of -4 s, -0.25 becomes 0.75, a quarter turn to the left.
      const double angle = 2.0 * std::numbers::pi * (turns - std::floor(turns));
      const Vec3 right = ListenerRight(listener_);
      const Vec3 forward = ListenerForward(listener_);
      const double along = radiusMetres_ * std::cos(angle);
      const double across = radiusMetres_ * std::sin(angle);
      const Vec3& centre = listener_.position;
      return {centre.x + along * forward.x + across * right.x, centre.y + heightMetres_,
              centre.z + along * forward.z + across * right.z};
    }
    case Kind::kPath: {
      const std::vector<Keyframe>& keys = keyframes_;
      // Needs at least one keyframe.
      if (seconds <= keys.front().timeSeconds) return keys.front().position;
      if (seconds >= keys.back().timeSeconds) return keys.back().position;
      // Finds the first keyframe later than the requested time. The two returns above ensure that
      // it exists and has a predecessor.
      const auto next =
          std::upper_bound(keys.begin(), keys.end(), seconds,
                           [](double t, const Keyframe& key) { return t < key.timeSeconds; });
      const Keyframe& b = *next;
      const Keyframe& a = *(next - 1);
      // Between keys at 2 s and 6 s, a time of 3 s gives 0.25. The divisor is positive, because b
      // is later than the requested time and a is not.
      const double f = (seconds - a.timeSeconds) / (b.timeSeconds - a.timeSeconds);
      return {a.position.x + f * (b.position.x - a.position.x),
              a.position.y + f * (b.position.y - a.position.y),
              a.position.z + f * (b.position.z - a.position.z)};
    }
  }
  return fixed_;
}

}  // namespace veltrix::render
