/*
 * Renders test signals through the binaural processor and turns the stereo result into numbers
 * that can be compared. A signal can go straight to the processor in blocks of 1024 frames, or
 * through the plug-in's create, set-parameter, process and release callbacks. Either way the
 * output is interleaved, so it has to be split per ear before the spectrum, delay and level
 * measurements can read it. Reference responses, taken from the processor's set or the measured
 * tables, can be convolved with the same input to give the expected output. The spectrum and delay
 * measurements share one transform, which needs power-of-two sizes.
 */
#include "tests/support/binaural_fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "binaural/hrir_set.h"
#include "binaural/portable_factory.h"
#include "core/block_renderer.h"
#include "core/effect_instance.h"
#include "tests/support/measured_hrirs.h"

namespace veltrix::testing {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Rounds up to a power of two: 5 gives 8, 8 stays 8, and 0 gives 1.
std::size_t NextPow2(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

void Fft(std::vector<std::complex<double>>& a, bool inverse) {
  const std::size_t n = a.size();
  // Bit-reversal reordering: j counts in step with i but carries from the top bit down. For n = 8,
  // i = 1, 2, 3, 4 meets j = 4, 2, 6, 1. Swapping only when i < j exchanges each pair once;
  // without that test the second visit would undo the first.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Butterflies merge transforms of length len / 2 into length len, which relies on the reordering
  // above.
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = 2 * kPi / static_cast<double>(len) * (inverse ? 1 : -1);
    const std::complex<double> wl(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (std::size_t j = 0; j < len / 2; ++j) {
        const auto u = a[i + j], v = a[i + j + len / 2] * w;
        a[i + j] = u + v;
        a[i + j + len / 2] = u - v;
        w *= wl;
      }
    }
  }
  if (inverse) {
    for (auto& v : a) v /= static_cast<double>(n);
  }
}

DirectProcessor::DirectProcessor(std::uint32_t rate, float minGainDb, float maxGainDb,
                                 float unityMetres, float cutoffMetres) {
  // The maximum gain goes in before the minimum, the reverse of the constructor's own parameter
  // order.
  HrtfDistanceDecay decay{0, maxGainDb, minGainDb, unityMetres, cutoffMetres};
  HrtfDirectivity directivity{0, 1.0f};
  HrtfApoInit init{&decay, &directivity};
  // Every early return leaves parameters_ null, so ok() reports the failure and the destructor
  // releases whatever was obtained.
  if (Failed(binaural::CreatePortableHrtfProcessor(&init, &xapo_)) || xapo_ == nullptr) return;
  void* parameters = nullptr;
  if (Failed(xapo_->vtbl->QueryInterface(xapo_, &kIidXapoHrtfParameters, &parameters))) return;
  parameters_ = static_cast<IXAPOHrtfParameters*>(parameters);
  WAVEFORMATEX in{1, 1, rate, rate * 2, 2, 16, 0};
  WAVEFORMATEX out{1, 2, rate, rate * 4, 4, 16, 0};
  XapoLockParameters inLock{&in, 1024};
  XapoLockParameters outLock{&out, 1024};
  if (Failed(xapo_->vtbl->LockForProcess(xapo_, 1, &inLock, 1, &outLock))) {
    // An unlocked processor must not pass ok(), so the parameter interface is dropped here; xapo_
    // stays held for the destructor.
    parameters_->vtbl->Release(parameters_);
    parameters_ = nullptr;
  }
}

DirectProcessor::~DirectProcessor() {
  // QueryInterface gave this pointer a reference of its own, so both pointers need a Release.
  if (parameters_ != nullptr) parameters_->vtbl->Release(parameters_);
  if (xapo_ != nullptr) xapo_->vtbl->Release(xapo_);
}

// Dereferences parameters_ unchecked, so ok() must hold first; SetEnvironment has the same
// precondition.
void DirectProcessor::SetPosition(float x, float y, float z) {
  const HrtfPosition position{x, y, z};
  parameters_->vtbl->SetSourcePosition(parameters_, &position);
}

void DirectProcessor::SetEnvironment(std::int32_t environment) {
  parameters_->vtbl->SetEnvironment(parameters_, environment);
}

void DirectProcessor::RenderBlock(const float* mono, float* stereo, std::uint32_t frames,
                                  bool enabled) {
  // The buffer record takes a non-const pointer, hence the cast. `frames` must stay within the
  // 1024 locked in the constructor.
  XapoBufferParameters in{const_cast<float*>(mono), kBufferValid, frames};
  XapoBufferParameters out{stereo, kBufferSilent, 0};
  xapo_->vtbl->Process(xapo_, 1, &in, 1, &out, enabled ? 1 : 0);
}

std::vector<float> DirectProcessor::Render(const std::vector<float>& input, bool enabled) {
  std::vector<float> out(input.size() * 2, 0.0f);
  // Only whole blocks are rendered. An input of 2500 samples gives two blocks, and the last 452
  // output frames keep their initial zeros.
  for (std::size_t at = 0; at + 1024 <= input.size(); at += 1024) {
    RenderBlock(input.data() + at, out.data() + 2 * at, 1024, enabled);
  }
  return out;
}

PluginSource::PluginSource(std::uint32_t rate) {
  state_.sampleRate = rate;
  // The state points into this same object, so later changes to info_ reach the callbacks without
  // another call; copying is deleted in the class, which keeps that pointer valid.
  state_.spatialInfo = &info_;
  // Steps of 5 hit elements 0, 5, 10 and 15, the diagonal of a 4x4 matrix, making it the identity.
  for (int i = 0; i < 4; ++i) info_.listenerMatrix[5 * i] = 1.0f;
  for (int i = 0; i < 4; ++i) info_.sourceMatrix[5 * i] = 1.0f;
  info_.outputFactor = 1.0f;
  CreateCallback(&state_);
}

PluginSource::~PluginSource() { ReleaseCallback(&state_); }

bool PluginSource::rendering() const {
  const auto* instance = static_cast<const EffectInstance*>(state_.effectData);
  return instance != nullptr && instance->processor != nullptr &&
         instance->hrtfParameters != nullptr;
}

void PluginSource::SetParameter(std::int32_t index, float value) {
  SetFloatParameterCallback(&state_, index, value);
}

void PluginSource::SetHostPosition(float x, float y, float z) {
  // Elements 12 to 14 are the translation of a column-major matrix; the rotation stays the
  // identity.
  info_.sourceMatrix[12] = x;
  info_.sourceMatrix[13] = y;
  info_.sourceMatrix[14] = z;
}

std::vector<float> PluginSource::Render(const std::vector<float>& mono,
                                        std::uint32_t bufferFrames) {
  std::vector<float> in(2 * mono.size()), out(2 * mono.size(), 0.0f);
  for (std::size_t i = 0; i < mono.size(); ++i) in[2 * i] = in[2 * i + 1] = mono[i];
  // The last buffer may be short: 1200 frames at 512 go in as 512, 512 and 176. `bufferFrames`
  // must be above zero or the loop would not advance.
  for (std::size_t at = 0; at < mono.size(); at += bufferFrames) {
    const auto frames =
        static_cast<std::uint32_t>(std::min<std::size_t>(bufferFrames, mono.size() - at));
    ProcessCallback(&state_, in.data() + 2 * at, out.data() + 2 * at, frames, 2, 2);
  }
  return out;
}

std::vector<float> WhiteNoise(std::size_t frames, std::uint32_t seed) {
  std::vector<float> x(frames);
  std::uint32_t s = seed * 2654435761u + 12345u;
  for (auto& v : x) {
    s = s * 1664525u + 1013904223u;
    // The top 24 bits scale to [0, 1), then shift and halve to [-0.25, 0.25). The same seed
    // repeats the same signal.
    v = static_cast<float>((s >> 8) * (1.0 / 16777216.0) - 0.5) * 0.5f;
  }
  return x;
}

std::vector<float> Sine(std::size_t frames, double hz, std::uint32_t rate, double amplitude) {
  std::vector<float> x(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    x[i] = static_cast<float>(amplitude * std::sin(2 * kPi * hz * static_cast<double>(i) / rate));
  }
  return x;
}

std::vector<float> Channel(const std::vector<float>& stereo, int channel, std::size_t from) {
  std::vector<float> x;
  for (std::size_t i = from; 2 * i + 1 < stereo.size(); ++i) x.push_back(stereo[2 * i + channel]);
  return x;
}

// `segment` must be a power of two for Fft. Powers are not corrected for the window's gain, so
// compare only spectra made with the same segment length.
std::vector<double> PowerSpectrum(const std::vector<float>& x, int segment) {
  std::vector<double> power(static_cast<std::size_t>(segment / 2 + 1), 0.0);
  std::vector<std::complex<double>> buffer(static_cast<std::size_t>(segment));
  int count = 0;
  // Segments start half a length apart: 2048 samples at 1024 points give starts 0, 512 and 1024.
  // An input shorter than one segment yields all zeros.
  for (std::size_t at = 0; at + segment <= x.size(); at += segment / 2, ++count) {
    for (int i = 0; i < segment; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2 * kPi * i / segment);
      buffer[static_cast<std::size_t>(i)] = w * x[at + i];
    }
    Fft(buffer, false);
    for (std::size_t k = 0; k < power.size(); ++k) power[k] += std::norm(buffer[k]);
  }
  for (auto& p : power) p /= std::max(count, 1);
  return power;
}

