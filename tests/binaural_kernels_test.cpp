// The kernels of every instruction-set level compute what the baseline ones do (the suite runs
// these tests once per level).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

#include "binaural/denormal_guard.h"
#include "binaural/dsp_kernels.h"
#include "binaural/fractional_delay.h"
#include "binaural/hrir_set.h"
#include "binaural/split_fft.h"
#include "cpu/cpu_features.h"
#include "tests/support/binaural_fixtures.h"

namespace veltrix {
namespace {

using binaural::BaselineKernels;
using binaural::Kernels;

// The rows or their polynomial, summed in another order, on white noise of unit peak; a read
// point on a row boundary may also round to the neighbouring row (1/2048 frame apart) when the
// position is computed in another order.
constexpr float kReadTolerance = 2e-3f;

void ExpectClose(const std::vector<float>& a, const std::vector<float>& b, float tolerance) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], tolerance) << i;
}

TEST(BinauralKernels, TheActiveLevelPicksTheTable) {
  EXPECT_EQ(&Kernels() == &BaselineKernels(), cpu::Active() == cpu::Level::kBaseline)
      << cpu::Name(cpu::Active());
  EXPECT_EQ(binaural::UsingAvx2Kernels(), &Kernels() != &BaselineKernels());
}

TEST(BinauralKernels, DispatchedKernelsMatchTheBaseline) {
  if (&Kernels() == &BaselineKernels()) GTEST_SKIP() << "the baseline kernels are active";
  const int bins = 1025, stride = 1040;
  const std::vector<float> x = testing::WhiteNoise(2 * stride, 1),
                           h0 = testing::WhiteNoise(2 * stride, 2),
                           h1 = testing::WhiteNoise(2 * stride, 3);
  std::vector<float> a(2 * stride), b(2 * stride), scratch(2 * (bins + 2048));
  Kernels().multiply(a.data(), x.data(), h0.data(), bins, stride, stride, bins);
  BaselineKernels().multiply(b.data(), x.data(), h0.data(), bins, stride, stride, bins);
  ExpectClose(a, b, 1e-6f);
  for (int shift : {1, 4}) {
    Kernels().multiplyCrossfade(a.data(), x.data(), h0.data(), h1.data(), scratch.data(), bins,
                                bins, stride, stride, shift);
    BaselineKernels().multiplyCrossfade(b.data(), x.data(), h0.data(), h1.data(), scratch.data(),
                                        bins, bins, stride, stride, shift);
    ExpectClose(a, b, 1e-6f);
  }
  std::vector<std::uint16_t> halves[4];
  const std::vector<float>* sources[4] = {&x, &h0, &h1, &x};
  for (int j = 0; j < 4; ++j) {
    halves[j].resize(2 * stride);
    std::vector<std::uint16_t> baseline(2 * stride);
    Kernels().toHalf(halves[j].data(), sources[j]->data(), 2 * stride);
    BaselineKernels().toHalf(baseline.data(), sources[j]->data(), 2 * stride);
    ASSERT_EQ(halves[j], baseline) << j;
  }
  const std::uint16_t* in[4] = {halves[0].data(), halves[1].data(), halves[2].data(),
                                halves[3].data()};
  const float w[4] = {0.2f, 0.3f, 0.4f, 0.1f};
  for (const int count : {3, 4}) {
    Kernels().blend(a.data(), in, w, count, 2 * stride);
    BaselineKernels().blend(b.data(), in, w, count, 2 * stride);
    ExpectClose(a, b, 1e-6f);
  }

  const binaural::FractionalDelayTable table = binaural::BuildFractionalDelayTable(8, 2048);
  const std::vector<float> left = testing::WhiteNoise(1200, 4),
                           right = testing::WhiteNoise(1200, 5);
  const float* lines[2] = {left.data(), right.data()};
  std::vector<float> da(2048), db(2048);
  // Per ear {start, end}: delays moving apart, a still one (every frame on one row) beside a
  // moving one, both still, and one that moves by less than a row over part of the block.
  const float delays[][2][2] = {{{40.3f, 47.9f}, {47.9f, 40.3f}},
                                {{40.3f, 40.3f}, {12.7f, 9.1f}},
                                {{40.3f, 40.3f}, {8.0f, 8.0f}},
                                {{40.3f, 40.3004f}, {20.5f, 20.5f}}};
  for (const auto& [l, r] : delays) {
    const float startDelay[2] = {l[0], r[0]}, endDelay[2] = {l[1], r[1]};
    for (const int frames : {1000, 1024, 7}) {
      Kernels().readDelayed(lines, 100, startDelay, endDelay, 0.5f, 1.0f, table.rows(),
                            table.polynomial.data(), 2048, 8, da.data(), frames);
      BaselineKernels().readDelayed(lines, 100, startDelay, endDelay, 0.5f, 1.0f, table.rows(),
                                    table.polynomial.data(), 2048, 8, db.data(), frames);
      ExpectClose(da, db, kReadTolerance);
    }
  }
}

