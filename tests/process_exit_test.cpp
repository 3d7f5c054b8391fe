// A game may exit while a voice is still rendering on its audio thread: the exit's static
// destructors run while Process reads the prepared responses. Those must still be there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "abi/host_records.h"
#include "core/block_renderer.h"
#include "core/effect_instance.h"

namespace veltrix {
namespace {

[[noreturn]] void ExitWhileAVoiceRenders(std::uint32_t sampleRateHz) {
  static HostEffectState state{};
  static SpatialSourceInfo info{};
  state.sampleRate = sampleRateHz;
  state.spatialInfo = &info;
  for (int i = 0; i < 4; ++i) info.listenerMatrix[5 * i] = 1.0f;
  info.sourceMatrix[12] = 1.0f;
  info.outputFactor = 1.0f;
  CreateCallback(&state);
  static std::atomic<bool> rendering{false};
  std::thread([] {
    std::vector<float> input(2 * 512, 0.25f), output(2 * 512);
    for (int buffer = 0;; ++buffer) {
      info.sourceMatrix[12] = (buffer % 2 == 0) ? 1.0f : -1.0f;  // every block a new direction
      ProcessCallback(&state, input.data(), output.data(), 512, 2, 2);
      rendering.store(true);
    }
  }).detach();
  while (!rendering.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::exit(0);
}

TEST(ProcessExit, AVoiceStillRenderingKeepsItsResponses) {
  // 96 kHz: responses resampled for this rate live in memory of their own.
  EXPECT_EXIT(ExitWhileAVoiceRenders(96000), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace veltrix
