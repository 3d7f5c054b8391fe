// The triangulation of a set's measured directions over the sphere (their convex hull), for
// blending any direction from the three measured directions around it.
#pragma once

#include <vector>

#include "binaural/hrir_set.h"

namespace veltrix::binaural {

// Built once per set at load time; immutable afterwards, any thread may read it.
struct DirectionMesh {
  struct Triangle {
    int vertex[3];     // counter-clockwise seen from outside the sphere
    int neighbour[3];  // across the edge from vertex[i] to vertex[i + 1]
    // vertex[i] x vertex[i + 1]: a direction is on the triangle's side of that edge when its
    // dot product with this is not negative.
    float edgeNormal[3][3];
    bool covered;  // small enough to blend within; larger ones span a gap in the measurement
  };
  // An edge between a covered and an uncovered triangle, from a to b.
  struct BoundaryEdge {
    int a;
    int b;
    float normal[3];  // unit, a x b
  };
  std::vector<float> unit;  // per direction x, y, z in the set's frame: front, left, up
  std::vector<Triangle> triangles;
  std::vector<BoundaryEdge> boundary;
  std::vector<int> cellStart;  // per cube-map cell: a triangle at or near the cell's centre
};

// A triangle spans a gap when its circumscribed circle is wider than this (an angular radius):
// a direction inside it takes the nearest point of the covered triangles instead.
inline constexpr double kMaxCoveredCircumradiusDeg = 45.0;

// The mesh of `count` directions (azimuth counter-clockwise from the front, elevation up, in
// degrees; distinct, and not all on one side of the listener). Null when out of memory or when
// the directions do not surround the listener. Never throws; not for the audio path.
DirectionMesh* BuildDirectionMesh(const float* azimuthDeg, const float* elevationDeg,
                                  int count) noexcept;
void FreeDirectionMesh(const DirectionMesh* mesh) noexcept;

// The blend for a unit direction (front, left, up): barycentric within the triangle around it,
// or along the nearest covered edge when that triangle spans a gap. Real-time safe: no
// allocation, bounded loops.
DirectionBlend BlendOnMesh(const DirectionMesh& mesh, double front, double left,
                           double up) noexcept;

}  // namespace veltrix::binaural
