// Sample-rate conversion of a whole signal, through libsoxr.
#pragma once

#include <cstdint>

#include "tools/stereo_audio.h"

namespace veltrix::render {

// The signal at `sampleRateHz`, its length scaled by the rate ratio and rounded; the same
// signal when the rates already agree. High quality, linear phase, so events keep their time.
// Throws ToolError.
StereoAudio Resample(const StereoAudio& audio, std::uint32_t sampleRateHz);

}  // namespace veltrix::render
