#include "binaural/hrir_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

#include "abi/hrtf_table_format.h"
#include "binaural/embedded_hrir_table.h"
#include "binaural/hrtf_set.h"
#include "tests/support/measured_hrirs.h"

namespace veltrix::binaural {
namespace {

namespace table = hrir_table;
using Complex = std::complex<double>;

// Tolerances of the embedded responses against the measured set at 44.1 kHz.
constexpr double kTruncationDistanceDb = 0.5;  // log-spectral distance, 200 Hz to 16 kHz
constexpr double kModelItdSeconds = 20e-6;     // interaural time difference
constexpr double kModelIldDb = 0.1;            // interaural level difference
// Tolerances of a resampled set against the 44.1 kHz one, in the band both rates carry: level
// at every frequency checked, phase delay at every frequency checked, ITD. Below about 20 kHz
// the earliest onset leaves less lead than the resampling kernel rings ahead, so the low rates
// are a little less exact. The broadband level of each ear (the band's energy) holds at every
// rate within kBroadbandLevelDb.
constexpr double kBroadbandLevelDb = 0.1;
struct ResamplingTolerance {
  std::uint32_t rateHz;
  double levelDb;
  double delaySeconds;
  double itdSeconds;
};
constexpr ResamplingTolerance kResampling[] = {
    {8000, 0.5, 15e-6, 20e-6}, {22050, 0.05, 1e-6, 2e-6},  {48000, 0.05, 1e-6, 2e-6},
    {96000, 0.05, 1e-6, 2e-6}, {192000, 0.05, 1e-6, 2e-6},
};
constexpr double kExactWeight = 1e-5;  // a measured direction's own weight is 1 within this

constexpr double kLowHz = 200.0;
constexpr double kHighHz = 16000.0;
constexpr double kStepHz = 25.0;

const HrtfSet& Table() { return *EmbeddedHrtfSet(); }

int FindDirection(double azimuthDeg, double elevationDeg) {
  for (int i = 0; i < table::kDirectionCount; ++i) {
    if (std::abs(Table().azimuthDeg[i] - azimuthDeg) < 0.01 &&
        std::abs(Table().elevationDeg[i] - elevationDeg) < 0.01) {
      return i;
    }
  }
  ADD_FAILURE() << "no measured direction at " << azimuthDeg << ", " << elevationDeg;
  return 0;
}

// The transfer function at `hz` of `taps` taps at `rateHz` played `delayFrames` late.
Complex Transfer(const float* taps, int count, double delayFrames, double rateHz, double hz) {
  const double w = -2.0 * std::numbers::pi * hz / rateHz;
  const Complex step = std::polar(1.0, w);
  Complex rotor = std::polar(1.0, w * delayFrames);
  Complex sum = 0.0;
  for (int n = 0; n < count; ++n) {
    sum += static_cast<double>(taps[n]) * rotor;
    rotor *= step;
  }
  return sum;
}

// Both ears of one direction, as transfer functions on a frequency grid.
struct EarPair {
  std::vector<double> hz;
  std::vector<Complex> ear[2];
};

EarPair Measured(int direction, double highHz = kHighHz) {
  EarPair pair;
  for (double hz = kLowHz; hz <= highHz; hz += kStepHz) pair.hz.push_back(hz);
  for (int e = 0; e < 2; ++e) {
    for (double hz : pair.hz) {
      pair.ear[e].push_back(Transfer(testing::MeasuredHrir(direction, e), table::kMeasuredTapCount,
                                     0.0, table::kSampleRateHz, hz));
    }
  }
  return pair;
}

// The rendering a set makes of a direction: its responses behind their full delays.
EarPair Rendered(const HrirRateSet& set, int direction, double highHz = kHighHz) {
  EarPair pair;
  for (double hz = kLowHz; hz <= highHz; hz += kStepHz) pair.hz.push_back(hz);
  for (int e = 0; e < 2; ++e) {
    const int index = direction * 2 + e;
    for (double hz : pair.hz) {
      pair.ear[e].push_back(Transfer(set.responses + static_cast<size_t>(index) * set.tapCount,
                                     set.tapCount, set.onsetDelayFrames[index], set.sampleRateHz,
                                     hz));
    }
  }
  return pair;
}

double SpectralDistanceDb(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  double sum = 0.0;
  for (size_t k = 0; k < a.size(); ++k) {
    const double db = 20.0 * std::log10(std::abs(a[k]) / std::abs(b[k]));
    sum += db * db;
  }
  return std::sqrt(sum / a.size());
}

double LevelDb(const std::vector<Complex>& a) {
  double sum = 0.0;
  for (const Complex& v : a) sum += std::norm(v);
  return 10.0 * std::log10(sum);
}

double IldDb(const EarPair& p) { return LevelDb(p.ear[0]) - LevelDb(p.ear[1]); }

// Interaural time difference, right ear's delay minus the left's: the peak of the interaural
// cross-correlation over the grid's band, searched at 1 us steps within 1 ms.
double ItdSeconds(const EarPair& p) {
  std::vector<Complex> cross(p.hz.size());
  for (size_t k = 0; k < p.hz.size(); ++k) cross[k] = p.ear[0][k] * std::conj(p.ear[1][k]);
  double best = 0.0;
  double bestValue = -std::numeric_limits<double>::infinity();
  for (int us = -1000; us <= 1000; ++us) {
    const double lag = us * 1e-6;
    double value = 0.0;
    for (size_t k = 0; k < p.hz.size(); ++k) {
      value += (cross[k] * std::polar(1.0, -2.0 * std::numbers::pi * p.hz[k] * lag)).real();
    }
    if (value > bestValue) {
      bestValue = value;
      best = lag;
    }
  }
  return best;
}

TEST(EmbeddedHrirTable, HasTheLayoutAndRingsOfTheMeasuredSet) {
  ASSERT_EQ(hrtf_table::ValidateHrtfTable(EmbeddedHrtfTableBytes(), EmbeddedHrtfTableSize()),
            nullptr);
  EXPECT_EQ(EmbeddedHrtfTableSize(), hrtf_table::LayoutFor(710, table::kTapCount).fileBytes);
  const HrtfSet& h = Table();
  EXPECT_EQ(h.sampleRateHz, 44100u);
  EXPECT_EQ(h.directionCount, 710);
  EXPECT_EQ(h.ringCount, 14);
  EXPECT_EQ(h.tapCount, table::kTapCount);
  EXPECT_EQ(ActiveHrtfSet(), EmbeddedHrtfSet());  // no set chosen in the tests' environment

  const int counts[table::kRingCount] = {56, 60, 72, 72, 72, 72, 72, 60, 56, 45, 36, 24, 12, 1};
  int next = 0;
  for (int r = 0; r < table::kRingCount; ++r) {
    const HrtfRing& ring = Table().rings[r];
    EXPECT_EQ(ring.elevationDeg, -40.0f + 10.0f * r);
    EXPECT_EQ(ring.directionCount, counts[r]);
    EXPECT_EQ(ring.firstDirection, next);
    for (int i = next; i < next + ring.directionCount; ++i) {
      EXPECT_EQ(Table().elevationDeg[i], ring.elevationDeg);
      EXPECT_GE(Table().azimuthDeg[i], 0.0f);
      EXPECT_LT(Table().azimuthDeg[i], 360.0f);
      if (i > next) {
        EXPECT_GT(Table().azimuthDeg[i], Table().azimuthDeg[i - 1]);
      }
    }
    next += ring.directionCount;
  }
  EXPECT_EQ(next, table::kDirectionCount);
}

TEST(EmbeddedHrirTable, LeftOfTheListenerIsLouderAndEarlierInTheLeftEar) {
  // The set's azimuth 90 is the listener's left, our -x; receiver 0 is the left ear.
  const HrirRateSet& set = *AcquireHrirRateSet(44100);
  const struct {
    double azimuthDeg;
    float x;
    int nearEar;
  } cases[] = {{90.0, -1.0f, 0}, {270.0, 1.0f, 1}};
  for (const auto& c : cases) {
    const int d = FindDirection(c.azimuthDeg, 0.0);
    const DirectionVector v = MeasuredDirectionVector(d);
    EXPECT_NEAR(v.x, c.x, 1e-6f);
    EXPECT_NEAR(v.y, 0.0f, 1e-6f);
    EXPECT_NEAR(v.z, 0.0f, 1e-6f);
    const EarPair p = Rendered(set, d);
    const int far = 1 - c.nearEar;
    EXPECT_GT(LevelDb(p.ear[c.nearEar]), LevelDb(p.ear[far]) + 10.0);
    EXPECT_LT(set.onsetDelayFrames[d * 2 + c.nearEar] + 20.0f, set.onsetDelayFrames[d * 2 + far]);
    // The same ear as in the measured set.
    EXPECT_NEAR(LevelDb(p.ear[c.nearEar]), LevelDb(Measured(d).ear[c.nearEar]), kModelIldDb);
  }
  const DirectionVector front = MeasuredDirectionVector(FindDirection(0.0, 0.0));
  EXPECT_NEAR(front.z, -1.0f, 1e-6f);
  const DirectionVector up = MeasuredDirectionVector(FindDirection(0.0, 90.0));
  EXPECT_NEAR(up.y, 1.0f, 1e-6f);
}

TEST(EmbeddedHrirTable, OnsetDelaysLieWhereTheMeasuredOnsetsAre) {
  // The measured responses start 28 to 58 taps in; the delays align the minimum-phase
  // responses with the bulk of each measured response, a few taps after its first arrival.
  for (int i = 0; i < table::kResponseCount; ++i) {
    EXPECT_GE(Table().onsetDelayFrames[i], 28.0f) << i;
    EXPECT_LE(Table().onsetDelayFrames[i], 70.0f) << i;
  }
  EXPECT_EQ(Table().onsetDelayFrames[0], Table().onsetDelayFrames[1]);  // front: symmetric
}

// At measured directions the minimum-phase responses behind their delays render what the
// measured pair renders: spectrum per ear, ITD and ILD.
TEST(EmbeddedHrirTable, MatchesTheMeasuredPairAtMeasuredDirections) {
  const HrirRateSet& set = *AcquireHrirRateSet(44100);
  const double directions[][2] = {{0, 0},    {90, 0},        {270, 0},   {180, 0},  {30, 0},
                                  {300, 20}, {64.2857, -40}, {258, -30}, {144, 50}, {0, 90}};
  for (const auto& [azimuth, elevation] : directions) {
    SCOPED_TRACE(::testing::Message() << "azimuth " << azimuth << " elevation " << elevation);
    const int d = FindDirection(azimuth, elevation);
    const EarPair measured = Measured(d);
    const EarPair rendered = Rendered(set, d);
    for (int e = 0; e < 2; ++e) {
      EXPECT_LE(SpectralDistanceDb(rendered.ear[e], measured.ear[e]), kTruncationDistanceDb);
    }
    EXPECT_NEAR(IldDb(rendered), IldDb(measured), kModelIldDb);
    EXPECT_NEAR(ItdSeconds(rendered), ItdSeconds(measured), kModelItdSeconds);
  }
}

TEST(HrirRateSet, ResamplingKeepsLevelAndDelays) {
  const HrirRateSet& base = *AcquireHrirRateSet(44100);
  const int directions[] = {FindDirection(0, 0),         FindDirection(90, 0),
                            FindDirection(64.2857, -40), FindDirection(300, 20),
                            FindDirection(135, 0),       FindDirection(100, -20)};
  for (const auto& [rate, levelDb, delaySeconds, itdSeconds] : kResampling) {
    SCOPED_TRACE(::testing::Message() << rate << " Hz");
    const HrirRateSet* set = AcquireHrirRateSet(rate);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->sampleRateHz, rate);
    EXPECT_EQ(set->directionCount, table::kDirectionCount);
    EXPECT_EQ(set->tapCount % kHrirTapCountMultiple, 0);
    EXPECT_GE(set->tapCount, std::ceil(table::kTapCount * rate / 44100.0));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(set->responses) % 64, 0u);
    const size_t taps = static_cast<size_t>(set->tapCount) * table::kResponseCount;
    EXPECT_TRUE(std::all_of(set->responses, set->responses + taps,
                            [](float v) { return std::isfinite(v); }));
    for (int i = 0; i < table::kResponseCount; ++i) ASSERT_GE(set->onsetDelayFrames[i], 0.0f);

