// The interaural delay listeners use: the one below 1.5 kHz, read from a pair's spectra.
#pragma once

#include <complex>
#include <vector>

namespace veltrix::testing {

// Right ear's delay minus the left's, in seconds: the peak of the pair's cross-correlation with
// the cross-spectrum weighted in full to 1 kHz and tapered (half a Hann window) to nothing at
// 1.5 kHz, searched within +-1 ms in 5 us steps and then to 0.1 us around the best. `left` and
// `right` hold bins 0 upwards, `binHz` apart.
double LowFrequencyItdSeconds(const std::vector<std::complex<double>>& left,
                              const std::vector<std::complex<double>>& right, double binHz);

}  // namespace veltrix::testing
