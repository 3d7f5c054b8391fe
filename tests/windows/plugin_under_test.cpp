/*
 * Loads the plug-in DLL and drives its callback table the way an engine would. LoadPlugin accepts
 * the entry's answer only if it is exactly one non-null definition, and does not store it: the
 * caller passes it to SetPlugin, which must happen before the first Voice, since the Voice
 * constructor dereferences it through Plugin(). Each Voice then hands its own state to the create,
 * parameter, process and release callbacks.
 */
#include "tests/windows/plugin_under_test.h"

#include <gtest/gtest.h>

namespace veltrix::wine_test {
namespace {

using EntryFn = std::int32_t (*)(AudioEffectDefinition*** definitions);

const AudioEffectDefinition* loadedPlugin = nullptr;

// Written beyond every output buffer; the callback must leave it alone.
constexpr float kGuard = 12345.0f;
constexpr std::size_t kGuardSamples = 64;

}  // namespace

const AudioEffectDefinition* LoadPlugin(const std::wstring& path, std::string* error) {
  HMODULE module = LoadLibraryW(path.c_str());
  if (module == nullptr) {
    *error = "LoadLibraryW of the plug-in failed, error " + std::to_string(GetLastError());
    return nullptr;
  }
  FARPROC entry = GetProcAddress(module, "VantorGetAudioEffectDefinitions");
  if (entry == nullptr) {
    *error = "the plug-in has no export VantorGetAudioEffectDefinitions";
    return nullptr;
  }
  AudioEffectDefinition** definitions = nullptr;
  const std::int32_t count =
      reinterpret_cast<EntryFn>(reinterpret_cast<void (*)()>(entry))(&definitions);
  if (count != 1 || definitions == nullptr || definitions[0] == nullptr) {
    *error = "the entry returned " + std::to_string(count) + " definitions";
    return nullptr;
  }
  return definitions[0];
}

const AudioEffectDefinition& Plugin() { return *loadedPlugin; }
void SetPlugin(const AudioEffectDefinition* definition) { loadedPlugin = definition; }

Voice::Voice(float sourceX, float sourceY, float sourceZ, std::uint32_t sampleRateHz)
    : definition_(Plugin()) {
  // Elements 0, 5, 10 and 15 are the diagonal, so this gives the identity on top of the zeroes
  // from info_{}. The source matrix gets the same diagonal, with its translation in elements 12 to
  // 14.
  for (int i = 0; i < 4; ++i) info_.listenerMatrix[i * 5] = 1.0f;
  info_.sourceMatrix[0] = info_.sourceMatrix[5] = info_.sourceMatrix[10] = 1.0f;
  info_.sourceMatrix[12] = sourceX;
  info_.sourceMatrix[13] = sourceY;
  info_.sourceMatrix[14] = sourceZ;
  info_.sourceMatrix[15] = 1.0f;
  info_.outputFactor = kVoiceGain;
  info_.attenuationAngleDegrees = 0.0f;
  state_.sampleRate = sampleRateHz;
  // The state must point at the filled record before onCreate runs, because the callback receives
  // nothing but the state.
  state_.spatialInfo = &info_;
  createResult_ = definition_.onCreate(&state_);
}

Voice::~Voice() { Release(); }

void Voice::Release() {
  if (released_) return;
  released_ = true;
  definition_.onRelease(&state_);
}

void Voice::Set(std::int32_t index, float value) {
  EXPECT_EQ(definition_.onSetFloatParameter(&state_, index, value), 0);
}

float Voice::Get(std::int32_t index) {
  float value = 0.0f;
  EXPECT_EQ(definition_.onGetFloatParameter(&state_, index, &value, nullptr), 0);
  return value;
}

std::vector<float> Voice::Process(const std::vector<float>& stereoInput) {
  const std::uint32_t frames = static_cast<std::uint32_t>(stereoInput.size() / 2);
  // For 256 frames this is 512 samples to render plus 64 guard samples. Samples the callback fails
  // to write keep the guard value and are returned as 12345.
  std::vector<float> output(2 * static_cast<std::size_t>(frames) + kGuardSamples, kGuard);
  definition_.onProcess(&state_, stereoInput.data(), output.data(), frames, 2, 2);
  for (std::size_t i = 2 * static_cast<std::size_t>(frames); i < output.size(); ++i) {
    if (output[i] != kGuard) {
      ADD_FAILURE() << "the callback wrote past the output's end, at sample " << i;
      break;
    }
  }
  output.resize(2 * static_cast<std::size_t>(frames));
  return output;
}

}  // namespace veltrix::wine_test
