// Many host threads at once: first calls of the entry racing each other, eight sources each
// rendered on its own audio thread while control threads set and read every parameter (gains
// included, so processors are rebuilt on the audio threads), and sources created and released
// alongside. Run under ThreadSanitizer, this is what shows that the one-time definition,
// LastAppliedGains and whatever the processor shares between instances are race-free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "abi/entry_point.h"
#include "tests/support/matrices.h"

namespace veltrix {
namespace {

using Clock = std::chrono::steady_clock;

// Long enough for every kind of call to overlap many times, short enough for a sanitizer run.
constexpr auto kRunTime = std::chrono::milliseconds(1500);
constexpr int kAudioSources = 8;
constexpr int kControlThreads = 4;
constexpr int kLifecycleThreads = 2;

// The values control threads store: for each parameter, in range and out of range, gains
// included, and a non-number. A read must give back one of them bit for bit.
const float kValues[kParameterRows][4] = {
    {999.0f, 2.0f, 0.0f, -5.0f},        // CutoffDist
    {1.0f, 0.0f, 2.6f, std::nanf("")},  // Environment
    {-96.0f, -40.0f, -12.0f, 6.0f},     // MinGain
    {12.0f, 6.0f, 0.0f, -3.0f},         // MaxGain
    {1.0f, 0.5f, 4.0f, 100.0f},         // UnityGainDist
};

bool IsStoredValue(int index, float value) {
  for (float candidate : kValues[index]) {
    if (std::memcmp(&candidate, &value, sizeof value) == 0) return true;
  }
  return false;
}

using testing::Identity;

AudioEffectDefinition* Definition() {
  AudioEffectDefinition** table = nullptr;
  return VantorGetAudioEffectDefinitions(&table) == 1 ? table[0] : nullptr;
}

// Every thread that calls the entry for the first time at once gets the same, complete
// definition. This must be the first test of its process (ctest runs each test alone).
TEST(ThreadStress, ConcurrentFirstCallsSeeOneCompleteDefinition) {
  constexpr int kCallers = 16;
  std::atomic<bool> go{false};
  std::vector<AudioEffectDefinition*> seen(kCallers, nullptr);
  std::vector<std::int32_t> counts(kCallers, -1);
  std::vector<std::string> names(kCallers);
  std::vector<float> cutoffDefaults(kCallers, 0.0f);
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) {
      }
      AudioEffectDefinition** table = nullptr;
      counts[t] = VantorGetAudioEffectDefinitions(&table);
      if (counts[t] > 0) {
        seen[t] = table[0];
        // Reads every part of the record that the builder wrote.
        names[t] = seen[t]->name;
        if (seen[t]->parameterCount == 5 && seen[t]->parameterTable != nullptr) {
          cutoffDefaults[t] = seen[t]->parameterTable[0].defaultValue;
        }
      }
    });
  }
  go.store(true, std::memory_order_release);
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kCallers; ++t) {
    EXPECT_EQ(counts[t], 1);
    EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(names[t], "Veltrix Spatializer");
    EXPECT_EQ(cutoffDefaults[t], 999.0f);
  }
}

// Sources created together at sample rates that no processor has used yet: whatever the
// processor prepares once per rate is prepared once, and every source renders.
TEST(ThreadStress, ConcurrentFirstSourcesAtNewRates) {
  AudioEffectDefinition* definition = Definition();
  ASSERT_NE(definition, nullptr);
  constexpr int kSources = 8;
  static const std::uint32_t kRates[] = {88200, 32000};
  std::atomic<bool> go{false};
  std::atomic<std::int64_t> nonFinite{0}, badResults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSources; ++t) {
    threads.emplace_back([&, t] {
      SpatialSourceInfo info{};
      Identity(info.listenerMatrix);
      Identity(info.sourceMatrix);
      info.sourceMatrix[12] = static_cast<float>(t) - 4.0f;
      info.outputFactor = 1.0f;
      HostEffectState state{};
      state.sampleRate = kRates[t % 2];
      state.spatialInfo = &info;
      std::vector<float> in(2 * 2500, 0.25f), out(2 * 2500);
      while (!go.load(std::memory_order_acquire)) {
      }
      badResults += definition->onCreate(&state);
      badResults += definition->onProcess(&state, in.data(), out.data(), 2500, 2, 2);
      for (float sample : out) nonFinite += std::isfinite(sample) ? 0 : 1;
      badResults += definition->onRelease(&state);
    });
  }
  go.store(true, std::memory_order_release);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(nonFinite.load(), 0);
  EXPECT_EQ(badResults.load(), 0);
}

