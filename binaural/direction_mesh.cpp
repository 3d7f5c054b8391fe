#include "binaural/direction_mesh.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <numbers>

namespace veltrix::binaural {
namespace {

constexpr double kRadiansPerDegree = std::numbers::pi / 180.0;
constexpr int kCellsPerSide = 16;  // cube-map cells per face side, 1536 in all
constexpr int kCellCount = 6 * kCellsPerSide * kCellsPerSide;
// Directions on the measurement's rings are often exactly cocircular in fours; the hull is
// built from points moved this far along the sphere (radians), which puts them in general
// position without changing which triangles are reasonable.
constexpr double kJitterRadians = 1e-7;
constexpr double kInsideTolerance = 1e-7;  // of a blend weight, before normalising
constexpr int kMaxWalkSteps = 64;
// Every face of the hull must stand at least this far from the listener (its plane's distance
// from the centre of the unit sphere): the directions surround the listener.
constexpr double kMinFaceDistance = 1e-3;

struct Vec {
  double x, y, z;
};
Vec Sub(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec Cross(Vec a, Vec b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double Dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec Normalised(Vec a) {
  const double length = std::sqrt(Dot(a, a));
  return {a.x / length, a.y / length, a.z / length};
}

int CellOf(double x, double y, double z) {
  const double ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
  int face;
  double u, v, major;
  if (ax >= ay && ax >= az) {
    face = x >= 0.0 ? 0 : 1;
    major = ax;
    u = y;
    v = z;
  } else if (ay >= az) {
    face = y >= 0.0 ? 2 : 3;
    major = ay;
    u = x;
    v = z;
  } else {
    face = z >= 0.0 ? 4 : 5;
    major = az;
    u = x;
    v = y;
  }
  if (!(major > 0.0)) return 0;
  auto index = [](double t) {
    const int i = static_cast<int>((t + 1.0) * 0.5 * kCellsPerSide);
    return std::clamp(i, 0, kCellsPerSide - 1);
  };
  return (face * kCellsPerSide + index(u / major)) * kCellsPerSide + index(v / major);
}

Vec CellCentre(int cell) {
  const int iv = cell % kCellsPerSide;
  const int iu = (cell / kCellsPerSide) % kCellsPerSide;
  const int face = cell / (kCellsPerSide * kCellsPerSide);
  const double u = (iu + 0.5) / kCellsPerSide * 2.0 - 1.0;
  const double v = (iv + 0.5) / kCellsPerSide * 2.0 - 1.0;
  const double s = face % 2 == 0 ? 1.0 : -1.0;
  switch (face / 2) {
    case 0:
      return Normalised({s, u, v});
    case 1:
      return Normalised({u, s, v});
    default:
      return Normalised({u, v, s});
  }
}

// Weights of `q` in triangle t (unnormalised); all >= -kInsideTolerance when q is inside.
void EdgeWeights(const DirectionMesh::Triangle& t, double x, double y, double z, double w[3]) {
  for (int i = 0; i < 3; ++i) {
    const float* n = t.edgeNormal[i];
    w[i] = n[0] * x + n[1] * y + n[2] * z;  // zero on edge i, the one opposite vertex i + 2
  }
}

// The triangle around (x, y, z), walking from `start`; -1 if the walk does not settle.
int Locate(const DirectionMesh& mesh, int start, double x, double y, double z) {
  int t = start;
  for (int step = 0; step < kMaxWalkSteps; ++step) {
    double w[3];
    EdgeWeights(mesh.triangles[t], x, y, z, w);
    int worst = 0;
    for (int i = 1; i < 3; ++i) {
      if (w[i] < w[worst]) worst = i;
    }
    if (w[worst] >= -kInsideTolerance) return t;
    t = mesh.triangles[t].neighbour[worst];
  }
  // Not settled (only near-degenerate triangles do this): every triangle in turn.
  const int count = static_cast<int>(mesh.triangles.size());
  for (int i = 0; i < count; ++i) {
    double w[3];
    EdgeWeights(mesh.triangles[i], x, y, z, w);
    if (w[0] >= -kInsideTolerance && w[1] >= -kInsideTolerance && w[2] >= -kInsideTolerance) {
      return i;
    }
  }
  return -1;
}

void Add(DirectionBlend& blend, int direction, double weight) {
  if (!(weight > 0.0)) return;
  blend.direction[blend.count] = direction;
  blend.weight[blend.count] = static_cast<float>(weight);
  ++blend.count;
}

// Directed edges (u, v) -> a face: open addressing in one block, so that building a mesh makes
// a handful of allocations rather than one per edge (a game that reloads the plug-in must not
// fragment its heap).
class EdgeTable {
 public:
  explicit EdgeTable(std::size_t edges) {
    std::size_t size = 16;
    while (size < 2 * edges) size *= 2;
    slots_.assign(size, Slot{kEmpty, 0});
  }
  void Set(int u, int v, int face) {
    const std::uint64_t key = Key(u, v);
    std::size_t i = Hash(key);
    std::size_t reuse = slots_.size();
    while (slots_[i].key != kEmpty) {
      if (slots_[i].key == key) {
        slots_[i].face = face;
        return;
      }
      if (slots_[i].key == kErased && reuse == slots_.size()) reuse = i;
      i = (i + 1) & (slots_.size() - 1);
    }
    slots_[reuse != slots_.size() ? reuse : i] = {key, face};
  }
  int Find(int u, int v) const {  // -1 when absent
    const std::uint64_t key = Key(u, v);
    for (std::size_t i = Hash(key); slots_[i].key != kEmpty; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].key == key) return slots_[i].face;
    }
    return -1;
  }
  void Erase(int u, int v) {
    const std::uint64_t key = Key(u, v);
    for (std::size_t i = Hash(key); slots_[i].key != kEmpty; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].key == key) {
        slots_[i].key = kErased;
        return;
      }
    }
  }
  void Clear() { std::fill(slots_.begin(), slots_.end(), Slot{kEmpty, 0}); }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static constexpr std::uint64_t kErased = kEmpty - 1;
  struct Slot {
    std::uint64_t key;
    int face;
  };
  static std::uint64_t Key(int u, int v) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(u)) << 32) |
           static_cast<std::uint32_t>(v);
  }
  std::size_t Hash(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ull) >> 20) & (slots_.size() - 1);
  }
  std::vector<Slot> slots_;
};

