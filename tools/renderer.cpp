/*
 * Pulls two-channel frames from the source, passes them through one HostedEffect and hands the
 * result to the sink, a buffer at a time. The latency is settled before the loop, because it sets
 * both how many leading output frames are dropped and how much silence follows the input. The
 * running count of processed frames gives each buffer's source position and lines the output up
 * with the input.
 */
#include "tools/renderer.h"

#include <algorithm>
#include <chrono>

#include "tools/interruption.h"
#include "tools/latency_probe.h"
#include "tools/tool_error.h"

namespace veltrix::render {

RenderResult Render(const AudioEffectDefinition& definition, FrameSource& input,
                    const Trajectory& trajectory, const RenderSettings& settings, FrameSink& output,
                    const std::function<void()>& afterEachBuffer) {
  const std::uint32_t rate = input.sampleRateHz();
  float listenerMatrix[16];
  float sourceMatrix[16];
  BuildListenerMatrix(settings.listener, listenerMatrix);
  // The latency probe sees the source at its starting position; the loop rebuilds this matrix for
  // each buffer, while the listener's stays fixed.
  BuildSourceMatrix(trajectory.PositionAt(0.0), sourceMatrix);

  RenderResult result;
  result.latencyFrames = settings.keepLatency ? 0
                                              : ProbeLatency(definition, rate, settings.parameters,
                                                             listenerMatrix, sourceMatrix);

  // The input, then as much silence as the latency, so that the tail comes out too; output
  // frame i is processed frame i + latency, up to as many frames as the input had.
  const std::size_t bufferFrames = settings.bufferFrames;
  std::vector<float> in(2 * bufferFrames);
  std::vector<float> out(2 * bufferFrames);
  std::uint64_t inputFrames = 0;
  bool inputEnded = false;
  std::uint64_t silenceLeft = result.latencyFrames;
  std::uint64_t processed = 0;

  const auto start = std::chrono::steady_clock::now();
  HostedEffect effect(definition, rate, settings.parameters);
  effect.SetHostFactors(settings.outputFactor, settings.attenuationAngleDegrees);
  while (true) {
    StopIfInterrupted();
    std::size_t frames = 0;
    // A short read does not end the input; only a read of 0 frames does.
    while (!inputEnded && frames < bufferFrames) {
      const std::size_t got = input.Read(in.data() + 2 * frames, bufferFrames - frames);
      if (got == 0) inputEnded = true;
      frames += got;
      inputFrames += got;
    }
    // Silence may share a buffer with the last input: 1000 frames at latency 100 with 512-frame
    // buffers run as 512, then 488 + 24 silent, then 76 silent.
    if (inputEnded && frames < bufferFrames && silenceLeft > 0) {
      const std::size_t silence =
          static_cast<std::size_t>(std::min<std::uint64_t>(bufferFrames - frames, silenceLeft));
      std::fill_n(in.data() + 2 * frames, 2 * silence, 0.0f);
      frames += silence;
      silenceLeft -= silence;
    }
    if (frames == 0) break;

    // The host places the source where it is at the start of the buffer.
    BuildSourceMatrix(trajectory.PositionAt(static_cast<double>(processed) / rate), sourceMatrix);
    effect.Process(in.data(), out.data(), static_cast<std::uint32_t>(frames), listenerMatrix,
                   sourceMatrix);

    // In that example the three buffers yield 412, 512 and 76 frames, 1000 in all. A buffer lying
    // wholly within the latency writes nothing.
    const std::uint64_t firstKept = std::max<std::uint64_t>(processed, result.latencyFrames);
    const std::uint64_t end = processed + frames;
    std::uint64_t last = end;
    if (inputEnded) last = std::min(last, inputFrames + result.latencyFrames);
    if (last > firstKept) {
      output.Write(out.data() + 2 * (firstKept - processed),
                   static_cast<std::size_t>(last - firstKept));
      result.frames += last - firstKept;
    }
    processed = end;
    if (afterEachBuffer) afterEachBuffer();
  }
  result.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

}  // namespace veltrix::render
