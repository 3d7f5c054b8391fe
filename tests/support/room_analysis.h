// Measurements of a room's impulse response (one ear or a pair), written independently of the
// reverberator: decay per octave, echo density, periodicity, spectral fine structure and
// interaural coherence. Times in seconds, levels in dB.
#pragma once

#include <vector>

namespace veltrix::testing {

// `x` filtered to the octave around `centreHz` (zero phase, smooth band edges).
std::vector<double> OctaveBand(const std::vector<double>& x, double rate, double centreHz);

// Decay time from the Schroeder integral between -5 and -25 dB, scaled to 60 dB (T20).
double T20Seconds(const std::vector<double>& x, double rate);

// The first time at which the normalised echo density (the share of samples beyond one
// standard deviation in a 20 ms Hann window, over a Gaussian's share) reaches 1.
double EchoDensityTimeSeconds(const std::vector<double>& x, double rate);

// Largest |autocorrelation| at lags of 2 to 60 ms of the tail from `fromSeconds`, lasting
// `lengthSeconds`, its exponential decay (`t60Seconds`) removed first.
double TailPeriodicity(const std::vector<double>& x, double rate, double fromSeconds,
                       double lengthSeconds, double t60Seconds);

// Standard deviation (dB) of the tail's power spectrum about its third-octave smoothing,
// 300 Hz to 8 kHz: a Hann window from `fromSeconds` at least `lengthSeconds` long (a power of
// two of frames), the decay (`t60Seconds`) removed first. Exponentially decaying Gaussian noise
// gives about 5.6 dB.
double FineStructureDb(const std::vector<double>& x, double rate, double fromSeconds,
                       double lengthSeconds, double t60Seconds);

// Zero-lag normalised cross-correlation of two signals in the octave around `centreHz`,
// from `fromSeconds` on.
double InterauralCoherence(const std::vector<double>& left, const std::vector<double>& right,
                           double rate, double centreHz, double fromSeconds);

}  // namespace veltrix::testing