// The convex hull of the points; faces counter-clockwise seen from outside. Empty when the
// points are too few or flat.
std::vector<std::array<int, 3>> Hull(const std::vector<Vec>& p) {
  struct Face {
    int v[3];
    Vec normal;  // (b - a) x (c - a)
    double offset;
    bool alive;
  };
  const int n = static_cast<int>(p.size());
  if (n < 4) return {};
  // Live faces number 2n - 4 at most; dead ones are dropped before they pass 4n + 64.
  const std::size_t maxFaces =
      4 * static_cast<std::size_t>(n) + 64 + 2 * static_cast<std::size_t>(n);
  std::vector<Face> faces;
  faces.reserve(maxFaces);
  EdgeTable edgeFace(3 * maxFaces);  // directed edge (u, v) -> its face
  auto addFace = [&](int a, int b, int c) {
    const Vec normal = Cross(Sub(p[b], p[a]), Sub(p[c], p[a]));
    faces.push_back({{a, b, c}, normal, Dot(normal, p[a]), true});
    const int f = static_cast<int>(faces.size()) - 1;
    edgeFace.Set(a, b, f);
    edgeFace.Set(b, c, f);
    edgeFace.Set(c, a, f);
  };
  // A first tetrahedron from well-spread points.
  int i1 = 1;
  for (int i = 1; i < n; ++i) {
    if (Dot(Sub(p[i], p[0]), Sub(p[i], p[0])) > Dot(Sub(p[i1], p[0]), Sub(p[i1], p[0]))) i1 = i;
  }
  int i2 = -1;
  double best = 0.0;
  for (int i = 0; i < n; ++i) {
    const Vec c = Cross(Sub(p[i1], p[0]), Sub(p[i], p[0]));
    if (Dot(c, c) > best) best = Dot(c, c), i2 = i;
  }
  if (i2 < 0) return {};
  const Vec base = Cross(Sub(p[i1], p[0]), Sub(p[i2], p[0]));
  int i3 = -1;
  best = 0.0;
  for (int i = 0; i < n; ++i) {
    const double d = std::fabs(Dot(base, Sub(p[i], p[0])));
    if (d > best) best = d, i3 = i;
  }
  if (i3 < 0 || best < 1e-12) return {};
  if (Dot(base, Sub(p[i3], p[0])) > 0.0) std::swap(i1, i2);  // i3 below the face 0, i1, i2
  addFace(0, i1, i2);
  addFace(0, i3, i1);
  addFace(i1, i3, i2);
  addFace(i2, i3, 0);

  std::vector<int> visible;
  std::vector<std::pair<int, int>> horizon;
  std::vector<Face> kept;
  visible.reserve(maxFaces);
  horizon.reserve(maxFaces);
  kept.reserve(maxFaces);
  for (int q = 0; q < n; ++q) {
    if (q == 0 || q == i1 || q == i2 || q == i3) continue;
    visible.clear();
    for (int f = 0; f < static_cast<int>(faces.size()); ++f) {
      if (faces[f].alive && Dot(faces[f].normal, p[q]) > faces[f].offset) visible.push_back(f);
    }
    if (visible.empty()) continue;  // inside: not on the hull
    for (int f : visible) faces[f].alive = false;
    horizon.clear();
    for (int f : visible) {
      for (int e = 0; e < 3; ++e) {
        const int u = faces[f].v[e];
        const int v = faces[f].v[(e + 1) % 3];
        const int across = edgeFace.Find(v, u);
        if (across >= 0 && faces[across].alive) horizon.emplace_back(u, v);
      }
    }
    for (int f : visible) {
      for (int e = 0; e < 3; ++e) edgeFace.Erase(faces[f].v[e], faces[f].v[(e + 1) % 3]);
    }
    for (const auto& [u, v] : horizon) addFace(u, v, q);
    // Keep the scan short: drop dead faces now and then.
    if (faces.size() > 4 * static_cast<std::size_t>(n) + 64) {
      kept.clear();
      for (const Face& f : faces) {
        if (f.alive) kept.push_back(f);
      }
      faces.swap(kept);
      edgeFace.Clear();
      for (int f = 0; f < static_cast<int>(faces.size()); ++f) {
        for (int e = 0; e < 3; ++e) edgeFace.Set(faces[f].v[e], faces[f].v[(e + 1) % 3], f);
      }
    }
  }
  std::vector<std::array<int, 3>> result;
  result.reserve(faces.size());
  for (const Face& f : faces) {
    if (f.alive) result.push_back({f.v[0], f.v[1], f.v[2]});
  }
  return result;
}

