/*
 * Feeds one noise signal through two processors placed alike and measures how far the one that was
 * switched off strays once it is back on. Both are given every block, in order, so the on/off flag
 * is the only input that differs.
 */
#include "tests/support/return_check.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tests/support/binaural_fixtures.h"

namespace veltrix::testing {

std::vector<double> ReturnDeviations(std::uint32_t rateHz, std::size_t blocks, std::size_t offBlock,
                                     std::uint32_t seed) {
  constexpr std::uint32_t kBlock = 1024;
  constexpr std::int32_t kOutdoors = 3;
  DirectProcessor always(rateHz), back(rateHz);
  if (!always.ok() || !back.ok()) return {};
  const std::vector<float> input = WhiteNoise(blocks * kBlock, seed);
  std::vector<float> a(2 * kBlock), b(2 * kBlock);
  for (DirectProcessor* p : {&always, &back}) {
    p->SetEnvironment(kOutdoors);
    p->SetPosition(-1.5f, 0.3f, -0.8f);
  }
  std::vector<double> deviations;
  for (std::size_t block = 0; block < blocks; ++block) {
    const float* in = input.data() + block * kBlock;
    always.RenderBlock(in, a.data(), kBlock, true);
    back.RenderBlock(in, b.data(), kBlock, block != offBlock && block != offBlock + 1);
    // Blocks before the return are rendered to carry the processors forward but are not measured:
    // with 8 blocks and offBlock 3, the result holds 3 values, for blocks 5 to 7.
    if (block < offBlock + 2) continue;
    double peak = 0.0;
    for (const float v : a) peak = std::max(peak, static_cast<double>(std::fabs(v)));
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // The fade rises linearly to 1 at the block's last frame.
      const double fade = block == offBlock + 2 ? static_cast<double>(i / 2 + 1) / kBlock : 1.0;
      // Samples are interleaved in pairs, so both ears of a frame share one fade value: i = 1022
      // and 1023 give 512 / 1024 = 0.5.
      worst = std::max(worst, std::fabs(b[i] - fade * a[i]));
    }
    deviations.push_back(peak > 0.0 ? worst / peak : std::numeric_limits<double>::infinity());
  }
  return deviations;
}

}  // namespace veltrix::testing
