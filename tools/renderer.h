// The render: the input through one instance of the effect, buffer by host buffer, with the
// matrices of each buffer's moment and the plug-in's latency taken out. It streams: memory
// depends on the buffer length, never on the input's length.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "abi/effect_records.h"
#include "tools/frame_stream.h"
#include "tools/host_frame.h"
#include "tools/hosted_effect.h"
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
  std::uint64_t frames = 0;         // written to the output: as many as the input gave
  std::uint32_t latencyFrames = 0;  // what was trimmed; 0 with keepLatency
  double wallSeconds = 0.0;         // time spent in the plug-in's callbacks and around them
};

// Renders all of `input` into `output`, calling `afterEachBuffer` once per host buffer (for
// progress). Throws ToolError on a plug-in failure or an interruption.
RenderResult Render(const AudioEffectDefinition& definition, FrameSource& input,
                    const Trajectory& trajectory, const RenderSettings& settings, FrameSink& output,
                    const std::function<void()>& afterEachBuffer);

}  // namespace veltrix::render