DirectionMesh* Build(const float* azimuthDeg, const float* elevationDeg, int count) {
  auto mesh = std::make_unique<DirectionMesh>();
  std::vector<Vec> unit(count);
  std::vector<Vec> moved(count);
  mesh->unit.reserve(3 * static_cast<std::size_t>(count));
  std::uint32_t state = 0x9e3779b9u;
  auto jitter = [&] {
    state = state * 1664525u + 1013904223u;
    return (static_cast<double>(state >> 8) / (1u << 24) - 0.5) * 2.0 * kJitterRadians;
  };
  for (int i = 0; i < count; ++i) {
    const double a = azimuthDeg[i] * kRadiansPerDegree;
    const double e = elevationDeg[i] * kRadiansPerDegree;
    unit[i] = {std::cos(e) * std::cos(a), std::cos(e) * std::sin(a), std::sin(e)};
    moved[i] = Normalised({unit[i].x + jitter(), unit[i].y + jitter(), unit[i].z + jitter()});
    mesh->unit.insert(mesh->unit.end(),
                      {static_cast<float>(unit[i].x), static_cast<float>(unit[i].y),
                       static_cast<float>(unit[i].z)});
  }
  const std::vector<std::array<int, 3>> faces = Hull(moved);
  if (faces.empty()) return nullptr;

  EdgeTable edgeFace(3 * faces.size());
  mesh->triangles.reserve(faces.size());
  const double maxCircumradiusCos = std::cos(kMaxCoveredCircumradiusDeg * kRadiansPerDegree);
  for (int f = 0; f < static_cast<int>(faces.size()); ++f) {
    DirectionMesh::Triangle t{};
    const Vec& a = unit[faces[f][0]];
    const Vec& b = unit[faces[f][1]];
    const Vec& c = unit[faces[f][2]];
    const Vec normal = Cross(Sub(b, a), Sub(c, a));
    const double length = std::sqrt(Dot(normal, normal));
    // The face's distance from the centre is the cosine of its circumcircle's angular radius.
    const double distance = length > 0.0 ? Dot(normal, a) / length : 0.0;
    const double movedDistance = Dot(Normalised(Cross(Sub(moved[faces[f][1]], moved[faces[f][0]]),
                                                      Sub(moved[faces[f][2]], moved[faces[f][0]]))),
                                     moved[faces[f][0]]);
    if (!(movedDistance > kMinFaceDistance)) return nullptr;  // not surrounding the listener
    t.covered = distance >= maxCircumradiusCos;
    for (int i = 0; i < 3; ++i) {
      t.vertex[i] = faces[f][i];
      const Vec n = Cross(unit[faces[f][i]], unit[faces[f][(i + 1) % 3]]);
      t.edgeNormal[i][0] = static_cast<float>(n.x);
      t.edgeNormal[i][1] = static_cast<float>(n.y);
      t.edgeNormal[i][2] = static_cast<float>(n.z);
      edgeFace.Set(faces[f][i], faces[f][(i + 1) % 3], f);
    }
    mesh->triangles.push_back(t);
  }
  for (DirectionMesh::Triangle& t : mesh->triangles) {
    for (int i = 0; i < 3; ++i) {
      const int across = edgeFace.Find(t.vertex[(i + 1) % 3], t.vertex[i]);
      if (across < 0) return nullptr;  // not a closed surface
      t.neighbour[i] = across;
    }
  }
  for (const DirectionMesh::Triangle& t : mesh->triangles) {
    if (!t.covered) continue;
    for (int i = 0; i < 3; ++i) {
      if (mesh->triangles[t.neighbour[i]].covered) continue;
      const int a = t.vertex[i];
      const int b = t.vertex[(i + 1) % 3];
      const Vec n = Normalised(Cross(unit[a], unit[b]));
      mesh->boundary.push_back(
          {a, b, {static_cast<float>(n.x), static_cast<float>(n.y), static_cast<float>(n.z)}});
    }
  }
  mesh->cellStart.assign(kCellCount, 0);
  int previous = 0;
  for (int cell = 0; cell < kCellCount; ++cell) {
    const Vec centre = CellCentre(cell);
    const int found = Locate(*mesh, previous, centre.x, centre.y, centre.z);
    if (found >= 0) previous = found;
    mesh->cellStart[cell] = previous;
  }
  return mesh.release();
}

