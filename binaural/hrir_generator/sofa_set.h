// A measured HRIR set read from a SOFA file (SimpleFreeFieldHRIR, through libmysofa) and checked
// for what a table needs: two ears, a rate of 8 to 192 kHz, 1 to 2048 taps, 1 to 4096 distinct
// directions, finite data and no silent response. Any grid and any measurement distance.
#pragma once

#include <string>
#include <vector>

#include "binaural/hrir_generator/hrir_processing.h"

namespace veltrix::binaural::sofa {

struct SofaSet {
  int sampleRateHz = 0;
  int tapCount = 0;             // measured taps of every response
  double distanceMetres = 0.0;  // mean distance of the sources
  // In the measurement's angles (azimuth counter-clockwise from the front in [0, 360),
  // elevation up); a pole's azimuth is 0.
  std::vector<hrir_processing::Direction> directions;
  // Per direction, left then right, tapCount taps each, the propagation delay inside.
  std::vector<float> responses;
  // Per direction, left then right: delays in frames that the file gives apart from the
  // responses (Data.Delay), to add to the onsets.
  std::vector<float> extraDelayFrames;
};

// Reads and checks `path`. False with one line saying why in `error`.
bool ReadSofaSet(const std::string& path, SofaSet& set, std::string& error);

}  // namespace veltrix::binaural::sofa
