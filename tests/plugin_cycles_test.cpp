// The shipped library as a host meets it: loaded with dlopen, found through its one export, and
// driven through a thousand create, render and release cycles before it is unloaded. Under
// valgrind this run shows that nothing of the plug-in's leaks, the definition included, which
// is freed at unload.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/effect_definition.h"

namespace veltrix {
namespace {

using EntryFn = std::int32_t (*)(AudioEffectDefinition***);

TEST(PluginCycles, ThousandCreateRenderReleaseCycles) {
  void* library = dlopen(VELTRIX_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto entry = reinterpret_cast<EntryFn>(dlsym(library, "VantorGetAudioEffectDefinitions"));
  ASSERT_NE(entry, nullptr);
  AudioEffectDefinition** table = nullptr;
  ASSERT_EQ(entry(&table), 1);
  const AudioEffectDefinition* definition = table[0];

  SpatialSourceInfo info{};
  for (int i = 0; i < 16; ++i) info.listenerMatrix[i] = info.sourceMatrix[i] = (i % 5) ? 0 : 1;
  info.outputFactor = 1.0f;
  std::vector<float> in(2 * 1500), out(2 * 1500);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.2f * std::sin(0.03f * float(i));

  std::int64_t nonFinite = 0, badResults = 0;
  for (int cycle = 0; cycle < 1000; ++cycle) {
    HostEffectState state{};
    state.sampleRate = (cycle % 3 == 0) ? 44100 : 48000;
    state.spatialInfo = &info;
    info.sourceMatrix[12] = static_cast<float>(cycle % 11) - 5.0f;
    badResults += definition->onCreate(&state);
    // Every tenth cycle changes a gain, so that the processor is also rebuilt and replaced.
    if (cycle % 10 == 0) badResults += definition->onSetFloatParameter(&state, 2, -60.0f);
    badResults += definition->onProcess(&state, in.data(), out.data(), 1500, 2, 2);
    badResults += definition->onProcess(&state, in.data(), out.data(), 700, 1, 1);
    for (float sample : out) nonFinite += std::isfinite(sample) ? 0 : 1;
    badResults += definition->onRelease(&state);
  }
  EXPECT_EQ(nonFinite, 0);
  EXPECT_EQ(badResults, 0);
  EXPECT_EQ(dlclose(library), 0);
}

}  // namespace
}  // namespace veltrix
