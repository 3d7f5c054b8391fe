// The shipped library loaded and unloaded over and over, as editors and games reload plug-ins:
// each cycle loads it, plays voices (on the loading thread, or on render threads of their own,
// with a gain change that rebuilds on the render thread), releases them and unloads it. Nothing
// of the library's may outlive it, so resident memory stays flat.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "core/effect_definition.h"

namespace veltrix {
namespace {

using EntryFn = std::int32_t (*)(AudioEffectDefinition***);

constexpr int kWarmCycles = 50;
constexpr int kMeasuredCycles = 300;
constexpr double kMaxGrowthBytesPerCycle = 4096.0;
constexpr int kVoices = 2;  // at two rates, each on a render thread of its own

long long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

long long Median(std::vector<long long>::const_iterator begin,
                 std::vector<long long>::const_iterator end) {
  std::vector<long long> values(begin, end);
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// Renders a few buffers of a voice, changing a gain halfway, so that it is rebuilt there.
bool Play(const AudioEffectDefinition* definition, HostEffectState* state) {
  std::vector<float> in(2 * 512), out(2 * 512);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.2f * std::sin(0.03f * float(i));
  std::int32_t results = 0;
  for (int b = 0; b < 6; ++b) {
    if (b == 3) results |= definition->onSetFloatParameter(state, 2, -60.0f);
    results |= definition->onProcess(state, in.data(), out.data(), 512, 2, 2);
  }
  return results == 0;
}

bool Cycle(bool renderThreads) {
  void* library = dlopen(VELTRIX_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  auto entry = reinterpret_cast<EntryFn>(dlsym(library, "VantorGetAudioEffectDefinitions"));
  AudioEffectDefinition** table = nullptr;
  if (entry == nullptr || entry(&table) != 1) return false;
  const AudioEffectDefinition* definition = table[0];

  SpatialSourceInfo info{};
  for (int i = 0; i < 16; ++i) info.listenerMatrix[i] = info.sourceMatrix[i] = (i % 5) ? 0 : 1;
  info.sourceMatrix[12] = 2.0f;
  info.outputFactor = 1.0f;
  HostEffectState states[kVoices]{};
  bool ok = true;
  for (int v = 0; v < kVoices; ++v) {
    HostEffectState& state = states[v];
    state.sampleRate = v % 2 ? 44100 : 48000;
    state.spatialInfo = &info;
    ok &= definition->onCreate(&state) == 0;
  }
  if (renderThreads) {
    bool played[kVoices] = {};
    std::vector<std::thread> threads;
    for (int v = 0; v < kVoices; ++v) {
      threads.emplace_back([&, v] { played[v] = Play(definition, &states[v]); });
    }
    for (std::thread& thread : threads) thread.join();
    for (bool p : played) ok &= p;
  } else {
    for (HostEffectState& state : states) ok &= Play(definition, &state);
  }
  for (HostEffectState& state : states) ok &= definition->onRelease(&state) == 0;
  return dlclose(library) == 0 && ok;
}

// Growth is taken between the median resident figures of the first and the last kWindow measured
// cycles: a leak raises every figure, while the allocator's passing peaks and dips (a heap top
// trimmed or not yet) do not count.
TEST(PluginReload, ResidentMemoryStaysFlatOverLoadUnloadCycles) {
  constexpr int kWindow = 50;
  for (bool renderThreads : {false, true}) {
    SCOPED_TRACE(renderThreads ? "render threads" : "loading thread only");
    for (int c = 0; c < kWarmCycles; ++c) ASSERT_TRUE(Cycle(renderThreads));
    std::vector<long long> resident;
    for (int c = 0; c < kMeasuredCycles; ++c) {
      ASSERT_TRUE(Cycle(renderThreads));
      resident.push_back(ResidentBytes());
    }
    const long long first = Median(resident.begin(), resident.begin() + kWindow);
    const long long last = Median(resident.end() - kWindow, resident.end());
    const double perCycle =
        static_cast<double>(last - first) / static_cast<double>(kMeasuredCycles - kWindow);
    std::printf("%s: resident memory %+.0f bytes per cycle over %d cycles\n",
                renderThreads ? "render threads" : "loading thread", perCycle, kMeasuredCycles);
    EXPECT_LE(perCycle, kMaxGrowthBytesPerCycle);
  }
}

}  // namespace
}  // namespace veltrix
