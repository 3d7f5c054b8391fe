// The render: the whole input through one instance of the effect, buffer by host buffer, with
// the matrices of each buffer's moment and the plug-in's latency taken out.
#pragma once

#include <cstdint>
#include <vector>

#include "abi/effect_records.h"
#include "tools/host_frame.h"
#include "tools/hosted_effect.h"
#include "tools/stereo_audio.h"
#include "tools/trajectory.h"

namespace veltrix::render {

struct RenderSettings {
  std::uint32_t bufferFrames = 512;  // host buffer length
  float outputFactor = 1.0f;
  float attenuationAngleDegrees = 0.0f;
  std::vector<ParameterValue> parameters;
  ListenerPose listener;
  // Keep the output exactly as the host hears it: delayed by the latency, its tail cut.
  bool keepLatency = false;
};

struct RenderResult {
  StereoAudio output;               // as many frames as the input
  std::uint32_t latencyFrames = 0;  // what was trimmed; 0 with keepLatency
  double wallSeconds = 0.0;         // time spent in the plug-in's callbacks and around them
};

// Throws ToolError on a plug-in failure or an interruption.
RenderResult Render(const AudioEffectDefinition& definition, const StereoAudio& input,
                    const Trajectory& trajectory, const RenderSettings& settings);

}  // namespace veltrix::render