// Along the nearest covered edge (or at the nearest measured direction when there is none).
DirectionBlend NearestCovered(const DirectionMesh& mesh, double x, double y, double z) {
  DirectionBlend blend{};
  double bestCos = -2.0;
  int bestA = -1, bestB = -1;
  double weightB = 0.0;
  auto vertexCos = [&](int v) {
    const float* u = &mesh.unit[3 * static_cast<std::size_t>(v)];
    return u[0] * x + u[1] * y + u[2] * z;
  };
  for (const DirectionMesh::BoundaryEdge& e : mesh.boundary) {
    const float* a = &mesh.unit[3 * static_cast<std::size_t>(e.a)];
    const float* b = &mesh.unit[3 * static_cast<std::size_t>(e.b)];
    // The direction projected onto the edge's great circle.
    const double along = e.normal[0] * x + e.normal[1] * y + e.normal[2] * z;
    Vec p{x - along * e.normal[0], y - along * e.normal[1], z - along * e.normal[2]};
    const double length = std::sqrt(Dot(p, p));
    const Vec va{a[0], a[1], a[2]};
    const Vec vb{b[0], b[1], b[2]};
    const Vec nv{e.normal[0], e.normal[1], e.normal[2]};
    if (length > 0.0) {
      p = {p.x / length, p.y / length, p.z / length};
      const double fromA = Dot(Cross(va, p), nv);  // sine of the angle from a to p
      const double toB = Dot(Cross(p, vb), nv);    // sine of the angle from p to b
      if (fromA >= 0.0 && toB >= 0.0 && fromA + toB > 0.0) {
        const double c = Dot(p, {x, y, z});
        if (c > bestCos) bestCos = c, bestA = e.a, bestB = e.b, weightB = fromA / (fromA + toB);
        continue;
      }
    }
    for (const int v : {e.a, e.b}) {
      const double c = vertexCos(v);
      if (c > bestCos) bestCos = c, bestA = v, bestB = v, weightB = 0.0;
    }
  }
  if (bestA < 0) {  // no covered triangle at all: the nearest direction
    const int count = static_cast<int>(mesh.unit.size() / 3);
    for (int v = 0; v < count; ++v) {
      const double c = vertexCos(v);
      if (c > bestCos) bestCos = c, bestA = v, bestB = v, weightB = 0.0;
    }
  }
  if (bestA < 0) bestA = bestB = 0;  // only for a direction that is no direction
  if (bestA == bestB) {
    Add(blend, bestA, 1.0);
  } else {
    Add(blend, bestA, 1.0 - weightB);
    Add(blend, bestB, weightB);
  }
  if (blend.count == 0) Add(blend, bestA, 1.0);
  return blend;
}

}  // namespace

