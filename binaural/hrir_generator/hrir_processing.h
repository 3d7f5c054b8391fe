// Processing of a measured HRIR set into the form the renderer holds: every response split into a
// truncated minimum-phase response and an onset delay in fractional frames. Blending
// minimum-phase responses never comb-filters, and the delays carry the interaural time
// difference on their own.
//
// Plain arrays in, plain arrays out: no file format and no I/O here, so that the build-time table
// generator and the set converter share one processing. Depends on the C++ standard library
// only. Each call is self-contained and may run on any thread; ProcessSet spreads its work over
// threads of its own.
#pragma once

#include <string>
#include <vector>

namespace veltrix::binaural::hrir_processing {

inline constexpr int kEarCount = 2;  // 0 left, 1 right

// One measured direction in the measurement's own angles: azimuth in degrees counter-clockwise
// from the front seen from above (90 is the listener's left), elevation in degrees up from the
// horizontal plane.
struct Direction {
  double azimuthDeg;
  double elevationDeg;
};

// A measured set, borrowed read-only from the caller. `responses` holds, per direction, the left
// then the right ear's response, `measuredTapCount` frames each at `sampleRateHz`, with the
// propagation delay inside the response (as measured).
struct MeasuredSet {
  const float* responses;
  const Direction* directions;
  int directionCount;
  int measuredTapCount;
  double sampleRateHz;
};

struct Options {
  int keptTapCount = 0;  // taps kept of each minimum-phase response, at most measuredTapCount
  int fadeTapCount = 0;  // taps at the end of the kept ones that fade out (half a Hann window)
  int threadCount = 0;   // 0: one per core, at most 16
};

// The processed set, in the measured set's direction order.
struct ProcessedSet {
  // Per direction, left then right: keptTapCount taps each, minimum-phase, onset removed.
  std::vector<float> responses;
  // Per direction, left then right: the onset delay in fractional frames at the set's rate.
  std::vector<float> onsetDelayFrames;
  // Per response: the untruncated minimum-phase response, measuredTapCount frames.
  std::vector<std::vector<double>> minimumPhase;
  // Per response: SpectralDistanceDb of the kept response against the measured one.
  std::vector<double> truncationDistanceDb;
};

// The minimum-phase response with the magnitude of `response` (by folding the real cepstrum),
// of the same length. Magnitudes more than 100 dB below the response's peak are raised to that
// floor first, so that deep notches stay finite.
std::vector<double> MinimumPhase(const std::vector<double>& response);

// The lag in fractional frames (to 1e-4) at which `late` best matches `early` delayed: the peak
// of their cross-correlation, band-limited by the frame rate. Both have the same length.
double CorrelationPeakFrames(const std::vector<double>& late, const std::vector<double>& early);

// The first `taps` taps of `response`, the last `fadeTaps` of them faded out by half a Hann
// window. Requires 0 <= fadeTaps <= taps <= response.size().
std::vector<double> Truncate(const std::vector<double>& response, int taps, int fadeTaps);

// Root-mean-square difference in dB of the two responses' magnitude spectra from 200 Hz to
// 16 kHz (the measurement's valid range), on bins of at most 10.8 Hz at 44.1 kHz.
double SpectralDistanceDb(const std::vector<double>& a, const std::vector<double>& b,
                          double sampleRateHz);

// The onset delays of one direction, left then right, in fractional frames. Each ear's
// alignment (the lag at which its minimum-phase response matches the measured one best) gives
// their mean; their difference is set so that the interaural cross-correlation of the delayed
// kept pair peaks where that of the measured pair does.
void InterauralDelays(const std::vector<double>& measuredLeft,
                      const std::vector<double>& measuredRight, const std::vector<double>& keptLeft,
                      const std::vector<double>& keptRight, double alignmentLeftFrames,
                      double alignmentRightFrames, float delays[kEarCount]);

// The whole set: minimum-phase split, truncation and onset delays of every response. Returns
// false and says why in `error` when the set or the options are unusable (sizes out of range,
// a non-finite sample); `out` is then left empty.
bool ProcessSet(const MeasuredSet& set, const Options& options, ProcessedSet& out,
                std::string& error);

}  // namespace veltrix::binaural::hrir_processing
