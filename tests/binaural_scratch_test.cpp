// The work buffers that the renderers of a rate share: a voice's output does not depend on
// which other voices rendered in between, on this thread or on others at the same time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "binaural/binaural_renderer.h"
#include "binaural/rate_kernels.h"
#include "binaural/render_scratch.h"
#include "tests/support/binaural_fixtures.h"

namespace veltrix {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::size_t kBlocks = 40;

// One voice; each has its own speed (the first stands still), start and input, so that its
// cross-fades and products differ from every other's.
struct Voice {
  Voice(std::uint32_t rate, int index)
      : processor(rate), input(testing::WhiteNoise(kBlocks * 1024, 11 + index)), index(index) {
    processor.SetEnvironment(index % 4);
  }
  // Renders block b of `frames` frames into out.
  void Block(std::size_t b, std::uint32_t frames, std::vector<float>& out) {
    const double turnsPerSecond = index == 0 ? 0.0 : 0.7 * index;
    const double angle = 0.4 * index + 2 * kPi * turnsPerSecond * b * frames / 48000.0;
    processor.SetPosition(static_cast<float>(std::sin(angle)), 0.2f,
                          static_cast<float>(-std::cos(angle)));
    processor.RenderBlock(input.data() + b * frames, out.data() + 2 * b * frames, frames,
                          b % 13 != 7);
  }
  testing::DirectProcessor processor;
  std::vector<float> input;
  int index;
};

std::vector<float> RenderAlone(std::uint32_t rate, int index, std::uint32_t frames) {
  Voice voice(rate, index);
  std::vector<float> out(2 * kBlocks * frames);
  for (std::size_t b = 0; b < kBlocks; ++b) voice.Block(b, frames, out);
  return out;
}

TEST(BinauralScratch, VoicesRenderingInTurnDoNotReachIntoEachOther) {
  // 48 kHz keeps every bin of the responses, 192 kHz not; 1000 frames fade without the
  // spectral shortcut.
  const struct {
    std::uint32_t rate;
    std::uint32_t frames;
  } cases[] = {{48000, 1024}, {48000, 1000}, {192000, 512}, {192000, 1000}};
  constexpr int kVoices = 3;
  for (const auto& [rate, frames] : cases) {
    SCOPED_TRACE(::testing::Message() << rate << " Hz, " << frames << " frames");
    std::vector<std::unique_ptr<Voice>> voices;
    for (int v = 0; v < kVoices; ++v) voices.push_back(std::make_unique<Voice>(rate, v));
    std::vector<std::vector<float>> out(kVoices, std::vector<float>(2 * kBlocks * frames));
    for (std::size_t b = 0; b < kBlocks; ++b) {
      for (int v = 0; v < kVoices; ++v) voices[v]->Block(b, frames, out[v]);
    }
    for (int v = 0; v < kVoices; ++v) {
      const std::vector<float> alone = RenderAlone(rate, v, frames);
      ASSERT_EQ(out[v], alone) << "voice " << v;
    }
  }
}

TEST(BinauralScratch, VoicesOnManyThreadsAtOnceRenderAsAlone) {
  // More threads than the rate has sets on most machines, so that some find every set held.
  constexpr int kThreads = 24;
  constexpr std::uint32_t kFrames = 1024;
  std::vector<std::vector<float>> out(kThreads, std::vector<float>(2 * kBlocks * kFrames));
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &out] {
        Voice voice(48000, t);
        for (std::size_t b = 0; b < kBlocks; ++b) voice.Block(b, kFrames, out[t]);
      });
    }
    for (auto& thread : threads) thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(out[t], RenderAlone(48000, t, kFrames)) << "thread " << t;
  }
}