double LogSpectralDistanceDb(const std::vector<double>& a, const std::vector<double>& b,
                             double rate, double loHz, double hiHz) {
  // Recovers the transform length from the bin count: 513 bins at 48000 Hz mean 1024 points and
  // 46.875 Hz per bin. `b` needs at least as many bins as `a`.
  const double binHz = rate / (2.0 * static_cast<double>(a.size() - 1));
  double sum = 0;
  int count = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const double hz = static_cast<double>(k) * binHz;
    if (hz < loHz || hz > hiHz) continue;
    // The small floor keeps the logarithm finite, and two empty bins compare as 0 dB.
    const double d = 10 * std::log10((a[k] + 1e-30) / (b[k] + 1e-30));
    sum += d * d;
    ++count;
  }
  return std::sqrt(sum / std::max(count, 1));
}

namespace {

// The peak of the cross-correlation of the pair, the cross-spectrum weighted in full up to two
// thirds of `cutoffHz` and tapered (half a Hann window) to nothing at it; 0 for no weighting.
double DelaySeconds(const std::vector<float>& left, const std::vector<float>& right, double rate,
                    double maxLagSeconds, double cutoffHz) {
  const std::size_t n = std::min(left.size(), right.size());
  // Padding to at least twice the length keeps the circular correlation's negative lags from
  // overlapping the positive ones.
  const std::size_t size = NextPow2(2 * n);
  std::vector<std::complex<double>> l(size), r(size);
  for (std::size_t i = 0; i < n; ++i) {
    l[i] = left[i];
    r[i] = right[i];
  }
  Fft(l, false);
  Fft(r, false);
  const double flatHz = 2.0 * cutoffHz / 3.0;
  for (std::size_t k = 0; k < size; ++k) {
    // Bins past size / 2 mirror the lower ones, so both halves get the same weight and the inverse
    // stays real.
    const double hz = static_cast<double>(std::min(k, size - k)) * rate / size;
    double weight = 1.0;
    if (cutoffHz > 0 && hz >= cutoffHz) {
      weight = 0.0;
    } else if (cutoffHz > 0 && hz > flatHz) {
      // With a cutoff of 1500 Hz the taper starts at 1000 Hz, and 1250 Hz is weighted 0.5.
      weight = 0.5 * (1.0 + std::cos(kPi * (hz - flatHz) / (cutoffHz - flatHz)));
    }
    l[k] = r[k] * std::conj(l[k]) * weight;
  }
  Fft(l, true);  // l[m] = sum right[i + m] left[i]
  const int maxLag = static_cast<int>(std::ceil(maxLagSeconds * rate));
  // Negative lags sit at the end of the array: with size 2048, lag -3 reads index 2045. The
  // transform must therefore be longer than the largest lag searched, plus the one neighbour read
  // below.
  auto at = [&](int m) {
    return l[static_cast<std::size_t>((m + static_cast<int>(size)) % static_cast<int>(size))]
        .real();
  };
  int best = -maxLag;
  for (int m = -maxLag; m <= maxLag; ++m) {
    // The strict comparison keeps the lowest lag on a tie, so silent input reports -maxLag rather
    // than zero.
    if (at(m) > at(best)) best = m;
  }
  // Fits a parabola through the peak and its neighbours for a sub-sample lag. Values 1, 3, 2 give
  // denom -3 and offset 1/6, towards the larger neighbour.
  const double y0 = at(best - 1), y1 = at(best), y2 = at(best + 1);
  const double denom = y0 - 2 * y1 + y2;
  const double offset = denom != 0 ? 0.5 * (y0 - y2) / denom : 0.0;
  return (best + offset) / rate;
}

}  // namespace