    // The band both rates carry, clear of the resampling filter's transition.
    const double highHz = std::min(kHighHz, 0.4 * rate);
    for (int d : directions) {
      const EarPair expected = Rendered(base, d, highHz);
      const EarPair actual = Rendered(*set, d, highHz);
      for (int e = 0; e < 2; ++e) {
        for (size_t k = 0; k < expected.hz.size(); ++k) {
          const Complex ratio = actual.ear[e][k] / expected.ear[e][k];
          ASSERT_NEAR(20.0 * std::log10(std::abs(ratio)), 0.0, levelDb)
              << "direction " << d << " ear " << e << " at " << expected.hz[k] << " Hz";
          ASSERT_NEAR(std::arg(ratio) / (2.0 * std::numbers::pi * expected.hz[k]), 0.0,
                      delaySeconds)
              << "direction " << d << " ear " << e << " at " << expected.hz[k] << " Hz";
        }
      }
      for (int e = 0; e < 2; ++e) {
        EXPECT_NEAR(LevelDb(actual.ear[e]), LevelDb(expected.ear[e]), kBroadbandLevelDb);
      }
      EXPECT_NEAR(ItdSeconds(actual), ItdSeconds(expected), itdSeconds);
    }
  }
}

TEST(HrirRateSet, IsPreparedOncePerRateAndOnlyInRange) {
  const HrirRateSet* measured = AcquireHrirRateSet(44100);
  ASSERT_NE(measured, nullptr);
  EXPECT_EQ(measured->tapCount, table::kTapCount);
  EXPECT_EQ(measured->leadFrames, 0);
  EXPECT_EQ(measured->responses, Table().responses);  // no copy at the measured rate

  for (std::uint32_t rate : {kMinSampleRateHz, 48000u, kMaxSampleRateHz}) {
    const HrirRateSet* first = AcquireHrirRateSet(rate);
    ASSERT_NE(first, nullptr) << rate;
    EXPECT_EQ(AcquireHrirRateSet(rate), first) << rate;
  }
  for (std::uint32_t rate : {0u, kMinSampleRateHz - 1, kMaxSampleRateHz + 1, 0xFFFFFFFFu}) {
    EXPECT_EQ(AcquireHrirRateSet(rate), nullptr) << rate;
  }
}

