// Rendering the host's buffers through an instance's processor, one 1024-frame block late.
#pragma once

#include <cstdint>

#include "abi/host_records.h"
#include "abi/platform_contract.h"

namespace veltrix {

// The host's process callback: collects the host's buffers into 1024-frame blocks, renders each
// through the instance's processor and plays it one block later.
std::int32_t ProcessCallback(HostEffectState* state, const float* input, float* output,
                             std::uint32_t frameCount, std::uint32_t inChannels,
                             std::uint32_t outChannels) noexcept;

// The environment value sent for a parameter value: rounded half away from zero, clamped to
// 0..3, NaN as 0. Returns false when the rounded value is 1, which is never sent.
bool EnvironmentToSend(float environment, std::int32_t* value) noexcept;

// The listener-relative position in the platform's frame (z negated: +z behind) and its
// distance in metres, from the host's matrices, in single precision.
HrtfPosition ListenerRelativePosition(const SpatialSourceInfo& info,
                                      float* distanceMetres) noexcept;

// cos(attenuationAngle * pi / 360) * outputFactor; a non-finite result gives 0 (silence).
float OutputGain(const SpatialSourceInfo& info) noexcept;

}  // namespace veltrix
