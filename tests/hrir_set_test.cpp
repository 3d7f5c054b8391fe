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
#include "tests/support/low_frequency_itd.h"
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

// The measured pair, diffuse-field equalised as the table is.
EarPair Measured(int direction, double highHz = kHighHz) {
  EarPair pair;
  for (double hz = kLowHz; hz <= highHz; hz += kStepHz) pair.hz.push_back(hz);
  for (int e = 0; e < 2; ++e) {
    for (double hz : pair.hz) {
      pair.ear[e].push_back(Transfer(testing::EqualisedHrir(direction, e),
                                     table::kEqualisedTapCount, 0.0, table::kSampleRateHz, hz));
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

// Spectra of whole responses on an FFT grid: the diffuse field, the directional transfer
// functions and the low-frequency ITD of every direction.
constexpr int kGridSize = 8192;  // 5.4 Hz bins at 44.1 kHz
constexpr double kGridBinHz = static_cast<double>(table::kSampleRateHz) / kGridSize;
// Goals of the equalised set.
constexpr double kDiffuseFlatnessDb = 1.5;  // each band from the bands' mean, 50 Hz to 16 kHz
constexpr double kDiffuseLevelDb = 1.0;     // that mean from the input's level
// What the equalisation must not move: directional transfer functions (each ear over the
// diffuse-field average, log-spectral distance 200 Hz to 16 kHz) and band ILDs, against the
// raw measured set.
constexpr double kDtfMedianDistanceDb = 0.5;
constexpr double kDtfWorstDistanceDb = 2.0;
constexpr double kBandIldDb = 0.5;
// The low-frequency ITD of every direction against the measured pair's, the head's range, and
// the largest step between neighbours on a ring (a glitch like a jump to the other peak of the
// broadband correlation is several hundred microseconds).
constexpr double kLowFrequencyItdSeconds = 40e-6;
constexpr double kHeadRangeSeconds = 720e-6;
constexpr double kItdStepSeconds = 100e-6;

void Fft(std::vector<Complex>& x) {
  const size_t n = x.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (size_t length = 2; length <= n; length <<= 1) {
    const Complex step = std::polar(1.0, -2.0 * std::numbers::pi / static_cast<double>(length));
    for (size_t i = 0; i < n; i += length) {
      Complex w = 1.0;
      for (size_t j = 0; j < length / 2; ++j) {
        const Complex u = x[i + j], v = x[i + j + length / 2] * w;
        x[i + j] = u + v;
        x[i + j + length / 2] = u - v;
        w *= step;
      }
    }
  }
}

// Bins 0 to kGridSize / 2 of `count` taps at 44.1 kHz played `delayFrames` late.
std::vector<Complex> GridSpectrum(const float* taps, int count, double delayFrames = 0.0) {
  std::vector<Complex> x(kGridSize, 0.0);
  for (int n = 0; n < count; ++n) x[n] = taps[n];
  Fft(x);
  x.resize(kGridSize / 2 + 1);
  for (size_t k = 0; k < x.size(); ++k) {
    x[k] *= std::polar(1.0, -2.0 * std::numbers::pi * k * delayFrames / kGridSize);
  }
  return x;
}

// Power spectra of every response of a set, in table order.
struct SetPowers {
  std::vector<std::vector<double>> power;  // per response, per bin
  std::vector<double> diffuse;             // the diffuse-field average, per bin
};

// The solid angle each direction stands for, from the rings: a ring spans half way to its
// neighbours, the lowest one everything below it. Shares of the sphere, summing to 1.
std::vector<double> RingWeights() {
  std::vector<double> weights(table::kDirectionCount);
  const double toRadians = std::numbers::pi / 180.0;
  for (int r = 0; r < table::kRingCount; ++r) {
    const HrtfRing& ring = Table().rings[r];
    const double below =
        r == 0 ? -90.0 : 0.5 * (ring.elevationDeg + Table().rings[r - 1].elevationDeg);
    const double above = r + 1 == table::kRingCount
                             ? 90.0
                             : 0.5 * (ring.elevationDeg + Table().rings[r + 1].elevationDeg);
    const double share = 0.5 * (std::sin(above * toRadians) - std::sin(below * toRadians));
    for (int i = 0; i < ring.directionCount; ++i) {
      weights[ring.firstDirection + i] = share / ring.directionCount;
    }
  }
  return weights;
}

SetPowers Powers(const float* responses, int taps) {
  SetPowers set;
  set.diffuse.assign(kGridSize / 2 + 1, 0.0);
  const std::vector<double> weights = RingWeights();
  for (int r = 0; r < table::kResponseCount; ++r) {
    const std::vector<Complex> x = GridSpectrum(responses + static_cast<size_t>(r) * taps, taps);
    std::vector<double> p(x.size());
    for (size_t k = 0; k < x.size(); ++k) {
      p[k] = std::norm(x[k]);
      set.diffuse[k] += 0.5 * weights[r / 2] * p[k];
    }
    set.power.push_back(std::move(p));
  }
  return set;
}

const SetPowers& RawPowers() {
  static const SetPowers powers = Powers(testing::MeasuredHrir(0, 0), table::kMeasuredTapCount);
  return powers;
}

const SetPowers& TablePowers() {
  static const SetPowers powers = Powers(Table().responses, table::kTapCount);
  return powers;
}

// Third-octave bands by their nominal centres; each the mean power over its bins, dB.
constexpr double kThirdOctaveCentresHz[] = {50,   63,   80,   100,  125,  160,   200,   250,  315,
                                            400,  500,  630,  800,  1000, 1250,  1600,  2000, 2500,
                                            3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000};
std::pair<int, int> BandBins(double centreHz) {
  const double edge = std::pow(2.0, 1.0 / 6.0);
  return {static_cast<int>(std::ceil(centreHz / edge / kGridBinHz)),
          static_cast<int>(std::floor(centreHz * edge / kGridBinHz))};
}

double BandDb(const std::vector<double>& power, double centreHz) {
  const auto [low, high] = BandBins(centreHz);
  double sum = 0.0;
  for (int k = low; k <= high; ++k) sum += power[k];
  return 10.0 * std::log10(sum / (high - low + 1));
}

// The low-frequency ITD of a direction as the measured set has it, and as the table renders it.
double MeasuredLowFrequencyItdSeconds(int d) {
  return testing::LowFrequencyItdSeconds(
      GridSpectrum(testing::MeasuredHrir(d, 0), table::kMeasuredTapCount),
      GridSpectrum(testing::MeasuredHrir(d, 1), table::kMeasuredTapCount), kGridBinHz);
}

double TableLowFrequencyItdSeconds(int d) {
  const float* left = Table().responses + static_cast<size_t>(2 * d) * table::kTapCount;
  return testing::LowFrequencyItdSeconds(
      GridSpectrum(left, table::kTapCount, Table().onsetDelayFrames[2 * d]),
      GridSpectrum(left + table::kTapCount, table::kTapCount, Table().onsetDelayFrames[2 * d + 1]),
      kGridBinHz);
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
// measured pair renders, equalised: spectrum per ear, ILD, and the ITD listeners use (below
// 1.5 kHz; the broadband correlation peak is another cue, see LowFrequencyItdSeconds).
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
    EXPECT_NEAR(TableLowFrequencyItdSeconds(d), MeasuredLowFrequencyItdSeconds(d),
                kModelItdSeconds);
  }
}

TEST(EmbeddedHrirTable, DiffuseFieldAverageIsFlatAtTheInputLevel) {
  const SetPowers& raw = RawPowers();
  const SetPowers& ours = TablePowers();
  const double rawAt1k = BandDb(raw.diffuse, 1000);
  double mean = 0.0;
  for (double hz : kThirdOctaveCentresHz) mean += BandDb(ours.diffuse, hz);
  mean /= std::size(kThirdOctaveCentresHz);
  for (double hz : kThirdOctaveCentresHz) {
    const double band = BandDb(ours.diffuse, hz);
    std::printf("figure: diffuse field %5.0f Hz: measured %+6.1f dB (re 1 kHz), table %+5.2f dB\n",
                hz, BandDb(raw.diffuse, hz) - rawAt1k, band);
    EXPECT_NEAR(band, mean, kDiffuseFlatnessDb) << hz << " Hz";
  }
  std::printf("figure: diffuse field mean level: table %+.2f dB\n", mean);
  EXPECT_NEAR(mean, 0.0, kDiffuseLevelDb);
}

TEST(EmbeddedHrirTable, EqualisationKeepsDirectionalTransferFunctionsAndBandIlds) {
  const SetPowers& raw = RawPowers();
  const SetPowers& ours = TablePowers();
  const int low = static_cast<int>(std::ceil(kLowHz / kGridBinHz));
  const int high = static_cast<int>(std::floor(kHighHz / kGridBinHz));
  std::vector<double> distances;
  for (int r = 0; r < table::kResponseCount; ++r) {
    double sum = 0.0;
    for (int k = low; k <= high; ++k) {
      const double db = 10.0 * std::log10((ours.power[r][k] / ours.diffuse[k]) /
                                          (raw.power[r][k] / raw.diffuse[k]));
      sum += db * db;
    }
    distances.push_back(std::sqrt(sum / (high - low + 1)));
  }
  std::sort(distances.begin(), distances.end());
  const double median = distances[distances.size() / 2];
  std::printf(
      "figure: directional transfer functions against the measured set's: %.3f dB median,"
      " %.3f dB worst\n",
      median, distances.back());
  EXPECT_LE(median, kDtfMedianDistanceDb);
  EXPECT_LE(distances.back(), kDtfWorstDistanceDb);

  // The ILD of a band as the mean of the ILD at each of its frequencies, which a filter common to
  // both ears leaves as it is; and, for the figure, as the ratio of the ears' band energies,
  // which the equalisation's slope within a band moves where the ears' spectra differ in shape.
  double worstIld = 0.0;
  double worstEnergyIld = 0.0;
  for (int d = 0; d < table::kDirectionCount; ++d) {
    for (double hz : kThirdOctaveCentresHz) {
      if (hz < kLowHz) continue;
      const auto [low, high] = BandBins(hz);
      double difference = 0.0;
      for (int k = low; k <= high; ++k) {
        difference += 10.0 * std::log10((ours.power[2 * d][k] / ours.power[2 * d + 1][k]) /
                                        (raw.power[2 * d][k] / raw.power[2 * d + 1][k]));
      }
      worstIld = std::max(worstIld, std::abs(difference / (high - low + 1)));
      const double energyOurs = BandDb(ours.power[2 * d], hz) - BandDb(ours.power[2 * d + 1], hz);
      const double energyRaw = BandDb(raw.power[2 * d], hz) - BandDb(raw.power[2 * d + 1], hz);
      worstEnergyIld = std::max(worstEnergyIld, std::abs(energyOurs - energyRaw));
    }
  }
  std::printf(
      "figure: band ILD against the measured set's: %.3f dB worst (band energies: %.2f dB "
      "worst)\n",
      worstIld, worstEnergyIld);
  EXPECT_LE(worstIld, kBandIldDb);
}

TEST(EmbeddedHrirTable, LowFrequencyItdIsTheMeasuredOneEverywhere) {
  std::vector<double> itd(table::kDirectionCount);
  double worst = 0.0;
  int worstDirection = 0;
  double longest = 0.0;
  for (int d = 0; d < table::kDirectionCount; ++d) {
    const double measured = MeasuredLowFrequencyItdSeconds(d);
    itd[d] = TableLowFrequencyItdSeconds(d);
    if (std::abs(itd[d] - measured) > worst) {
      worst = std::abs(itd[d] - measured);
      worstDirection = d;
    }
    longest = std::max(longest, std::abs(itd[d]));
  }
  double step = 0.0;
  for (int r = 0; r < table::kRingCount; ++r) {
    const HrtfRing& ring = Table().rings[r];
    for (int i = 0; i < ring.directionCount; ++i) {
      const int next = ring.firstDirection + (i + 1) % ring.directionCount;
      step = std::max(step, std::abs(itd[ring.firstDirection + i] - itd[next]));
    }
  }
  std::printf(
      "figure: low-frequency ITD: worst error %.1f us (azimuth %g, elevation %g), "
      "longest %.1f us, largest step between ring neighbours %.1f us\n",
      worst * 1e6, Table().azimuthDeg[worstDirection], Table().elevationDeg[worstDirection],
      longest * 1e6, step * 1e6);
  EXPECT_LE(worst, kLowFrequencyItdSeconds);
  EXPECT_LE(longest, kHeadRangeSeconds);
  EXPECT_LE(step, kItdStepSeconds);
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
