// The plug-in DLL as the engine sees it: loaded with LoadLibrary, reached only through its entry
// and the callback table of the definition it returns.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "abi/host_records.h"
#include "core/effect_definition.h"

namespace veltrix::wine_test {

// Loads the DLL at `path` and calls its entry. Null, with a reason in *error, when either fails.
// The DLL stays loaded for the life of the test process.
const AudioEffectDefinition* LoadPlugin(const std::wstring& path, std::string* error);

// The definition that main loaded for this process.
const AudioEffectDefinition& Plugin();
void SetPlugin(const AudioEffectDefinition* definition);

// One audio source as the engine drives it: its own host state and spatial record, created on
// construction and released on destruction unless released before.
class Voice {
 public:
  // The listener stands at the origin looking down its +z; the source stands at `source`
  // (listener frame: +x right, +y up, +z forward, metres). Output factor 0.5, angle 0.
  Voice(float sourceX, float sourceY, float sourceZ, std::uint32_t sampleRateHz = 48000);
  ~Voice();
  Voice(const Voice&) = delete;
  Voice& operator=(const Voice&) = delete;

  std::int32_t createResult() const { return createResult_; }
  void Set(std::int32_t index, float value);
  float Get(std::int32_t index);
  // Renders one stereo buffer of input.size() / 2 frames and returns its output. Fails the
  // calling test when the callback writes past the output's end.
  std::vector<float> Process(const std::vector<float>& stereoInput);
  void Release();

 private:
  const AudioEffectDefinition& definition_;
  HostEffectState state_{};
  SpatialSourceInfo info_{};
  std::int32_t createResult_ = 0;
  bool released_ = false;
};

// Output gain of every Voice: outputFactor 0.5 at attenuation angle 0.
inline constexpr float kVoiceGain = 0.5f;

}  // namespace veltrix::wine_test