TEST(BinauralScratch, AClaimFindingEverySetHeldHoldsNoneAtOnce) {
  binaural::RenderScratchSets sets(2, 64, 16);
  int users[3] = {};
  {
    const binaural::RenderScratchClaim first(sets, &users[0]);
    const binaural::RenderScratchClaim second(sets, &users[1]);
    ASSERT_NE(first.data(), nullptr);
    ASSERT_NE(second.data(), nullptr);
    EXPECT_NE(first.data(), second.data());
    const binaural::RenderScratchClaim third(sets, &users[2]);
    EXPECT_EQ(third.data(), nullptr);
  }
  // The held sets were given back, the one that got none gave back nothing.
  const binaural::RenderScratchClaim again(sets, &users[0]);
  const binaural::RenderScratchClaim other(sets, &users[1]);
  EXPECT_NE(again.data(), nullptr);
  EXPECT_NE(other.data(), nullptr);
}

TEST(BinauralScratch, AnIncomingBufferTradedStaysWithTheSetForTheNextHolder) {
  binaural::RenderScratchSets sets(1, 64, 16);
  int users[2] = {};
  std::unique_ptr<float[]> mine = binaural::RenderScratchSets::AllocateIncoming(16);
  float* const given = mine.get();
  float* taken = nullptr;
  {
    binaural::RenderScratchClaim claim(sets, &users[0]);
    ASSERT_NE(claim.incoming(), nullptr);
    taken = claim.incoming();
    EXPECT_EQ(taken[15], 0.0f);  // zeroed
    claim.ExchangeIncoming(mine);
    EXPECT_EQ(mine.get(), taken);
    EXPECT_EQ(claim.incoming(), given);
    // A claim that finds the set held trades nothing.
    binaural::RenderScratchClaim none(sets, &users[1]);
    EXPECT_EQ(none.incoming(), nullptr);
    none.ExchangeIncoming(mine);
    EXPECT_EQ(mine.get(), taken);
  }
  const binaural::RenderScratchClaim next(sets, &users[1]);
  EXPECT_EQ(next.incoming(), given);
}

TEST(BinauralScratch, BlocksFindingEverySetHeldRenderAsAlone) {
  // While other threads would hold every set of the rate: some blocks of each voice, or all,
  // render without one, on the stack (the built-in responses fit at every rate).
  const struct {
    std::uint32_t rate;
    std::uint32_t frames;
    std::size_t heldEvery;  // every set is held during blocks b with b % heldEvery == 0
  } cases[] = {{48000, 1024, 1},
               {48000, 1000, 3},
               {91000, 1024, 2},  // the largest work buffers of any rate
               {96000, 1024, 2},
               {192000, 333, 3}};
  constexpr int kVoices = 3;
  for (const auto& [rate, frames, heldEvery] : cases) {
    SCOPED_TRACE(::testing::Message()
                 << rate << " Hz, " << frames << " frames, held every " << heldEvery);
    std::vector<std::unique_ptr<Voice>> voices;
    for (int v = 0; v < kVoices; ++v) voices.push_back(std::make_unique<Voice>(rate, v));
    const binaural::RateKernels* kernels = binaural::AcquireRateKernels(rate);
    ASSERT_NE(kernels, nullptr);
    ASSERT_LE(kernels->scratchLayout.withIncoming, binaural::kStackScratchFloats);
    binaural::RenderScratchSets& sets = *kernels->scratch;
    std::vector<int> holders(static_cast<std::size_t>(sets.count()));
    std::vector<std::vector<float>> out(kVoices, std::vector<float>(2 * kBlocks * frames));
    for (std::size_t b = 0; b < kBlocks; ++b) {
      std::vector<std::unique_ptr<binaural::RenderScratchClaim>> held;
      if (b % heldEvery == 0) {
        for (int& holder : holders) {
          held.push_back(std::make_unique<binaural::RenderScratchClaim>(sets, &holder));
          ASSERT_NE(held.back()->data(), nullptr);
        }
        ASSERT_EQ(binaural::RenderScratchClaim(sets, nullptr).data(), nullptr);
      }
      for (int v = 0; v < kVoices; ++v) voices[v]->Block(b, frames, out[v]);
    }
    binaural::ReleaseRateKernels(kernels);
    for (int v = 0; v < kVoices; ++v) {
      ASSERT_EQ(out[v], RenderAlone(rate, v, frames)) << "voice " << v;
    }
  }
}

}  // namespace
}  // namespace veltrix
