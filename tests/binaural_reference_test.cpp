// The processor's rendering of a few fixed scenes, as figures stored here: every architecture
// and every instruction-set level must reproduce them within float rounding, so that x86-64 and
// aarch64 render the same. When the responses or the renderer change on purpose, the failure
// message prints the new table rows to paste.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "cpu/cpu_features.h"
#include "tests/support/binaural_fixtures.h"

namespace veltrix {
namespace {

constexpr std::size_t kBlock = 1024;

// Outdoors (no room), so that the figures are those of the responses, the delays and the
// cross-fades alone.
constexpr std::int32_t kOutdoors = 3;

struct Figures {
  double leftDb;
  double rightDb;
  // Each ear projected on a fixed +-1 sequence and divided by its root-mean-square times the
  // square root of its length: about one in magnitude, and changed by any sample that moves.
  double leftSignature;
  double rightSignature;
};

// Energies: float rounding moves them by far less than a thousandth of a dB. Signatures: a
// rounding difference per sample of 1e-6 relative moves them by about as much.
constexpr double kEnergyToleranceDb = 1e-3;
constexpr double kSignatureTolerance = 1e-4;

double Signature(const std::vector<float>& x) {
  std::uint32_t s = 0x9E3779B9u;
  double sum = 0.0, energy = 0.0;
  for (const float v : x) {
    s = s * 1664525u + 1013904223u;
    sum += (s & 0x80000000u) != 0 ? v : -v;
    energy += static_cast<double>(v) * v;
  }
  return sum / std::sqrt(energy);
}

Figures Measure(const std::vector<float>& stereo, std::size_t fromFrame) {
  const std::vector<float> left = testing::Channel(stereo, 0, fromFrame);
  const std::vector<float> right = testing::Channel(stereo, 1, fromFrame);
  return {testing::EnergyDb(left), testing::EnergyDb(right), Signature(left), Signature(right)};
}

struct Scene {
  const char* name;
  std::uint32_t rateHz;
  float from[3];  // the source's position in the first block (x right, y up, -z ahead)
  float to[3];    // and in the last, in a straight line between
  std::size_t blocks;
  Figures stored;
  // Every third block, from the second, has this many frames (0: every block has kBlock).
  std::size_t shortFrames = 0;
  // The source is disabled from this block on for two: it fades out in the first, is silent in
  // the second and comes back in the next (0: never).
  std::size_t offBlock = 0;
};

const Scene kScenes[] = {
    {"front left, 48 kHz",
     48000,
     {-0.6f, 0.0f, -0.8f},
     {-0.6f, 0.0f, -0.8f},
     4,
     {19.839729, 9.574116, -1.207703, 0.507919}},
    {"behind right and above, 44.1 kHz",
     44100,
     {0.5f, 0.4f, 0.7f},
     {0.5f, 0.4f, 0.7f},
     4,
     {8.645739, 15.348021, 0.393500, 0.203340}},
    {"passing from left to right, 22.05 kHz",
     22050,
     {-2.0f, 0.0f, -1.0f},
     {2.0f, 0.0f, -1.0f},
     8,
     {17.838100, 17.874457, -0.527123, -0.053107}},
    // The long responses of the high rates, with blocks of every kind: moving, shorter and of
    // odd length, and coming back.
    {"passing from left to right, 96 kHz, back after silent blocks",
     96000,
     {-2.0f, 0.5f, -1.0f},
     {2.0f, -0.5f, -1.0f},
     8,
     {14.062379, 10.469007, 1.229585, -0.585825},
     0,
     4},
    {"passing from left to right, 192 kHz, back after silent blocks",
     192000,
     {-2.0f, 0.5f, -1.0f},
     {2.0f, -0.5f, -1.0f},
     8,
     {11.517445, 7.474263, -0.313327, 0.437171},
     0,
     4},
    {"passing over, 192 kHz, blocks of 1024 and 1000",
     192000,
     {0.0f, -1.0f, -1.0f},
     {0.5f, 2.0f, 0.5f},
     9,
     {12.796905, 18.862825, 0.265489, -2.058482},
     1000,
     0},
    {"passing behind, 96 kHz, blocks of 1024 and 512",
     96000,
     {2.0f, 0.0f, 1.0f},
     {-2.0f, 0.0f, 0.5f},
     9,
     {15.475823, 14.178970, -0.627046, 0.257757},
     512,
     0},
    {"passing from left to right, 88.2 kHz, back after silent blocks",
     88200,
     {-2.0f, 0.0f, -1.0f},
     {2.0f, 0.0f, -1.0f},
     8,
     {12.517426, 12.254365, 0.018915, -0.430875},
     0,
     3},
};

TEST(BinauralReference, RenderingMatchesTheStoredFigures) {
  for (const Scene& scene : kScenes) {
    SCOPED_TRACE(scene.name);
    testing::DirectProcessor processor(scene.rateHz);
    ASSERT_TRUE(processor.ok());
    processor.SetEnvironment(kOutdoors);
    const std::vector<float> input = testing::WhiteNoise(scene.blocks * kBlock, 7);
    std::vector<float> stereo(2 * input.size());
    std::size_t at = 0;
    for (std::size_t b = 0; b < scene.blocks; ++b) {
      const float t = scene.blocks > 1 ? static_cast<float>(b) / (scene.blocks - 1) : 0.0f;
      float p[3];
      for (int i = 0; i < 3; ++i) p[i] = scene.from[i] + t * (scene.to[i] - scene.from[i]);
      processor.SetPosition(p[0], p[1], p[2]);
      const std::size_t frames = scene.shortFrames != 0 && b % 3 == 1 ? scene.shortFrames : kBlock;
      const bool off = scene.offBlock != 0 && (b == scene.offBlock || b == scene.offBlock + 1);
      processor.RenderBlock(input.data() + at, stereo.data() + 2 * at,
                            static_cast<std::uint32_t>(frames), !off);
      at += frames;
    }
    stereo.resize(2 * at);
    const Figures got = Measure(stereo, kBlock);  // past the first block's start
    const Figures& want = scene.stored;
    const bool same = std::fabs(got.leftDb - want.leftDb) <= kEnergyToleranceDb &&
                      std::fabs(got.rightDb - want.rightDb) <= kEnergyToleranceDb &&
                      std::fabs(got.leftSignature - want.leftSignature) <= kSignatureTolerance &&
                      std::fabs(got.rightSignature - want.rightSignature) <= kSignatureTolerance;
    EXPECT_TRUE(same) << "at the " << cpu::Name(cpu::Active()) << " level, rendered:\n     {"
                      << std::to_string(got.leftDb) << ", " << std::to_string(got.rightDb) << ", "
                      << std::to_string(got.leftSignature) << ", "
                      << std::to_string(got.rightSignature) << "}},";
  }
}

}  // namespace
}  // namespace veltrix
