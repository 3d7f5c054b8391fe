// Idle voices: a voice whose input has been silent long enough for its direct sound and its
// room's tail to die away skips its work, and its output stays exactly the full path's: zeros
// while idle, and the same samples once it wakes, whatever moved or changed meanwhile.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "binaural/binaural_renderer.h"
#include "tests/support/binaural_fixtures.h"

namespace veltrix {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 1024;

struct Scene {
  const char* name;
  std::int32_t environment;
  double turnsPerSecond;         // the source's orbit; 0 stands still
  bool silentFlag;               // silence as buffers flagged silent rather than zeros
  bool disabledWhileIdle;        // the enabled flag off for part of the silence
  std::int32_t wakeEnvironment;  // the environment from the middle of the silence on
  std::uint32_t rateHz = kRate;
  std::size_t quietSeconds = 24;  // long enough for the largest room's tail to die away
};

// Where the source stands at block b, and what the voice hears: noise for `soundBlocks`, then
// silence for `quietBlocks`, then noise again.
class Voice {
 public:
  explicit Voice(const Scene& scene) : scene_(scene), processor_(scene.rateHz) {
    processor_.SetEnvironment(scene.environment);
  }
  void Block(std::size_t b, const float* mono, bool quiet, bool enabled, float* stereo) {
    const double angle =
        2 * kPi * scene_.turnsPerSecond * static_cast<double>(b * kBlock) / scene_.rateHz;
    processor_.SetPosition(static_cast<float>(std::sin(angle)), 0.1f,
                           static_cast<float>(-std::cos(angle)));
    processor_.RenderBlock(quiet && scene_.silentFlag ? nullptr : mono, stereo, kBlock, enabled);
  }
  testing::DirectProcessor& processor() { return processor_; }

 private:
  Scene scene_;
  testing::DirectProcessor processor_;
};

// Renders the scene through a voice that may skip and through one that never does, block by
// block in turn; returns both outputs and where the silence lies.
struct Renderings {
  std::vector<float> skipping, full;
  std::size_t quietFrom, quietTo;  // frames
};

Renderings RenderScene(const Scene& scene) {
  const std::size_t soundBlocks = 47, quietBlocks = scene.quietSeconds * scene.rateHz / kBlock,
                    wakeBlocks = 47;
  const std::size_t blocks = soundBlocks + quietBlocks + wakeBlocks;
  const std::vector<float> noise = testing::WhiteNoise(blocks * kBlock, 7);
  const std::vector<float> zeros(kBlock, 0.0f);
  Renderings run{std::vector<float>(2 * blocks * kBlock), std::vector<float>(2 * blocks * kBlock),
                 soundBlocks * kBlock, (soundBlocks + quietBlocks) * kBlock};
  Voice skipping(scene), full(scene);
  for (std::size_t b = 0; b < blocks; ++b) {
    const bool quiet = b >= soundBlocks && b < soundBlocks + quietBlocks;
    const bool enabled = !(scene.disabledWhileIdle && quiet && b >= soundBlocks + quietBlocks / 2 &&
                           b < soundBlocks + quietBlocks - 4);
    if (b == soundBlocks + quietBlocks / 2) {
      skipping.processor().SetEnvironment(scene.wakeEnvironment);
      full.processor().SetEnvironment(scene.wakeEnvironment);
    }
    const float* mono = quiet ? zeros.data() : noise.data() + b * kBlock;
    binaural::SetIdleVoiceSkipping(true);
    skipping.Block(b, mono, quiet, enabled, run.skipping.data() + 2 * b * kBlock);
    binaural::SetIdleVoiceSkipping(false);
    full.Block(b, mono, quiet, enabled, run.full.data() + 2 * b * kBlock);
  }
  binaural::SetIdleVoiceSkipping(true);
  return run;
}

TEST(BinauralIdle, IdleVoiceRendersExactlyWhatTheFullPathDoes) {
  const Scene scenes[] = {
      {"outdoors, still", 3, 0.0, false, false, 3},
      {"outdoors, orbiting", 3, 1.0, false, false, 3},
      {"medium, orbiting, flagged silent", 1, 1.0, true, false, 1},
      {"large, still, disabled while idle", 2, 0.0, false, true, 2},
      {"small, orbiting, disabled while idle, then medium", 0, 0.25, true, true, 1},
      // Responses cut into pieces, whose earlier input spectra a voice carries between blocks.
      {"outdoors, orbiting, 192 kHz", 3, 1.0, false, false, 3, 192000, 3},
  };
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(scene.name);
    const Renderings run = RenderScene(scene);
    // The full path itself falls silent well before the silence ends, so the skipping voice
    // has had idle blocks to skip: its last second of silence is exact zeros.
    for (std::size_t i = 2 * (run.quietTo - scene.rateHz); i < 2 * run.quietTo; ++i) {
      ASSERT_EQ(run.full[i], 0.0f) << "the full path still rings at frame " << i / 2;
    }
    // Sound before, zeros while idle, and the wake-up: sample for sample the same.
    for (std::size_t i = 0; i < run.full.size(); ++i) {
      ASSERT_EQ(run.skipping[i], run.full[i]) << "frame " << i / 2 << ", ear " << i % 2;
    }
    // And it does wake: the sound after the silence is heard.
    EXPECT_GT(testing::EnergyDb(testing::Channel(run.skipping, 0, run.quietTo)), -60.0);
  }
}

// Input whose only nonzero samples are denormals, which compare equal to zero while the
// processor flushes them: a voice neither idles on them nor reads outside its block.
TEST(BinauralIdle, DenormalInputIsNotSilence) {
  testing::DirectProcessor skipping(kRate), full(kRate);
  std::vector<float> input(kBlock, 0.0f);
  input[0] = 1e-40f;
  input[3] = -1e-41f;
  std::vector<float> a(2 * kBlock), b(2 * kBlock);
  for (int block = 0; block < 8; ++block) {
    binaural::SetIdleVoiceSkipping(true);
    skipping.RenderBlock(input.data(), a.data(), kBlock, true);
    binaural::SetIdleVoiceSkipping(false);
    full.RenderBlock(input.data(), b.data(), kBlock, true);
    ASSERT_EQ(a, b) << "block " << block;
  }
  binaural::SetIdleVoiceSkipping(true);
}

}  // namespace
}  // namespace veltrix
