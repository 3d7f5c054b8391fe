// The records the host (the Vantor mixer) passes to every callback, and the callback
// signatures of the definition's slots. The host owns these records; the plug-in reads the
// fields named here and writes nothing but HostEffectState::effectData.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veltrix {

// Listener and source of one spatialized voice. Owner: the host; read by ProcessCallback on the
// audio thread, and never written by the plug-in.
struct SpatialSourceInfo {
  // Column-major 4x4 (element = column * 4 + row) mapping world into listener space. The
  // listener frame is +x right, +y up, +z forward, in metres. Elements 3, 7, 11, 15 are unread.
  float listenerMatrix[16];
  // Only elements 12, 13, 14 are read: the source's world position in metres.
  float sourceMatrix[16];
  float outputFactor;  // linear gain on the output
  std::uint32_t reserved0;
  float attenuationAngleDegrees;  // the output is also scaled by cos(angle * pi / 360)
};
static_assert(offsetof(SpatialSourceInfo, listenerMatrix) == 0);
static_assert(offsetof(SpatialSourceInfo, sourceMatrix) == 64);
static_assert(offsetof(SpatialSourceInfo, outputFactor) == 128);
static_assert(offsetof(SpatialSourceInfo, attenuationAngleDegrees) == 136);
static_assert(sizeof(SpatialSourceInfo) == 140);

// One per effect instance. Owner: the host; the plug-in writes only effectData, from create
// (host's create thread) and reads the rest from every callback of that state.
struct HostEffectState {
  std::uint32_t reserved0;
  std::uint32_t sampleRate;  // frames per second of the mixer, valid from create on
  std::uint8_t reserved1[24];
  void* effectData;  // the plug-in's EffectInstance, from create to release
  std::uint8_t reserved2[16];
  SpatialSourceInfo* spatialInfo;  // current in every process call of a spatializer
};
static_assert(offsetof(HostEffectState, sampleRate) == 4);
static_assert(offsetof(HostEffectState, effectData) == 32);
static_assert(offsetof(HostEffectState, spatialInfo) == 56);
static_assert(sizeof(HostEffectState) == 64);

// Callback slots of the definition. All use the C calling convention of the platform, return 0
// unless a parameter index is out of range (then 1), and never throw. The host runs create and
// release for one state alone, that state's process calls one at a time, and set or get on any
// thread, possibly during a process call.
extern "C" {
// Creates the instance for `state` and stores it in effectData. Host's control thread.
using CreateCallbackFn = std::int32_t (*)(HostEffectState* state);
// Frees the instance of `state`, once, after every other call of that state.
using ReleaseCallbackFn = std::int32_t (*)(HostEffectState* state);
// Renders frameCount frames: input holds frameCount * inChannels interleaved floats, output
// receives frameCount * outChannels; they may be the same buffer. Audio thread.
using ProcessCallbackFn = std::int32_t (*)(HostEffectState* state, const float* input,
                                           float* output, std::uint32_t frameCount,
                                           std::uint32_t inChannels, std::uint32_t outChannels);
// Stores a parameter value as given, unclamped. Any thread.
using SetFloatParameterCallbackFn = std::int32_t (*)(HostEffectState* state, std::int32_t index,
                                                     float value);
// Reads a parameter: the value through `value` and an empty text through `valueText`, each
// only when not null. Any thread.
using GetFloatParameterCallbackFn = std::int32_t (*)(HostEffectState* state, std::int32_t index,
                                                     float* value, char* valueText);
// Reserved by the host; arguments are ignored.
using ReservedQueryCallbackFn = std::int32_t (*)(HostEffectState* state);
}

}  // namespace veltrix