struct AudioSource {
  HostEffectState state{};
  SpatialSourceInfo info{};
  std::int64_t buffers = 0;
  std::int64_t nonFiniteSamples = 0;
};

// One source's audio thread: stereo buffers of varied lengths, the source moving, until the
// deadline. Only this thread touches the source's block state and its SpatialSourceInfo.
void RenderUntil(AudioEffectDefinition* definition, AudioSource& source, Clock::time_point end,
                 unsigned seed) {
  std::minstd_rand random(seed);
  std::vector<float> in(2 * 4096), out(2 * 4096);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.3f * std::sin(0.02f * float(i));
  while (Clock::now() < end) {
    const std::uint32_t frames = 1 + random() % 3000;
    source.info.sourceMatrix[12] = static_cast<float>(random() % 200) * 0.1f - 10.0f;
    source.info.sourceMatrix[14] = static_cast<float>(random() % 200) * 0.1f - 10.0f;
    definition->onProcess(&source.state, in.data(), out.data(), frames, 2, 2);
    for (std::uint32_t i = 0; i < 2 * frames; ++i) {
      source.nonFiniteSamples += std::isfinite(out[i]) ? 0 : 1;
    }
    ++source.buffers;
  }
}

TEST(ThreadStress, RenderingSettingAndLifecyclesOverlap) {
  AudioEffectDefinition* definition = Definition();
  ASSERT_NE(definition, nullptr);

  std::vector<AudioSource> sources(kAudioSources);
  for (int s = 0; s < kAudioSources; ++s) {
    AudioSource& source = sources[s];
    Identity(source.info.listenerMatrix);
    Identity(source.info.sourceMatrix);
    source.info.outputFactor = 1.0f;
    source.state.sampleRate = (s % 2) ? 44100 : 48000;
    source.state.spatialInfo = &source.info;
    ASSERT_EQ(definition->onCreate(&source.state), 0);
  }

  const Clock::time_point end = Clock::now() + kRunTime;
  std::atomic<std::int64_t> tornReads{0}, badResults{0}, cycles{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < kAudioSources; ++s) {
    threads.emplace_back(RenderUntil, definition, std::ref(sources[s]), end, 100u + s);
  }
  for (int c = 0; c < kControlThreads; ++c) {
    threads.emplace_back([&, c] {
      std::minstd_rand random(200u + c);
      while (Clock::now() < end) {
        HostEffectState& state = sources[random() % kAudioSources].state;
        const int index = static_cast<int>(random() % kParameterRows);
        if (random() % 2) {
          badResults +=
              definition->onSetFloatParameter(&state, index, kValues[index][random() % 4]);
        } else {
          float value = 0.0f;
          char text[4] = {'x', 'x', 'x', 'x'};
          badResults += definition->onGetFloatParameter(&state, index, &value, text);
          tornReads += IsStoredValue(index, value) ? 0 : 1;
          badResults += text[0] != '\0';
        }
      }
    });
  }
  for (int l = 0; l < kLifecycleThreads; ++l) {
    threads.emplace_back([&, l] {
      std::minstd_rand random(300u + l);
      SpatialSourceInfo info{};
      Identity(info.listenerMatrix);
      Identity(info.sourceMatrix);
      info.outputFactor = 1.0f;
      std::vector<float> buffer(2 * 1500, 0.25f);
      while (Clock::now() < end) {
        HostEffectState state{};
        state.sampleRate = (random() % 2) ? 96000 : 22050;
        state.spatialInfo = &info;
        badResults += definition->onCreate(&state);
        badResults +=
            definition->onSetFloatParameter(&state, kMaxGain, kValues[kMaxGain][random() % 4]);
        definition->onProcess(&state, buffer.data(), buffer.data(), 1500, 2, 2);
        badResults += definition->onRelease(&state);
        ++cycles;
      }
    });
  }
  for (auto& thread : threads) thread.join();

  for (AudioSource& source : sources) {
    EXPECT_GT(source.buffers, 0);
    EXPECT_EQ(source.nonFiniteSamples, 0);
    EXPECT_EQ(definition->onRelease(&source.state), 0);
  }
  EXPECT_GT(cycles.load(), 0);
  EXPECT_EQ(tornReads.load(), 0);
  EXPECT_EQ(badResults.load(), 0);
}

}  // namespace
}  // namespace veltrix