double InterauralDelaySeconds(const std::vector<float>& left, const std::vector<float>& right,
                              double rate, double maxLagSeconds) {
  return DelaySeconds(left, right, rate, maxLagSeconds, 0.0);
}

double LowFrequencyInterauralDelaySeconds(const std::vector<float>& left,
                                          const std::vector<float>& right, double rate) {
  return DelaySeconds(left, right, rate, 0.0015, 1500.0);
}

// Sums energy without dividing by length, so levels compare only between signals of equal length.
// Silence gives -3000 dB rather than minus infinity.
double EnergyDb(const std::vector<float>& x) {
  double e = 0;
  for (const float v : x) e += static_cast<double>(v) * v;
  return 10 * std::log10(e + 1e-300);
}

double InterauralLevelDb(const std::vector<float>& left, const std::vector<float>& right) {
  return EnergyDb(left) - EnergyDb(right);
}

double MaxStep(const std::vector<float>& x) {
  double step = 0;
  for (std::size_t i = 1; i < x.size(); ++i)
    step = std::max(step, std::fabs(double(x[i]) - x[i - 1]));
  return step;
}

std::vector<double> SetResponse(std::uint32_t rate, int direction, int ear) {
  const binaural::HrirRateSet* set = binaural::AcquireHrirRateSet(rate);
  // Responses lie ear by ear within each direction: direction 3, ear 1 is row 7, each row tapCount
  // long.
  const float* response =
      set->responses + (static_cast<std::size_t>(direction) * 2 + ear) * set->tapCount;
  const double onset = set->onsetDelayFrames[2 * direction + ear];
  constexpr int kHalf = 64;
  // Leaves room for the last tap, the delay rounded up and the trailing half of the sinc.
  const int length = set->tapCount + static_cast<int>(std::ceil(onset)) + kHalf + 1;
  std::vector<double> h(static_cast<std::size_t>(length), 0.0);
  for (int n = 0; n < length; ++n) {
    double sum = 0;
    for (int t = 0; t < set->tapCount; ++t) {
      const double d = n - t - onset;  // windowed sinc: a band-limited delay by `onset`
      if (std::fabs(d) >= kHalf) continue;
      const double sinc = d == 0 ? 1.0 : std::sin(kPi * d) / (kPi * d);
      const double w = 0.5 + 0.5 * std::cos(kPi * d / kHalf);
      sum += response[t] * sinc * w;
    }
    h[static_cast<std::size_t>(n)] = sum;
  }
  return h;
}