// The input's cleaning: bit for bit the same at every level, with denormals flushed or not, for
// the values a host may send, in the vector loops and the scalar tail.
TEST(BinauralKernels, CleaningLimitsInputAndDropsNaNsBitForBit) {
  constexpr float kLimit = 1048576.0f;
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float subnormal = std::numeric_limits<float>::denorm_min() * 3.0f;
  const struct {
    float in, out;
  } cases[] = {{0.25f, 0.25f},         {-0.0f, -0.0f},          {nan, 0.0f},
               {-nan, 0.0f},           {inf, kLimit},           {-inf, -kLimit},
               {3e38f, kLimit},        {-2e6f, -kLimit},        {kLimit, kLimit},
               {subnormal, subnormal}, {-subnormal, -subnormal}};
  for (const bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "denormals flushed" : "denormals kept");
    std::vector<float> in(1037, 0.0f);
    std::vector<float> want(in.size(), 0.0f);
    for (std::size_t i = 0; i < in.size(); ++i) {
      in[i] = cases[i % std::size(cases)].in;
      want[i] = cases[i % std::size(cases)].out;
    }
    std::vector<float> got(in.size());
    std::uint32_t magnitudes = 0;
    {
      const std::optional<binaural::DenormalGuard> guard =
          flushed ? std::optional<binaural::DenormalGuard>(std::in_place) : std::nullopt;
      magnitudes = Kernels().clean(got.data(), in.data(), kLimit, static_cast<int>(in.size()));
    }
    for (std::size_t i = 0; i < in.size(); ++i) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i])) << i;
    }
    std::uint32_t wantMagnitudes = 0;
    for (const float v : want) wantMagnitudes |= std::bit_cast<std::uint32_t>(v) & 0x7fffffffu;
    EXPECT_EQ(magnitudes, wantMagnitudes);
    // Silence, signed zeros among it, is found silent; a lone subnormal, in the vector loops or
    // the tail, is not.
    for (const int at : {-1, 3, 36}) {
      std::vector<float> quiet(37, -0.0f);
      if (at >= 0) quiet[static_cast<std::size_t>(at)] = subnormal;
      const std::optional<binaural::DenormalGuard> guard =
          flushed ? std::optional<binaural::DenormalGuard>(std::in_place) : std::nullopt;
      EXPECT_EQ(Kernels().clean(got.data(), quiet.data(), kLimit, 37) != 0u, at >= 0) << at;
    }
  }
}

// The kernel's polynomial gives the rows: at every row's fraction the row's taps, the mirror
// taps included, to float rounding, and every row sums to 1.
TEST(BinauralKernels, DelayPolynomialGivesTheRows) {
  constexpr int kPhases = 2048;
  constexpr float kTapTolerance = 1e-7f;
  constexpr float kSummedTolerance = 5e-7f;
  constexpr double kDcTolerance = 3e-7;
  const binaural::FractionalDelayTable table = binaural::BuildFractionalDelayTable(8, kPhases);
  constexpr int kTerms = binaural::FractionalDelayTable::kPolynomialTerms;
  ASSERT_EQ(table.polynomial.size(), static_cast<std::size_t>(kTerms * 8));
  for (int r = 0; r <= kPhases; ++r) {
    const double v = 2.0 * r / kPhases - 1.0;
    double summed = 0.0, dc = 0.0;
    for (int j = 0; j < 16; ++j) {
      dc += table.rows()[r * 16 + j];
      const int tap = j < 8 ? j : 15 - j;
      const double x = j < 8 ? v : -v;
      double value = 0.0;
      for (int p = kTerms - 1; p >= 0; --p) value = value * x + table.polynomial[p * 8 + tap];
      ASSERT_NEAR(value, table.rows()[r * 16 + j], kTapTolerance) << "row " << r << " tap " << j;
      summed += std::fabs(value - table.rows()[r * 16 + j]);
    }
    ASSERT_LT(summed, kSummedTolerance) << "row " << r;
    ASSERT_NEAR(dc, 1.0, kDcTolerance) << "row " << r;
  }
}

