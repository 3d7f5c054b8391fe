// Writes small SOFA files (netCDF-4, as the SOFA format is) for the tests of veltrix-hrtf:
// SimpleFreeFieldHRIR sets made by a model, and damaged variants of them.
#pragma once

#include <string>
#include <vector>

namespace veltrix::testing {

struct SofaContents {
  std::string convention = "SimpleFreeFieldHRIR";
  double sampleRateHz = 48000.0;
  int receiverCount = 2;
  int tapCount = 0;
  // Per measurement: azimuth (degrees, counter-clockwise from the front), elevation (degrees),
  // distance (metres).
  std::vector<double> positions;
  // Per measurement, per receiver, tapCount taps.
  std::vector<float> responses;
  // Receiver positions (x front, y left, z up), receiverCount triplets; the default puts
  // receiver 0 at the left ear.
  std::vector<double> receivers = {0.0, 0.0875, 0.0, 0.0, -0.0875, 0.0};
  // When set, Data.SamplingRate holds one value per measurement instead of one in all.
  bool ratePerMeasurement = false;
};

// Writes `contents` to `path`; false with a reason in `error` when netCDF fails.
bool WriteSofa(const std::string& path, const SofaContents& contents, std::string& error);

}  // namespace veltrix::testing