DirectionMesh* BuildDirectionMesh(const float* azimuthDeg, const float* elevationDeg,
                                  int count) noexcept {
  try {
    return Build(azimuthDeg, elevationDeg, count);
  } catch (...) {  // out of memory
    return nullptr;
  }
}

void FreeDirectionMesh(const DirectionMesh* mesh) noexcept { delete mesh; }

DirectionBlend BlendOnMesh(const DirectionMesh& mesh, double x, double y, double z) noexcept {
  const int t = Locate(mesh, mesh.cellStart[CellOf(x, y, z)], x, y, z);
  if (t < 0 || !mesh.triangles[t].covered) return NearestCovered(mesh, x, y, z);
  const DirectionMesh::Triangle& triangle = mesh.triangles[t];
  double w[3];
  EdgeWeights(triangle, x, y, z, w);
  // Edge i's weight belongs to the vertex opposite it.
  double weight[3] = {std::max(w[1], 0.0), std::max(w[2], 0.0), std::max(w[0], 0.0)};
  const double sum = weight[0] + weight[1] + weight[2];
  DirectionBlend blend{};
  if (!(sum > 0.0)) {
    Add(blend, triangle.vertex[0], 1.0);
    return blend;
  }
  for (int i = 0; i < 3; ++i) Add(blend, triangle.vertex[i], weight[i] / sum);
  return blend;
}

}  // namespace veltrix::binaural
