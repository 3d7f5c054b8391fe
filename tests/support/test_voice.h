// One audio source as a test host drives it: a HostEffectState with its SpatialSourceInfo and
// thin wrappers over the callbacks. Starts with the identity listener, the source 1 m in front
// (+z forward), output factor 1 and attenuation angle 0, so the output gain is exactly 1.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "abi/host_records.h"
#include "core/block_renderer.h"
#include "core/effect_instance.h"
#include "core/processor_rebuild.h"

namespace veltrix::testing {

inline constexpr GainSettings kLoadedGains{-96.0f, 12.0f, 1.0f};  // as the library is loaded

class Voice {
 public:
  explicit Voice(std::uint32_t sampleRateHz = 48000) {
    state_.sampleRate = sampleRateHz;
    state_.spatialInfo = &info_;
    for (int i = 0; i < 4; ++i) info_.listenerMatrix[5 * i] = 1.0f;
    for (int i = 0; i < 4; ++i) info_.sourceMatrix[5 * i] = 1.0f;
    PlaceSource(0.0f, 0.0f, 1.0f);
    info_.outputFactor = 1.0f;
    info_.attenuationAngleDegrees = 0.0f;
  }
  ~Voice() { ReleaseCallback(&state_); }
  Voice(const Voice&) = delete;
  Voice& operator=(const Voice&) = delete;

  std::int32_t Create() { return CreateCallback(&state_); }
  std::int32_t Release() { return ReleaseCallback(&state_); }

  EffectInstance& instance() { return *static_cast<EffectInstance*>(state_.effectData); }
  HostEffectState& state() { return state_; }
  SpatialSourceInfo& info() { return info_; }

  void PlaceSource(float x, float y, float z) {
    info_.sourceMatrix[12] = x;
    info_.sourceMatrix[13] = y;
    info_.sourceMatrix[14] = z;
  }

  std::int32_t Set(std::int32_t index, float value) {
    return SetFloatParameterCallback(&state_, index, value);
  }
  float Get(std::int32_t index) {
    float value = 0.0f;
    GetFloatParameterCallback(&state_, index, &value, nullptr);
    return value;
  }

  // Renders `input` (frames * inChannels samples) into a new buffer of frames * outChannels.
  std::vector<float> Process(const std::vector<float>& input, std::uint32_t inChannels = 2,
                             std::uint32_t outChannels = 2) {
    const auto frames = static_cast<std::uint32_t>(input.size() / inChannels);
    std::vector<float> output(static_cast<std::size_t>(frames) * outChannels, 12345.0f);
    ProcessCallback(&state_, input.data(), output.data(), frames, inChannels, outChannels);
    return output;
  }

 private:
  HostEffectState state_{};
  SpatialSourceInfo info_{};
};

// Distinct, exactly representable stereo samples: frame n of a buffer starting at `first`.
inline std::vector<float> StereoRamp(std::uint32_t frames, std::uint32_t first = 0) {
  std::vector<float> samples(2 * static_cast<std::size_t>(frames));
  for (std::uint32_t i = 0; i < frames; ++i) {
    const auto n = static_cast<float>(first + i + 1);
    samples[2 * i] = n * 0.25f;
    samples[2 * i + 1] = -n * 0.125f + 1.0f;
  }
  return samples;
}

inline std::uint32_t Bits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

inline float FromBits(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace veltrix::testing
