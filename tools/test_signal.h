// The built-in input, used when IN is "-": a few seconds of speech-like bursts, so the tool
// needs no file to show what the effect does.
#pragma once

#include <cstdint>

#include "tools/stereo_audio.h"

namespace veltrix::render {

inline constexpr double kTestSignalSeconds = 8.0;

// Syllable-like bursts of 80 to 300 ms, each a voiced buzz with two moving formants mixed with
// broadband noise (which carries the direction cues best), with short pauses between them and
// longer ones between "phrases". The same samples on both channels; peaks near -6 dBFS. The
// same every time for a given rate.
StereoAudio MakeTestSignal(std::uint32_t sampleRateHz);

}  // namespace veltrix::render
