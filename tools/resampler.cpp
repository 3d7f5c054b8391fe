#include "tools/resampler.h"

#include <soxr.h>

#include <cmath>
#include <string>

#include "tools/tool_error.h"

namespace veltrix::render {

StereoAudio Resample(const StereoAudio& audio, std::uint32_t sampleRateHz) {
  if (audio.sampleRateHz == sampleRateHz) return audio;
  StereoAudio out;
  out.sampleRateHz = sampleRateHz;
  const double ratio = static_cast<double>(sampleRateHz) / audio.sampleRateHz;
  const std::size_t frames =
      static_cast<std::size_t>(std::llround(static_cast<double>(audio.frames()) * ratio));
  out.samples.assign(frames * 2, 0.0f);
  if (frames == 0 || audio.frames() == 0) return out;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_LINEAR_PHASE);
  std::size_t used = 0;
  std::size_t made = 0;
  const soxr_error_t error =
      soxr_oneshot(audio.sampleRateHz, sampleRateHz, 2, audio.samples.data(), audio.frames(), &used,
                   out.samples.data(), frames, &made, &io, &quality, nullptr);
  if (error != nullptr) {
    throw ToolError("cannot resample from " + std::to_string(audio.sampleRateHz) + " Hz to " +
                    std::to_string(sampleRateHz) + " Hz: " + error);
  }
  return out;
}

}  // namespace veltrix::render
