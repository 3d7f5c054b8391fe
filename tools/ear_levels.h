// The level at each ear over time, as the plot shows it.
#pragma once

#include <vector>

#include "tools/stereo_audio.h"

namespace veltrix::render {

inline constexpr double kSilenceDb = -60.0;  // levels are shown from here up

struct EarLevel {
  double timeSeconds;  // centre of the window
  double leftDb;       // RMS in dB relative to full scale, at least kSilenceDb
  double rightDb;
};

// RMS levels of both channels in windows of `windowSeconds`, one every `stepSeconds`.
std::vector<EarLevel> MeasureEarLevels(const StereoAudio& audio, double windowSeconds,
                                       double stepSeconds);

}  // namespace veltrix::render