TEST(HrirRateSet, ConcurrentFirstAcquisitionsShareOneSet) {
  constexpr int kThreads = 8;
  constexpr std::uint32_t kRate = 32000;  // acquired by no other test
  std::atomic<int> waiting{kThreads};
  const HrirRateSet* seen[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      seen[t] = AcquireHrirRateSet(kRate);
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (const HrirRateSet* s : seen) EXPECT_EQ(s, seen[0]);
}

float WeightOf(const DirectionBlend& b, int direction) {
  float w = 0.0f;
  for (int i = 0; i < b.count; ++i) {
    if (b.direction[i] == direction) w += b.weight[i];
  }
  return w;
}

void ExpectValid(const DirectionBlend& b) {
  ASSERT_GE(b.count, 1);
  ASSERT_LE(b.count, kMaxBlendDirections);
  float sum = 0.0f;
  for (int i = 0; i < b.count; ++i) {
    EXPECT_GE(b.direction[i], 0);
    EXPECT_LT(b.direction[i], table::kDirectionCount);
    EXPECT_GT(b.weight[i], 0.0f);
    EXPECT_LE(b.weight[i], 1.0f);
    sum += b.weight[i];
  }
  EXPECT_NEAR(sum, 1.0f, 1e-6f);
}

TEST(DirectionBlend, HitsEveryMeasuredDirectionAlone) {
  for (int d = 0; d < table::kDirectionCount; ++d) {
    const DirectionVector v = MeasuredDirectionVector(d);
    for (float scale : {1.0f, 3.5f}) {  // the length does not matter
      const DirectionBlend b = BlendForDirection(v.x * scale, v.y * scale, v.z * scale);
      ExpectValid(b);
      ASSERT_NEAR(WeightOf(b, d), 1.0f, kExactWeight) << "direction " << d;
    }
  }
  EXPECT_EQ(BlendForDirection(-1.0f, 0.0f, 0.0f).direction[0], FindDirection(90, 0));
  EXPECT_EQ(BlendForDirection(1.0f, 0.0f, 0.0f).direction[0], FindDirection(270, 0));
  EXPECT_EQ(BlendForDirection(0.0f, 0.0f, 1.0f).direction[0], FindDirection(180, 0));
}

TEST(DirectionBlend, InterpolatesBetweenNeighbours) {
  const double toRadians = std::numbers::pi / 180.0;
  auto at = [&](double azimuthDeg, double elevationDeg) {
    const double a = azimuthDeg * toRadians;
    const double e = elevationDeg * toRadians;
    return BlendForDirection(static_cast<float>(-std::cos(e) * std::sin(a)),
                             static_cast<float>(std::sin(e)),
                             static_cast<float>(-std::cos(e) * std::cos(a)));
  };
  // On an edge of the triangulation the two directions at its ends share the weight as the
  // angles say; inside a cell of four directions (two triangles) only those four take part;
  // below the lowest ring the nearest point of its edge stands in (azimuth from 25.7 to 32.1
  // degrees: the nearer direction weighs more).
  constexpr float kAny = -1.0f;
  const struct {
    double azimuthDeg, elevationDeg;
    struct {
      double azimuthDeg, elevationDeg;
      float weight;  // kAny: some share of the whole
    } expected[4];
  } cases[] = {
      {2.5, 0, {{0, 0, 0.5f}, {5, 0, 0.5f}}},
      {358.75, 0, {{355, 0, 0.25f}, {0, 0, 0.75f}}},  // across the wrap at the front
      {0, 5, {{0, 0, 0.5f}, {0, 10, 0.5f}}},
      {2.5, 5, {{0, 0, kAny}, {5, 0, kAny}, {0, 10, kAny}, {5, 10, kAny}}},
      {90, 85, {{90, 80, 0.5f}, {0, 90, 0.5f}}},
      {30, -60, {{25.7143, -40, kAny}, {32.1429, -40, kAny}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.azimuthDeg << ", " << c.elevationDeg);
    const DirectionBlend b = at(c.azimuthDeg, c.elevationDeg);
    ExpectValid(b);
    float total = 0.0f;
    for (const auto& e : c.expected) {
      if (e.weight == 0.0f) continue;
      const float weight = WeightOf(b, FindDirection(e.azimuthDeg, e.elevationDeg));
      if (e.weight != kAny) {
        EXPECT_NEAR(weight, e.weight, 1e-3f);
      }
      total += weight;
    }
    EXPECT_NEAR(total, 1.0f, 1e-6f);
  }
  EXPECT_GT(WeightOf(at(30, -60), FindDirection(32.1429, -40)),
            WeightOf(at(30, -60), FindDirection(25.7143, -40)));
}

TEST(DirectionBlend, GivesAValidBlendForAnyInput) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float huge = std::numeric_limits<float>::max();
  const int front = FindDirection(0, 0);
  const struct { float x, y, z; } fronts[] = {{0, 0, 0}, {nan, 0, -1}, {0, inf, 0}, {-inf, 0, 0}};
  for (const auto& c : fronts) {
    const DirectionBlend b = BlendForDirection(c.x, c.y, c.z);
    ExpectValid(b);
    EXPECT_NEAR(WeightOf(b, front), 1.0f, kExactWeight);
  }
  ExpectValid(BlendForDirection(0, -1, 0));  // straight down, onto the lowest ring
  ExpectValid(BlendForDirection(0, 1, 0));   // straight up
  ExpectValid(BlendForDirection(huge, huge, -huge));
  ExpectValid(BlendForDirection(1e-30f, 0, 0));

  // A sweep of directions all round, including every region below the lowest ring.
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
  };
  for (int i = 0; i < 2000; ++i) ExpectValid(BlendForDirection(next(), next(), next()));
}

}  // namespace
}  // namespace veltrix::binaural
