// A source switched off and on again: when it comes back, its delay lines hold what they would
// had it never been away (the filter's rendering of the input before the block), so that the
// block fading it in is the continuous rendering times the fade, and the next block is that
// rendering itself. At rates whose responses are one piece and at those cut into several.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/support/return_check.h"

namespace veltrix {
namespace {

// Against the output's peak: the history comes from another transform than the continuous
// rendering's, so the two differ by float rounding only.
constexpr double kRoundingTolerance = 1e-5;

TEST(BinauralReturn, ASourceComingBackRendersAsThoughNeverAway) {
  for (const std::uint32_t rate : {48000u, 88200u, 96000u, 192000u}) {
    SCOPED_TRACE(::testing::Message() << rate << " Hz");
    constexpr std::size_t kBlocks = 6;
    constexpr std::size_t kOff = 2;  // fades out in block 2, silent in 3, fades in in 4
    const std::vector<double> deviations = testing::ReturnDeviations(rate, kBlocks, kOff, 11);
    ASSERT_EQ(deviations.size(), kBlocks - kOff - 2);
    for (std::size_t i = 0; i < deviations.size(); ++i) {
      EXPECT_LE(deviations[i], kRoundingTolerance) << "block " << kOff + 2 + i;
    }
  }
}

}  // namespace
}  // namespace veltrix
