// The summed products of a partitioned filter's pieces, at each instruction-set level (the suite
// runs these tests once per level), against the sum worked out in double precision.
#include <gtest/gtest.h>

#include <vector>

#include "binaural/multiply_add.h"
#include "tests/support/binaural_fixtures.h"

namespace veltrix {
namespace {

// Each output is a sum of three products of values within +-1 (one input, two products): float
// rounding and fused multiply-adds stay within a few units of 2^-24 times that.
constexpr double kTolerance = 1e-6;

TEST(BinauralMultiplyAdd, AddsEachBinsComplexProductWithItsOwnStrides) {
  // The renderer's cases: into the product (stride 1040) or a sum of the kept bins' stride, from
  // spectra of either stride; odd bin counts for the vectors' tails.
  const struct {
    int bins, outStride, xStride, hStride;
  } cases[] = {
      {535, 1040, 544, 544},
      {268, 544, 1040, 272},
      {1, 16, 16, 16},
      {1025, 1040, 1040, 1040},
  };
  for (const auto& [bins, outStride, xStride, hStride] : cases) {
    SCOPED_TRACE(::testing::Message() << bins << " bins");
    const std::vector<float> x = testing::WhiteNoise(2 * xStride, 1);
    const std::vector<float> h = testing::WhiteNoise(2 * hStride, 2);
    const std::vector<float> start = testing::WhiteNoise(2 * outStride, 3);
    std::vector<float> out = start;
    binaural::MultiplyAdd()(out.data(), outStride, x.data(), xStride, h.data(), hStride, bins);
    for (int k = 0; k < outStride; ++k) {
      double re = start[k], im = start[outStride + k];
      if (k < bins) {
        const double xr = x[k], xi = x[xStride + k], hr = h[k], hi = h[hStride + k];
        re += xr * hr - xi * hi;
        im += xr * hi + xi * hr;
      }
      ASSERT_NEAR(out[k], re, kTolerance) << "bin " << k;
      ASSERT_NEAR(out[outStride + k], im, kTolerance) << "bin " << k;
    }
  }
}

}  // namespace
}  // namespace veltrix