// The 16-tap kernel is the Kaiser-windowed sinc (beta 7, each row scaled to sum to 1) as a
// listener hears it: at fractions across the frame, its response up to 20 kHz at 48 kHz differs
// from the sinc's by less than rounding the fraction to a row does (-64 dB at 20 kHz).
TEST(BinauralKernels, DelayKernelIsTheWindowedSinc) {
  constexpr int kPhases = 2048;
  constexpr double kResponseDifferenceDb = -75.0;  // measured -78.4 dB
  constexpr double kPi = 3.14159265358979323846;
  const auto besselI0 = [](double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 40; ++k) {
      term *= (x / (2.0 * k)) * (x / (2.0 * k));
      sum += term;
    }
    return sum;
  };
  const binaural::FractionalDelayTable table = binaural::BuildFractionalDelayTable(8, kPhases);
  double worstDb = -400.0;
  for (int r = 0; r <= kPhases; r += 32) {
    const double fraction = static_cast<double>(r) / kPhases;
    double sinc[16], sum = 0.0;
    for (int j = 0; j < 16; ++j) {
      const double t = (j - 7) - fraction, u = t / 8.0;
      sinc[j] = (t == 0.0 ? 1.0 : std::sin(kPi * t) / (kPi * t)) *
                (u * u < 1.0 ? besselI0(7.0 * std::sqrt(1.0 - u * u)) / besselI0(7.0) : 0.0);
      sum += sinc[j];
    }
    for (double hz = 0.0; hz <= 20000.0; hz += 250.0) {
      const double w = 2.0 * kPi * hz / 48000.0;
      double re = 0.0, im = 0.0;
      for (int j = 0; j < 16; ++j) {
        const double difference = table.rows()[r * 16 + j] - sinc[j] / sum;
        re += difference * std::cos(w * j);
        im += difference * std::sin(w * j);
      }
      worstDb = std::max(worstDb, 10.0 * std::log10(re * re + im * im + 1e-40));
    }
  }
  EXPECT_LT(worstDb, kResponseDifferenceDb);
}

// Spectra are kept in half precision: every value within half a unit in the last of 11
// significant bits, subnormal halves and signs included, exactly as the platform's conversion.
TEST(BinauralKernels, HalfPrecisionRoundsToNearest) {
  std::vector<float> values;
  for (float v = 1e-7f; v < 60000.0f; v *= 1.37f) {
    values.push_back(v);
    values.push_back(-v);
  }
  values.push_back(0.0f);
  values.push_back(1.0f + 0x1p-11f);  // a tie: rounds to the even 1.0
  for (const binaural::DspKernels* kernels : {&BaselineKernels(), &Kernels()}) {
    std::vector<std::uint16_t> halves(values.size());
    kernels->toHalf(halves.data(), values.data(), static_cast<int>(values.size()));
    EXPECT_EQ(halves.back(), 0x3c00);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::uint16_t* one[1] = {&halves[i]};
      const float weight = 1.0f;
      float back = 0.0f;
      kernels->blend(&back, one, &weight, 1, 1);
      // Normal halves: 2^-11 relative; subnormal ones: 2^-25 absolute.
      const float tolerance = std::max(std::fabs(values[i]) * 0x1p-11f, 0x1p-25f);
      ASSERT_NEAR(back, values[i], tolerance) << values[i];
    }
  }
}

