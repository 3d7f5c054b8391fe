// The processor renders with denormals flushed to zero, and gives the caller's mode back.
#include <gtest/gtest.h>

#include "binaural/denormal_guard.h"

namespace veltrix {
namespace {

// Through a volatile, so that the compiler cannot fold the product at build time.
float Times(float a, float b) {
  volatile float held = a;
  return held * b;
}

TEST(BinauralDenormals, FlushedWhileTheGuardLivesAndNotAfter) {
#if !defined(__x86_64__) && !defined(__aarch64__)
  GTEST_SKIP() << "no denormal mode on this architecture";
#endif
  constexpr float kDenormal = 1e-40f;  // below the smallest normal float, 1.18e-38
  ASSERT_NE(Times(kDenormal, 1.0f), 0.0f) << "the test's thread starts without flushing";
  {
    const binaural::DenormalGuard guard;
    EXPECT_EQ(Times(kDenormal, 1.0f), 0.0f) << "a denormal operand";
    EXPECT_EQ(Times(1e-30f, 1e-10f), 0.0f) << "a denormal result";
    EXPECT_FLOAT_EQ(Times(1e-30f, 1e-5f), 1e-35f) << "normal values are untouched";
  }
  EXPECT_NE(Times(kDenormal, 1.0f), 0.0f) << "the caller's mode is given back";
}

}  // namespace
}  // namespace veltrix