std::vector<float> Convolve(const std::vector<float>& x, const std::vector<double>& h) {
  std::vector<float> y(x.size(), 0.0f);
  for (std::size_t n = 0; n < x.size(); ++n) {
    double sum = 0;
    // Stops at x[0], treating earlier input as zero. The output is as long as the input, so the
    // tail of the response is cut off.
    const std::size_t top = std::min(h.size(), n + 1);
    for (std::size_t k = 0; k < top; ++k) sum += h[k] * x[n - k];
    y[n] = static_cast<float>(sum);
  }
  return y;
}

std::vector<double> MeasuredResponse(int direction, int ear) {
  const float* response = MeasuredHrir(direction, ear);
  return std::vector<double>(response, response + binaural::hrir_table::kMeasuredTapCount);
}

std::vector<double> EqualisedResponse(int direction, int ear) {
  const float* response = EqualisedHrir(direction, ear);
  return std::vector<double>(response, response + binaural::hrir_table::kEqualisedTapCount);
}

int MeasuredDirectionAt(float x, float y, float z) {
  const binaural::DirectionBlend blend = binaural::BlendForDirection(x, y, z);
  for (int i = 0; i < blend.count; ++i) {
    // A weight this close to 1 means one direction effectively stands alone; a real mix of
    // directions returns -1.
    if (blend.weight[i] > 0.999f) return blend.direction[i];
  }
  return -1;
}

}  // namespace veltrix::testing