// Filters that keep only their lowest bins give what the whole spectra, zero above, give: the
// product, and the cross-fade spread `shift` bins past them (near and at the top bin as well).
TEST(BinauralKernels, FiltersKeepingTheirLowBinsMatchZeroPaddedOnes) {
  const int bins = 1025, stride = 1040;
  const std::vector<float> x = testing::WhiteNoise(2 * stride, 1),
                           h0 = testing::WhiteNoise(2 * stride, 2),
                           h1 = testing::WhiteNoise(2 * stride, 3);
  for (const int kept : {300, 1023, 1024}) {
    const int keptStride = (kept + 15) / 16 * 16;
    std::vector<float> c0(2 * keptStride, 0.0f), c1(2 * keptStride, 0.0f);
    std::vector<float> z0(2 * stride, 0.0f), z1(2 * stride, 0.0f);
    for (int k = 0; k < kept; ++k) {
      for (int part = 0; part < 2; ++part) {
        c0[part * keptStride + k] = z0[part * stride + k] = h0[part * stride + k];
        c1[part * keptStride + k] = z1[part * stride + k] = h1[part * stride + k];
      }
    }
    std::vector<float> scratch(2 * (bins + 2048));
    for (const binaural::DspKernels* kernels : {&BaselineKernels(), &Kernels()}) {
      SCOPED_TRACE(kept);
      std::vector<float> want(2 * stride, 0.0f), got(2 * stride, 7.0f);
      BaselineKernels().multiply(want.data(), x.data(), z0.data(), bins, stride, stride, bins);
      kernels->multiply(got.data(), x.data(), c0.data(), kept, stride, keptStride, bins);
      for (int part = 0; part < 2; ++part) {
        for (int k = 0; k < bins; ++k) {
          ASSERT_NEAR(got[part * stride + k], want[part * stride + k], 1e-6f) << k;
        }
      }
      for (const int shift : {1, 4, 512}) {
        std::fill(want.begin(), want.end(), 0.0f);
        std::fill(got.begin(), got.end(), 0.0f);
        BaselineKernels().multiplyCrossfade(want.data(), x.data(), z0.data(), z1.data(),
                                            scratch.data(), bins, bins, stride, stride, shift);
        kernels->multiplyCrossfade(got.data(), x.data(), c0.data(), c1.data(), scratch.data(), kept,
                                   bins, stride, keptStride, shift);
        for (int part = 0; part < 2; ++part) {
          for (int k = 0; k < bins; ++k) {
            ASSERT_NEAR(got[part * stride + k], want[part * stride + k], 1e-6f)
                << "shift " << shift << " bin " << k;
          }
        }
      }
    }
  }
}

// The rates' filters keep the bins below 25 kHz only: above it the resampled set must hold
// nothing audible.
TEST(BinauralKernels, ResampledSetHasNothingAboveTheBandLimit) {
  for (const std::uint32_t rate : {88200u, 96000u, 192000u}) {
    const binaural::HrirRateSet* set = binaural::AcquireHrirRateSet(rate);
    ASSERT_NE(set, nullptr);
    int size = 1;
    while (size < set->tapCount) size *= 2;
    const binaural::SplitFft fft(size);
    std::vector<float> padded(size, 0.0f), re(fft.bins()), im(fft.bins()), work(fft.workFloats());
    const int firstAbove = static_cast<int>(std::ceil(25000.0 * size / rate)) + 1;
    double peak = 0.0, above = 0.0;
    for (int r = 0; r < 2 * set->directionCount; ++r) {
      std::copy_n(set->responses + static_cast<std::size_t>(r) * set->tapCount, set->tapCount,
                  padded.begin());
      fft.Forward(padded.data(), re.data(), im.data(), work.data());
      for (int k = 0; k < fft.bins(); ++k) {
        const double magnitude = std::hypot(re[k], im[k]);
        peak = std::max(peak, magnitude);
        if (k >= firstAbove) above = std::max(above, magnitude);
      }
    }
    EXPECT_LT(20.0 * std::log10(above / peak), -95.0) << rate;
  }
}

}  // namespace
}  // namespace veltrix
