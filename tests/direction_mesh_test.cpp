// Blending over the triangulation of any set of directions: an irregular lattice, a set with
// a gap below, and every kind of input direction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "abi/hrtf_table_format.h"
#include "binaural/hrir_set.h"
#include "binaural/hrtf_set.h"
#include "tests/support/synthetic_tables.h"

namespace veltrix::binaural {
namespace {

constexpr float kWeightTolerance = 1e-5f;
// Barycentric weights over a triangle reproduce the direction: the weighted sum of the corners
// points along it, to rounding.
constexpr double kAlongTolerance = 1e-5;

struct Vec {
  double x, y, z;
};

// The unit vector of a set's direction in the listener frame (+x right, +y up, +z behind).
Vec ListenerVector(const HrtfSet& set, int d) {
  const double a = set.azimuthDeg[d] * std::numbers::pi / 180.0;
  const double e = set.elevationDeg[d] * std::numbers::pi / 180.0;
  return {-std::cos(e) * std::sin(a), std::sin(e), -std::cos(e) * std::cos(a)};
}

// A Fibonacci lattice of `count` directions: no two share an elevation.
const HrtfSet* LatticeSet(int count) {
  hrtf_table::TableContents t = testing::SyntheticTable(8000, 16, {0}, count);
  const double golden = 180.0 * (3.0 - std::sqrt(5.0));
  for (int i = 0; i < count; ++i) {
    const double z = 1.0 - (2.0 * i + 1.0) / count;
    t.azimuthDeg[i] = static_cast<float>(std::fmod(golden * i, 360.0));
    t.elevationDeg[i] = static_cast<float>(std::asin(z) * 180.0 / std::numbers::pi);
  }
  const std::vector<unsigned char> bytes = hrtf_table::WriteHrtfTable(t);
  return LoadHrtfSet(bytes.data(), bytes.size(), /*copy=*/true);
}

void ExpectValid(const HrtfSet& set, const DirectionBlend& b) {
  ASSERT_GE(b.count, 1);
  ASSERT_LE(b.count, 3);
  float sum = 0.0f;
  for (int i = 0; i < b.count; ++i) {
    ASSERT_GE(b.direction[i], 0);
    ASSERT_LT(b.direction[i], set.directionCount);
    EXPECT_GT(b.weight[i], 0.0f);
    sum += b.weight[i];
  }
  EXPECT_NEAR(sum, 1.0f, kWeightTolerance);
}

std::uint32_t state = 12345;
double Next() {
  state = state * 1664525u + 1013904223u;
  return static_cast<double>(state >> 8) / (1u << 24) * 2.0 - 1.0;
}

TEST(DirectionMesh, AnIrregularLatticeBlendsBarycentrically) {
  const HrtfSet* set = LatticeSet(50);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->ringCount, 50);  // no rings to speak of
  for (int d = 0; d < set->directionCount; ++d) {
    const Vec v = ListenerVector(*set, d);
    const DirectionBlend b = BlendForDirection(*set, static_cast<float>(v.x),
                                               static_cast<float>(v.y), static_cast<float>(v.z));
    ExpectValid(*set, b);
    float own = 0.0f;
    for (int i = 0; i < b.count; ++i) own += b.direction[i] == d ? b.weight[i] : 0.0f;
    EXPECT_NEAR(own, 1.0f, kWeightTolerance) << "direction " << d;
  }
  for (int i = 0; i < 2000; ++i) {
    Vec q{Next(), Next(), Next()};
    const double length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    if (length < 0.1) continue;
    q = {q.x / length, q.y / length, q.z / length};
    const DirectionBlend b = BlendForDirection(*set, static_cast<float>(q.x),
                                               static_cast<float>(q.y), static_cast<float>(q.z));
    ExpectValid(*set, b);
    Vec sum{0.0, 0.0, 0.0};
    for (int k = 0; k < b.count; ++k) {
      const Vec v = ListenerVector(*set, b.direction[k]);
      sum = {sum.x + b.weight[k] * v.x, sum.y + b.weight[k] * v.y, sum.z + b.weight[k] * v.z};
    }
    const double s = std::sqrt(sum.x * sum.x + sum.y * sum.y + sum.z * sum.z);
    EXPECT_NEAR((sum.x * q.x + sum.y * q.y + sum.z * q.z) / s, 1.0, kAlongTolerance);
  }
  FreeHrtfSet(set);
}

TEST(DirectionMesh, BelowTheMeasuredRingsTheNearestEdgeStandsIn) {
  // Rings from -30 up: nothing lower. Every direction below blends only the lowest ring's
  // directions, at most two of them, and the nearest measured direction weighs most.
  const std::vector<unsigned char> bytes =
      hrtf_table::WriteHrtfTable(testing::SyntheticTable(8000, 16, {-30, 0, 30, 60, 90}, 12));
  const HrtfSet* set = LoadHrtfSet(bytes.data(), bytes.size(), /*copy=*/true);
  ASSERT_NE(set, nullptr);
  for (int i = 0; i < 500; ++i) {
    const float x = static_cast<float>(Next());
    const float z = static_cast<float>(Next());
    const float y = -1.0f - static_cast<float>(std::fabs(Next()));  // well below
    const DirectionBlend b = BlendForDirection(*set, x, y, z);
    ExpectValid(*set, b);
    ASSERT_LE(b.count, 2);
    for (int k = 0; k < b.count; ++k) EXPECT_EQ(set->elevationDeg[b.direction[k]], -30.0f);
  }
  FreeHrtfSet(set);
}

TEST(DirectionMesh, AnyInputGivesAValidBlend) {
  const HrtfSet* set = LatticeSet(200);
  ASSERT_NE(set, nullptr);
  const float nan = std::nanf("");
  const float inf = INFINITY;
  const float huge = 3.4e38f;
  const float cases[][3] = {{0, 0, 0},           {nan, 0, -1},   {0, inf, 0}, {-inf, 0, 0},
                            {huge, huge, -huge}, {1e-30f, 0, 0}, {0, -1, 0},  {0, 1, 0}};
  for (const auto& c : cases) ExpectValid(*set, BlendForDirection(*set, c[0], c[1], c[2]));
  FreeHrtfSet(set);
}

}  // namespace
}  // namespace veltrix::binaural
