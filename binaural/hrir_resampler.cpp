#include "binaural/hrir_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>
#include <numbers>

namespace veltrix::binaural {
namespace {

namespace table = hrir_table;

// The interpolation kernel: a sinc cut off at kPassband of the lower rate's Nyquist frequency,
// kZeroCrossings wide on either side, under a Kaiser window (stop band about -85 dB).
constexpr int kZeroCrossings = 16;
constexpr double kKaiserBeta = 8.6;
constexpr double kPassband = 0.95;
constexpr std::align_val_t kAlignment{64};
constexpr std::size_t kHeaderBytes = 64;  // the HrirRateSet, padded to keep responses aligned
static_assert(sizeof(HrirRateSet) <= kHeaderBytes);

double BesselI0(double x) {
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k < 64; ++k) {
    const double half = x / (2.0 * k);
    term *= half * half;
    sum += term;
    if (term < sum * 1e-16) break;
  }
  return sum;
}

struct Kernel {
  double cutoff;     // cycles per input frame
  double halfWidth;  // input frames either side of the centre
  double windowNorm;

  double operator()(double offsetFrames) const {
    const double r = offsetFrames / halfWidth;
    if (r <= -1.0 || r >= 1.0) return 0.0;
    const double x = 2.0 * cutoff * offsetFrames;
    const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    return 2.0 * cutoff * sinc * BesselI0(kKaiserBeta * std::sqrt(1.0 - r * r)) / windowNorm;
  }
};

struct Row {
  int first;  // first input tap
  int count;  // input taps weighted
};

float Dot(const float* a, const float* b, int count) {
  float lanes[8] = {};
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    for (int l = 0; l < 8; ++l) lanes[l] += a[i + l] * b[i + l];
  }
  for (; i < count; ++i) lanes[0] += a[i] * b[i];
  return ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) +
         ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
}

template <typename T>
struct AlignedDelete {
  void operator()(T* p) const { ::operator delete(static_cast<void*>(p), kAlignment); }
};

template <typename T>
std::unique_ptr<T, AlignedDelete<T>> AllocateAligned(std::size_t bytes) {
  return std::unique_ptr<T, AlignedDelete<T>>(
      static_cast<T*>(::operator new(bytes, kAlignment, std::nothrow)));
}

}  // namespace

HrirRateSet* BuildHrirRateSet(const table::Table& source, std::uint32_t sampleRateHz) noexcept {
  if (sampleRateHz < kMinSampleRateHz || sampleRateHz > kMaxSampleRateHz) return nullptr;
  const int inTaps = source.header.tapCount;
  const int responseCount = source.header.directionCount * table::kEarCount;
  const double ratio = static_cast<double>(sampleRateHz) / source.header.sampleRateHz;
  const bool same = sampleRateHz == source.header.sampleRateHz;

  Kernel kernel{0.5 * kPassband * std::min(1.0, ratio), 0.0, BesselI0(kKaiserBeta)};
  kernel.halfWidth = kZeroCrossings / (2.0 * kernel.cutoff);
  int leadFrames = 0;
  if (!same) {
    // Enough lead for the kernel's pre-ringing, but never more than the earliest onset.
    const float* delays = source.onsetDelayFrames;
    const double earliest = *std::min_element(delays, delays + responseCount) * ratio;
    leadFrames = static_cast<int>(
        std::max(0.0, std::min(std::ceil(kernel.halfWidth * ratio), std::floor(earliest))));
  }
  const int minimumTaps = same ? inTaps : leadFrames + static_cast<int>(std::ceil(inTaps * ratio));
  const int outTaps =
      (minimumTaps + kHrirTapCountMultiple - 1) / kHrirTapCountMultiple * kHrirTapCountMultiple;

  const std::size_t responseFloats = static_cast<std::size_t>(responseCount) * outTaps;
  const std::size_t bytes = kHeaderBytes + (responseFloats + responseCount) * sizeof(float);
  auto block = AllocateAligned<unsigned char>(bytes);
  if (block == nullptr) return nullptr;
  float* responses = reinterpret_cast<float*>(block.get() + kHeaderBytes);
  float* delays = responses + responseFloats;

  if (same) {
    std::copy(source.responses, source.responses + responseFloats, responses);
    std::copy(source.onsetDelayFrames, source.onsetDelayFrames + responseCount, delays);
  } else {
    // The weights of every output tap, shared by all responses. The weights of a tap are
    // normalised over the whole kernel, so that a constant passes at gain 1; the 1 / ratio makes
    // the level independent of the rate (more taps per second, each smaller).
    const int widest = std::min(inTaps, static_cast<int>(2.0 * kernel.halfWidth) + 2);
    auto weights =
        AllocateAligned<float>(static_cast<std::size_t>(outTaps) * widest * sizeof(float));
    auto rows = AllocateAligned<Row>(static_cast<std::size_t>(outTaps) * sizeof(Row));
    if (weights == nullptr || rows == nullptr) return nullptr;
    for (int n = 0; n < outTaps; ++n) {
      const double t = (n - leadFrames) / ratio;  // in input frames
      const int low = static_cast<int>(std::ceil(t - kernel.halfWidth));
      const int high = static_cast<int>(std::floor(t + kernel.halfWidth));
      double total = 0.0;
      for (int k = low; k <= high; ++k) total += kernel(t - k);
      const int first = std::max(low, 0);
      const int last = std::min({high, inTaps - 1, first + widest - 1});
      Row& row = rows.get()[n];
      row = {first, std::max(0, last - first + 1)};
      float* w = weights.get() + static_cast<std::size_t>(n) * widest;
      for (int k = first; k <= last; ++k) {
        w[k - first] = static_cast<float>(kernel(t - k) / (total * ratio));
      }
    }
    for (int r = 0; r < responseCount; ++r) {
      const float* in = source.responses + static_cast<std::size_t>(r) * inTaps;
      float* out = responses + static_cast<std::size_t>(r) * outTaps;
      for (int n = 0; n < outTaps; ++n) {
        const Row& row = rows.get()[n];
        out[n] = row.count > 0 ? Dot(weights.get() + static_cast<std::size_t>(n) * widest,
                                     in + row.first, row.count)
                               : 0.0f;
      }
      delays[r] = static_cast<float>(source.onsetDelayFrames[r] * ratio - leadFrames);
    }
  }

  HrirRateSet* set = new (block.release()) HrirRateSet{
      sampleRateHz, outTaps, source.header.directionCount, responses, delays, leadFrames};
  return set;
}

void FreeHrirRateSet(HrirRateSet* set) noexcept {
  if (set == nullptr) return;
  set->~HrirRateSet();
  ::operator delete(static_cast<void*>(set), kAlignment);
}

}  // namespace veltrix::binaural
