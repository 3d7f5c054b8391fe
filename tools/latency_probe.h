// How late the plug-in plays what it is given.
#pragma once

#include <cstdint>
#include <vector>

#include "abi/effect_records.h"
#include "tools/hosted_effect.h"

namespace veltrix::render {

// The plug-in collects 1024 frames before it renders them.
inline constexpr std::uint32_t kBlockFrames = 1024;

// The plug-in's latency for a new instance with these settings: kBlockFrames when it renders
// through a processor, 0 when it copies its input through (no processor could be built).
//
// A rendering instance plays exact silence for its first block whatever it is given, while a
// pass-through one plays its input at once; so a probe instance is fed an impulse in its first
// frame and the first block of its output tells the two apart. The processor itself adds no
// delay beyond each response's own onset, the interaural time difference, which is part of
// the sound and is not trimmed.
std::uint32_t ProbeLatency(const AudioEffectDefinition& definition, std::uint32_t sampleRateHz,
                           const std::vector<ParameterValue>& parameters,
                           const float listenerMatrix[16], const float sourceMatrix[16]);

}  // namespace veltrix::render
