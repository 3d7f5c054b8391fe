// The AVX2/FMA kernels compute what the baseline ones do.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "binaural/dsp_kernels.h"
#include "binaural/fractional_delay.h"
#include "tests/support/binaural_fixtures.h"

namespace veltrix {
namespace {

using binaural::BaselineKernels;
using binaural::Kernels;

void ExpectClose(const std::vector<float>& a, const std::vector<float>& b, float tolerance) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], tolerance) << i;
}

TEST(BinauralKernels, DispatchedKernelsMatchTheBaseline) {
  if (!binaural::UsingAvx2Kernels()) GTEST_SKIP() << "this CPU runs the baseline kernels";
  const int bins = 1025, stride = 1040;
  const std::vector<float> x = testing::WhiteNoise(2 * stride, 1),
                           h0 = testing::WhiteNoise(2 * stride, 2),
                           h1 = testing::WhiteNoise(2 * stride, 3);
  std::vector<float> a(2 * stride), b(2 * stride), scratch(2 * (bins + 2048));
  Kernels().multiply(a.data(), x.data(), h0.data(), bins, stride);
  BaselineKernels().multiply(b.data(), x.data(), h0.data(), bins, stride);
  ExpectClose(a, b, 1e-6f);
  for (int shift : {1, 4}) {
    Kernels().multiplyCrossfade(a.data(), x.data(), h0.data(), h1.data(), scratch.data(), bins,
                                stride, shift);
    BaselineKernels().multiplyCrossfade(b.data(), x.data(), h0.data(), h1.data(), scratch.data(),
                                        bins, stride, shift);
    ExpectClose(a, b, 1e-6f);
  }
  const float* in[3] = {x.data(), h0.data(), h1.data()};
  const float w[3] = {0.2f, 0.3f, 0.5f};
  Kernels().blend(a.data(), in, w, 3, 2 * stride);
  BaselineKernels().blend(b.data(), in, w, 3, 2 * stride);
  ExpectClose(a, b, 1e-6f);

  const binaural::FractionalDelayTable table = binaural::BuildFractionalDelayTable(8, 2048);
  const std::vector<float> line = testing::WhiteNoise(1200, 4);
  std::vector<float> da(2048), db(2048);
  Kernels().readDelayed(line.data(), 100, 40.3f, 47.9f, 0.5f, 1.0f, table.rows(), 2048, 8,
                        da.data(), 2, 1024);
  BaselineKernels().readDelayed(line.data(), 100, 40.3f, 47.9f, 0.5f, 1.0f, table.rows(), 2048, 8,
                                db.data(), 2, 1024);
  // A read point on a row boundary may round to the neighbouring row: 1/2048 frame apart.
  ExpectClose(da, db, 2e-3f);
}

}  // namespace
}  // namespace veltrix
