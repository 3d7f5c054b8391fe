// Band-limited fractional delay: a Kaiser-windowed sinc sampled at evenly spaced fractions, so
// that a delay line can be read between samples (the ears' onset delays, moving smoothly).
#pragma once

#include <vector>

namespace veltrix::binaural {

struct FractionalDelayTable {
  int halfTaps = 0;  // the kernel reads halfTaps - 1 samples before and halfTaps after
  int phases = 0;    // rows per sample; phases + 1 rows, the last one a whole sample later
  // (phases + 1) x (2 * halfTaps) coefficients. Row r delays by r / phases of a frame: tap j
  // weighs the sample at offset j - halfTaps + 1 from the integer read position.
  std::vector<float> coefficients;
};

// Builds the table; every row sums to 1 (unit gain at DC). Allocates.
FractionalDelayTable BuildFractionalDelayTable(int halfTaps, int phases);

}  // namespace veltrix::binaural
