// Fixtures for the portable processor's tests: a locked processor driven directly, the
// plug-in's full path driven as the host does, and the measurements the tests compare.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "abi/host_records.h"
#include "abi/platform_contract.h"

namespace veltrix::testing {

// One processor from the portable factory, locked mono -> stereo at `rate`, 1024 frames.
class DirectProcessor {
 public:
  explicit DirectProcessor(std::uint32_t rate, float minGainDb = -96.0f, float maxGainDb = 12.0f,
                           float unityMetres = 1.0f, float cutoffMetres = 1000.0f);
  ~DirectProcessor();
  DirectProcessor(const DirectProcessor&) = delete;
  DirectProcessor& operator=(const DirectProcessor&) = delete;

  bool ok() const { return xapo_ != nullptr && parameters_ != nullptr; }
  void SetPosition(float x, float y, float z);
  void SetEnvironment(std::int32_t environment);
  // Renders whole blocks of `input` (its length a multiple of 1024), stereo interleaved out.
  std::vector<float> Render(const std::vector<float>& input, bool enabled = true);
  // Renders one block of `frames` frames.
  void RenderBlock(const float* mono, float* stereo, std::uint32_t frames, bool enabled);

  IXAPO* xapo() const { return xapo_; }
  IXAPOHrtfParameters* parameters() const { return parameters_; }

 private:
  IXAPO* xapo_ = nullptr;
  IXAPOHrtfParameters* parameters_ = nullptr;
};

// One effect instance of the plug-in on its default binding, as the host drives it: listener
// at the origin facing the host's +z, stereo buffers, the instance's one-block delay included.
class PluginSource {
 public:
  explicit PluginSource(std::uint32_t rate);
  ~PluginSource();
  PluginSource(const PluginSource&) = delete;
  PluginSource& operator=(const PluginSource&) = delete;

  bool rendering() const;  // the instance holds a complete processor
  void SetParameter(std::int32_t index, float value);
  // Source position in the host's frame: +x right, +y up, +z forward.
  void SetHostPosition(float x, float y, float z);
  // Feeds `mono` on both input channels, in buffers of `bufferFrames`; returns the stereo out.
  std::vector<float> Render(const std::vector<float>& mono, std::uint32_t bufferFrames = 512);

 private:
  HostEffectState state_{};
  SpatialSourceInfo info_{};
};

// In-place radix-2 transform (size a power of two); the inverse is scaled by 1/n.
void Fft(std::vector<std::complex<double>>& a, bool inverse);

std::vector<float> WhiteNoise(std::size_t frames, std::uint32_t seed = 1);
std::vector<float> Sine(std::size_t frames, double hz, std::uint32_t rate, double amplitude);
// One channel of an interleaved stereo signal, from frame `from` on.
std::vector<float> Channel(const std::vector<float>& stereo, int channel, std::size_t from = 0);

// Welch power spectrum (Hann, half overlap) of `segment` points.
std::vector<double> PowerSpectrum(const std::vector<float>& x, int segment);
// Root-mean-square dB difference of two power spectra over [loHz, hiHz].
double LogSpectralDistanceDb(const std::vector<double>& a, const std::vector<double>& b,
                             double rate, double loHz, double hiHz);
// Delay of `right` behind `left` in seconds, from the peak of their cross-correlation
// (interpolated), searched within +-maxLagSeconds.
double InterauralDelaySeconds(const std::vector<float>& left, const std::vector<float>& right,
                              double rate, double maxLagSeconds = 0.0015);
// The same below 1.5 kHz (weighted in full to 1 kHz, tapered to nothing at 1.5 kHz), within
// +-1.5 ms: the interaural delay listeners use, which the broadband peak need not be.
double LowFrequencyInterauralDelaySeconds(const std::vector<float>& left,
                                          const std::vector<float>& right, double rate);
// Level of left over right, dB.
double InterauralLevelDb(const std::vector<float>& left, const std::vector<float>& right);
double EnergyDb(const std::vector<float>& x);
// Largest |x[n] - x[n-1]|.
double MaxStep(const std::vector<float>& x);

// The response of one direction and ear as the processor's set holds it at `rate`, with its
// onset delay put back (band-limited fractional delay).
std::vector<double> SetResponse(std::uint32_t rate, int direction, int ear);
// The measured response (512 taps at 44.1 kHz, delay included) as the measured set holds it.
std::vector<double> MeasuredResponse(int direction, int ear);
// The same, diffuse-field equalised as the embedded set is (1024 taps): what it should render.
std::vector<double> EqualisedResponse(int direction, int ear);
// Direct (time-domain) convolution.
std::vector<float> Convolve(const std::vector<float>& x, const std::vector<double>& h);
// The measured direction nearest to a direction, when BlendForDirection gives it alone.
int MeasuredDirectionAt(float x, float y, float z);

}  // namespace veltrix::testing
