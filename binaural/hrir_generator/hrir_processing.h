// Processing of a measured HRIR set into the form the renderer holds: the set equalised to a
// neutral diffuse field (DiffuseFieldFilter, Equalise), then every response split into a
// truncated minimum-phase response and an onset delay in fractional frames (ProcessSet).
// Blending minimum-phase responses never comb-filters, and the delays carry the interaural time
// difference on their own, fitted to the low-frequency delay listeners hear.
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
  // Below the third of an octave centred on this, the magnitude of every minimum-phase response
  // continues flat at its level in that band (a measurement's loudspeaker rolls off there); 0
  // keeps it as it is.
  double flatBelowHz = 0.0;
  // The interaural delay each direction's onset delays reproduce: that of the pair below this
  // frequency (LowFrequencyDelayFrames), or with 0 the broadband cross-correlation peak.
  double lowFrequencyItdHz = 0.0;
  // The head's range: no fitted interaural delay is longer (only with lowFrequencyItdHz); 0 for
  // no limit.
  double maxInterauralDelaySeconds = 0.0;
  // Applied to every response before the split (DiffuseFieldFilter); empty for none. The
  // minimum-phase responses take the magnitude of the whole filtered response, the onset
  // delays' alignment and truncationDistanceDb the filtered response, Equalise'd to twice the
  // measured taps.
  std::vector<double> equalisationFilter;
};

// The settings the embedded set is made with.
inline constexpr double kValidLowHz = 200.0;  // the KEMAR measurement's loudspeaker rolls off below
inline constexpr double kValidHighHz = 18000.0;  // the top of the range the equalisation inverts
inline constexpr double kItdCutoffHz = 1500.0;   // the interaural delay listeners use lies below
inline constexpr double kHeadRangeSeconds = 720e-6;  // the longest interaural delay a fit gives

// Diffuse-field equalisation: the range inverted and the smoothing of the average.
struct Equalisation {
  double lowHz = kValidLowHz;    // the filter continues flat below
  double highHz = kValidHighHz;  // and above
  double smoothingOctaves = 1.0 / 3.0;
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

// The variant whose magnitude continues flat below `flatBelowHz` (Options::flatBelowHz); 0 keeps
// it as it is.
std::vector<double> MinimumPhase(const std::vector<double>& response, double flatBelowHz,
                                 double sampleRateHz);

// The lag in fractional frames at which `late` best matches `early` delayed, below `cutoffHz`
// only: their cross-correlation with the cross-spectrum weighted in full up to two thirds of
// the cutoff and tapered (half a Hann window) to nothing at it, its peak searched within
// +-maxLagFrames. The interaural delay that the auditory system reads from the fine structure.
double LowFrequencyDelayFrames(const std::vector<double>& late, const std::vector<double>& early,
                               double cutoffHz, double sampleRateHz, double maxLagFrames);

// The onset delays of one direction, left then right, as InterauralDelays but with the
// difference set so that the delayed kept pair has the measured pair's LowFrequencyDelayFrames
// below `cutoffHz`, limited to +-maxItdFrames (0: no limit).
void LowFrequencyInterauralDelays(const std::vector<double>& measuredLeft,
                                  const std::vector<double>& measuredRight,
                                  const std::vector<double>& keptLeft,
                                  const std::vector<double>& keptRight, double alignmentLeftFrames,
                                  double alignmentRightFrames, double cutoffHz, double sampleRateHz,
                                  double maxItdFrames, float delays[kEarCount]);

// The share of the sphere (summing to 1) each direction stands for: of an even sampling of the
// sphere, the part nearest to it. Regions a set leaves out (below its lowest ring) go to the
// directions nearest them.
std::vector<double> SolidAngleWeights(const Direction* directions, int count);

// The diffuse-field power average: the power spectra of both ears' responses averaged over the
// directions with `weights` (summing to 1), on the bins 0 to size / 2 of the transform
// MinimumPhase uses (32768 points for sets of up to 4096 taps).
std::vector<double> DiffuseFieldPower(const MeasuredSet& set, const std::vector<double>& weights,
                                      int threadCount = 0);

// `power` on a linear frequency grid from 0, each bin averaged over the band `octaves` wide
// centred on it.
std::vector<double> SmoothedPower(const std::vector<double>& power, double octaves);

// The diffuse-field equalisation filter of a set: minimum-phase, 4096 taps at the set's rate,
// with the inverse magnitude of the set's solid-angle-weighted diffuse-field average, smoothed,
// between equalisation.lowHz and highHz and continuing flat beyond, scaled so that the
// equalised average is 0 dB over that range (a diffuse source keeps its level).
std::vector<double> DiffuseFieldFilter(const MeasuredSet& set, const Equalisation& equalisation,
                                       int threadCount = 0);

// Every response of the set convolved with `filter`, measuredTapCount taps each, in the set's
// layout. Delays stay inside the responses; a common filter leaves every interaural cue as it
// is.
std::vector<float> Equalise(const MeasuredSet& set, const std::vector<double>& filter);
// The same, `outputTapCount` taps each (longer keeps the filter's tail).
std::vector<float> Equalise(const MeasuredSet& set, const std::vector<double>& filter,
                            int outputTapCount);

// `options` with the embedded set's processing added: the set's own DiffuseFieldFilter (default
// Equalisation), magnitudes flat below kValidLowHz, onset delays fitted to the interaural delay
// below kItdCutoffHz within kHeadRangeSeconds. What a converted set needs to sound as the
// embedded one does.
Options EmbeddedProcessing(const MeasuredSet& set, Options options);

// The whole set: minimum-phase split, truncation and onset delays of every response. Returns
// false and says why in `error` when the set or the options are unusable (sizes out of range,
// a non-finite sample); `out` is then left empty.
bool ProcessSet(const MeasuredSet& set, const Options& options, ProcessedSet& out,
                std::string& error);

}  // namespace veltrix::binaural::hrir_processing
