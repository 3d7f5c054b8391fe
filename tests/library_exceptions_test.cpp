// The shipped library carries its own C++ runtime and unwinder, which must find the library's
// unwind tables whatever glibc runs it. Each allocation a source's creation makes is failed in
// turn, alone (so that the runtime's own allocations for the exception succeed), some of them
// inside code that throws and catches std::bad_alloc within the library; the library must report
// or absorb each failure (never abort), and work again afterwards.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "abi/effect_records.h"
#include "tests/support/heap_probe.h"

namespace veltrix {
namespace {

using EntryFn = std::int32_t (*)(AudioEffectDefinition***);

constexpr std::uint32_t kRateHz = 48000;
constexpr std::uint32_t kFrames = 4096;  // enough for the one block of latency and more

struct Source {
  HostEffectState state{};
  SpatialSourceInfo info{};
  explicit Source(float x) {
    for (int i = 0; i < 16; i += 5) info.listenerMatrix[i] = info.sourceMatrix[i] = 1.0f;
    info.sourceMatrix[12] = x;
    info.outputFactor = 1.0f;
    state.sampleRate = kRateHz;
    state.spatialInfo = &info;
  }
};

// Renders noise-like input and returns the right ear's energy over the left's; -1 when an output
// sample is not finite.
double RightOverLeft(const AudioEffectDefinition& definition, Source& source) {
  std::vector<float> in(2 * kFrames), out(2 * kFrames);
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    in[2 * i] = in[2 * i + 1] = 0.3f * std::sin(0.7f * float(i) + 0.001f * float(i * i % 977));
  }
  if (definition.onProcess(&source.state, in.data(), out.data(), kFrames, 2, 2) != 0) return -1;
  double left = 0.0, right = 0.0;
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    if (!std::isfinite(out[2 * i]) || !std::isfinite(out[2 * i + 1])) return -1;
    left += double(out[2 * i]) * out[2 * i];
    right += double(out[2 * i + 1]) * out[2 * i + 1];
  }
  return left > 0.0 ? right / left : -1;
}

TEST(LibraryExceptions, EveryFailedAllocationOfACreationIsAbsorbed) {
  void* library = dlopen(VELTRIX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto entry = reinterpret_cast<EntryFn>(dlsym(library, "VantorGetAudioEffectDefinitions"));
  ASSERT_NE(entry, nullptr);
  AudioEffectDefinition** table = nullptr;
  ASSERT_EQ(entry(&table), 1);
  const AudioEffectDefinition& definition = *table[0];

  // A first source prepares the rate, so that the creations below reach the processor's own
  // lock-time buffers; it also shows what a working source at the right sounds like.
  Source first(2.0f);
  ASSERT_EQ(definition.onCreate(&first.state), 0);
  ASSERT_GT(RightOverLeft(definition, first), 2.0);

  testing::HeapProbe counting;
  Source counted(2.0f);
  ASSERT_EQ(definition.onCreate(&counted.state), 0);
  const std::int64_t allocations = counting.Stop().allocations;
  ASSERT_GT(allocations, 0);
  definition.onRelease(&counted.state);

  for (std::int64_t failAfter = 0; failAfter < allocations; ++failAfter) {
    Source source(2.0f);
    testing::HeapProbe failing(failAfter, testing::Failing::kOnlyTheNext);
    const std::int32_t created = definition.onCreate(&source.state);
    failing.Stop();
    if (created == 0) {
      // Made, with or without its processor: finite output either way.
      EXPECT_GE(RightOverLeft(definition, source), 0.0) << "failing after " << failAfter;
      EXPECT_EQ(definition.onRelease(&source.state), 0);
    }
  }

  Source after(2.0f);
  ASSERT_EQ(definition.onCreate(&after.state), 0);
  EXPECT_GT(RightOverLeft(definition, after), 2.0);
  definition.onRelease(&after.state);
  definition.onRelease(&first.state);
  EXPECT_EQ(dlclose(library), 0);
}

}  // namespace
}  // namespace veltrix
