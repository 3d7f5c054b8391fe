// A source switched off and on again: when it comes back, its delay lines hold what they would
// had it never been away (the filter's rendering of the input before the block), so that the
// block fading it in is the continuous rendering times the fade, and the next block is that
// rendering itself. At rates whose responses are one piece and at those cut into several.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/support/binaural_fixtures.h"

namespace veltrix {
namespace {

constexpr std::uint32_t kBlock = 1024;
constexpr std::int32_t kOutdoors = 3;
// Against the output's peak: the history comes from another transform than the continuous
// rendering's, so the two differ by float rounding only.
constexpr double kRoundingTolerance = 1e-5;

TEST(BinauralReturn, ASourceComingBackRendersAsThoughNeverAway) {
  for (const std::uint32_t rate : {48000u, 88200u, 96000u, 192000u}) {
    SCOPED_TRACE(::testing::Message() << rate << " Hz");
    testing::DirectProcessor always(rate), back(rate);
    ASSERT_TRUE(always.ok() && back.ok());
    constexpr std::size_t kBlocks = 6;
    constexpr std::size_t kOff = 2;  // fades out in block 2, silent in 3, fades in in 4
    const std::vector<float> input = testing::WhiteNoise(kBlocks * kBlock, 11);
    std::vector<float> a(2 * kBlock), b(2 * kBlock);
    for (testing::DirectProcessor* p : {&always, &back}) {
      p->SetEnvironment(kOutdoors);
      p->SetPosition(-1.5f, 0.3f, -0.8f);
    }
    for (std::size_t block = 0; block < kBlocks; ++block) {
      const float* in = input.data() + block * kBlock;
      always.RenderBlock(in, a.data(), kBlock, true);
      back.RenderBlock(in, b.data(), kBlock, block != kOff && block != kOff + 1);
      if (block < kOff + 2) continue;
      double peak = 0.0;
      for (const float v : a) peak = std::max(peak, static_cast<double>(std::fabs(v)));
      ASSERT_GT(peak, 0.0);
      double worst = 0.0;
      for (std::size_t i = 0; i < a.size(); ++i) {
        // The fade rises linearly to 1 at the block's last frame.
        const double fade = block == kOff + 2 ? static_cast<double>(i / 2 + 1) / kBlock : 1.0;
        worst = std::max(worst, std::fabs(b[i] - fade * a[i]));
      }
      EXPECT_LE(worst / peak, kRoundingTolerance) << "block " << block;
    }
  }
}

}  // namespace
}  // namespace veltrix
