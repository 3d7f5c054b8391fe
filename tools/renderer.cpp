#include "tools/renderer.h"

#include <algorithm>
#include <chrono>

#include "tools/interruption.h"
#include "tools/latency_probe.h"
#include "tools/progress_bar.h"
#include "tools/tool_error.h"

namespace veltrix::render {

RenderResult Render(const AudioEffectDefinition& definition, const StereoAudio& input,
                    const Trajectory& trajectory, const RenderSettings& settings) {
  const std::uint32_t rate = input.sampleRateHz;
  const std::size_t inputFrames = input.frames();
  float listenerMatrix[16];
  float sourceMatrix[16];
  BuildListenerMatrix(settings.listener, listenerMatrix);
  BuildSourceMatrix(trajectory.PositionAt(0.0), sourceMatrix);

  RenderResult result;
  result.latencyFrames = settings.keepLatency ? 0
                                              : ProbeLatency(definition, rate, settings.parameters,
                                                             listenerMatrix, sourceMatrix);
  result.output.sampleRateHz = rate;
  result.output.samples.assign(2 * inputFrames, 0.0f);

  // The input, then as much silence as the latency, so that the tail comes out too.
  const std::size_t totalFrames = inputFrames + result.latencyFrames;
  const std::size_t bufferFrames = settings.bufferFrames;
  std::vector<float> in(2 * bufferFrames);
  std::vector<float> out(2 * bufferFrames);

  const auto start = std::chrono::steady_clock::now();
  HostedEffect effect(definition, rate, settings.parameters);
  effect.SetHostFactors(settings.outputFactor, settings.attenuationAngleDegrees);
  ProgressBar progress(totalFrames);
  for (std::size_t first = 0; first < totalFrames; first += bufferFrames) {
    if (Interrupted()) throw ToolError("interrupted", kExitInterrupted);
    const std::size_t frames = std::min(bufferFrames, totalFrames - first);
    const std::size_t fromInput = first < inputFrames ? std::min(frames, inputFrames - first) : 0;
    std::copy_n(input.samples.begin() + static_cast<std::ptrdiff_t>(2 * first), 2 * fromInput,
                in.begin());
    std::fill(in.begin() + static_cast<std::ptrdiff_t>(2 * fromInput), in.end(), 0.0f);

    // The host places the source where it is at the start of the buffer.
    BuildSourceMatrix(trajectory.PositionAt(static_cast<double>(first) / rate), sourceMatrix);
    effect.Process(in.data(), out.data(), static_cast<std::uint32_t>(frames), listenerMatrix,
                   sourceMatrix);

    // Output frame i is input frame i - latency.
    for (std::size_t i = 0; i < frames; ++i) {
      const std::size_t frame = first + i;
      if (frame < result.latencyFrames) continue;
      const std::size_t target = frame - result.latencyFrames;
      if (target >= inputFrames) break;
      result.output.samples[2 * target] = out[2 * i];
      result.output.samples[2 * target + 1] = out[2 * i + 1];
    }
    progress.Update(first + frames);
  }
  progress.Finish();
  result.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

}  // namespace veltrix::render
