// A set whose onset delays are longer than a block (a table a game may supply: up to 50 ms), in a
// process of its own, as the active set is chosen once: a source switched off and on again comes
// back with its delay lines' whole history, rendered in several stretches, as though never away.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "abi/hrtf_table_format.h"
#include "binaural/hrtf_set.h"
#include "binaural/rate_kernels.h"
#include "tests/support/return_check.h"
#include "tests/support/synthetic_tables.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;

constexpr float kAddedOnsetFrames = 1500.0f;  // at the set's 48 kHz: more than a block
constexpr std::uint32_t kTaps = 1104;         // more than a block: two pieces at 48 kHz
// Against the output's peak, as for the built-in set: float rounding only.
constexpr double kRoundingTolerance = 1e-5;

TEST(BinauralLongOnset, ASourceComingBackRendersAsThoughNeverAway) {
  // Responses with a late tap as well, so that every piece carries some of them.
  hrtf_table::TableContents table =
      testing::SyntheticTable(48000, kTaps, {-60, -30, 0, 30, 60, 90}, 12);
  for (float& onset : table.onsetDelayFrames) onset += kAddedOnsetFrames;
  for (std::size_t r = 0; r < table.responses.size() / kTaps; ++r) {
    table.responses[r * kTaps + kTaps - 40] = 0.05f;
  }
  char pattern[] = "/tmp/veltrix-long-onset-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path path = fs::path(pattern) / "long_onset.vhrtf";
  const std::vector<unsigned char> bytes = hrtf_table::WriteHrtfTable(table);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  ASSERT_EQ(setenv("VELTRIX_HRTF", path.c_str(), 1), 0);
  ASSERT_TRUE(binaural::ActiveHrtfSetIsChosen()) << "the table did not validate";

  // At 96 kHz the responses are three pieces and the history three stretches.
  for (const std::uint32_t rate : {48000u, 96000u}) {
    SCOPED_TRACE(::testing::Message() << rate << " Hz");
    const binaural::RateKernels* kernels = binaural::AcquireRateKernels(rate);
    ASSERT_NE(kernels, nullptr);
    EXPECT_GT(kernels->lineHistoryFrames, binaural::kMaxBlockFrames);
    EXPECT_GE(kernels->partitions, 2);
    binaural::ReleaseRateKernels(kernels);
    constexpr std::size_t kBlocks = 9;
    constexpr std::size_t kOff = 4;  // fades out in block 4, silent in 5, fades in in 6
    const std::vector<double> deviations = testing::ReturnDeviations(rate, kBlocks, kOff, 13);
    ASSERT_EQ(deviations.size(), kBlocks - kOff - 2);
    for (std::size_t i = 0; i < deviations.size(); ++i) {
      EXPECT_LE(deviations[i], kRoundingTolerance) << "block " << kOff + 2 + i;
    }
  }
  fs::remove_all(pattern);
}

}  // namespace
}  // namespace veltrix
