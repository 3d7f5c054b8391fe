// Where the source is at each moment of the render, in the host's world frame.
#pragma once

#include <string>
#include <vector>

#include "tools/host_frame.h"

namespace veltrix::render {

struct Keyframe {
  double timeSeconds = 0.0;
  Vec3 position;
};

class Trajectory {
 public:
  // Stays at `position`.
  static Trajectory Fixed(const Vec3& position);
  // A circle of `radiusMetres` around the listener at `heightMetres` above their ears,
  // starting straight ahead of them. A positive period turns to the listener's right first
  // (clockwise seen from above), a negative one to the left.
  static Trajectory Orbit(const ListenerPose& listener, double radiusMetres, double secondsPerTurn,
                          double heightMetres);
  // Linear interpolation between keyframes with strictly increasing times; the first position
  // holds before the first keyframe and the last after the last one.
  static Trajectory Path(std::vector<Keyframe> keyframes);

  Vec3 PositionAt(double seconds) const;
  // A short text for titles, such as "orbit 2 m, 4 s per turn".
  const std::string& description() const { return description_; }

 private:
  enum class Kind { kFixed, kOrbit, kPath };
  Kind kind_ = Kind::kFixed;
  Vec3 fixed_;
  ListenerPose listener_;
  double radiusMetres_ = 0.0;
  double secondsPerTurn_ = 1.0;
  double heightMetres_ = 0.0;
  std::vector<Keyframe> keyframes_;
  std::string description_;
};

}  // namespace veltrix::render
