#include "binaural/hrir_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>

#include "binaural/large_block.h"
#include "cpu/cpu_features.h"

namespace veltrix::binaural {
namespace {

// The interpolation kernel: a sinc cut off at kPassband of the lower rate's Nyquist frequency,
// kZeroCrossings wide on either side, under a Kaiser window (stop band about -100 dB: the
// equalised set is strong up to 22 kHz, and what the kernel lets through above the band limit
// that the rate kernels keep stays below -95 dB of the peak, tested).
constexpr int kZeroCrossings = 16;
constexpr double kKaiserBeta = 10.0;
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
    if (term < sum * 1e-12) break;  // far below float precision
  }
  return sum;
}

// A windowed sinc of input frames. Negative offsets weigh later input into an earlier output
// tap: the ringing ahead of an onset. Where the lead ahead of the responses is short (low
// rates), the window's leading half is narrowed to twice the lead, so that what the lead
// cannot hold is tapered rather than cut off.
struct Kernel {
  double cutoff;            // cycles per input frame
  double halfWidth;         // input frames after the centre, and before it at most
  double leadingHalfWidth;  // input frames before the centre
  double windowNorm;

  double operator()(double offsetFrames) const {
    const double width = offsetFrames < 0.0 ? leadingHalfWidth : halfWidth;
    if (!(width > 0.0)) return offsetFrames == 0.0 ? 2.0 * cutoff : 0.0;
    const double r = offsetFrames / width;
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

// Responses are resampled in groups that fill four vector registers: 32 with AVX2, 16 with the
// baseline SSE; the transposed input is padded to a multiple of kLanes responses.
constexpr int kLanes = 32;
// Vector types of 16 and 32 bytes; Unaligned is the same, read from plain float storage.
template <int kBytes>
struct VectorOf;
template <>
struct VectorOf<16> {
  using Type = float __attribute__((vector_size(16)));
  using Unaligned = float __attribute__((vector_size(16), aligned(4), may_alias));
};
template <>
struct VectorOf<32> {
  using Type = float __attribute__((vector_size(32)));
  using Unaligned = float __attribute__((vector_size(32), aligned(4), may_alias));
};

// Every output tap of every response: the work of a new rate. `columns` holds the input
// transposed, tap by tap, `width` (a multiple of kLanes) responses to a tap, so that each weight
// multiplies kLanes consecutive floats.
template <int kBytes>
[[gnu::always_inline]] inline void ApplyRows(const float* columns, int width, int responseCount,
                                             float* out, int outTaps, const float* weights,
                                             int widest, const Row* rows) {
  using Vector = typename VectorOf<kBytes>::Type;
  using Unaligned = typename VectorOf<kBytes>::Unaligned;
  constexpr int kPerVector = kBytes / static_cast<int>(sizeof(float));
  constexpr int kGroup = 4 * kPerVector;  // four accumulators, named so they stay in registers
  static_assert(kLanes % kGroup == 0);
  for (int first = 0; first < responseCount; first += kGroup) {
    const int lanes = responseCount - first < kGroup ? responseCount - first : kGroup;
    for (int n = 0; n < outTaps; ++n) {
      const Row& row = rows[n];
      const float* w = weights + static_cast<std::size_t>(n) * widest;
      Vector a = {}, b = {}, c = {}, d = {};
      for (int j = 0; j < row.count; ++j) {
        const auto* x = reinterpret_cast<const Unaligned*>(
            columns + static_cast<std::size_t>(row.first + j) * width + first);
        const float weight = w[j];
        a += weight * x[0];
        b += weight * x[1];
        c += weight * x[2];
        d += weight * x[3];
      }
      float lane[kGroup];
      std::memcpy(lane, &a, sizeof(a));
      std::memcpy(lane + kPerVector, &b, sizeof(b));
      std::memcpy(lane + 2 * kPerVector, &c, sizeof(c));
      std::memcpy(lane + 3 * kPerVector, &d, sizeof(d));
      for (int l = 0; l < lanes; ++l) {
        out[static_cast<std::size_t>(first + l) * outTaps + n] = lane[l];
      }
    }
  }
}

#if defined(__x86_64__)
[[gnu::target("avx2,fma")]] void ApplyRowsAvx2(const float* columns, int width, int responseCount,
                                               float* out, int outTaps, const float* weights,
                                               int widest, const Row* rows) {
  ApplyRows<32>(columns, width, responseCount, out, outTaps, weights, widest, rows);
}
#endif

void ApplyRowsBaseline(const float* columns, int width, int responseCount, float* out, int outTaps,
                       const float* weights, int widest, const Row* rows) {
  ApplyRows<16>(columns, width, responseCount, out, outTaps, weights, widest, rows);
}

// The version for the CPU's active level.
void ApplyRowsDispatched(const float* columns, int width, int responseCount, float* out,
                         int outTaps, const float* weights, int widest, const Row* rows) {
  switch (cpu::Active()) {
#if defined(__x86_64__)
    case cpu::Level::kAvx512:
    case cpu::Level::kAvx2:
      ApplyRowsAvx2(columns, width, responseCount, out, outTaps, weights, widest, rows);
      return;
#endif
    default:
      ApplyRowsBaseline(columns, width, responseCount, out, outTaps, weights, widest, rows);
  }
}

// The set and the resampling's work arrays are large (up to megabytes), and all are freed again
// (the work at once, the set once a rate's spectra are built): mapped blocks (page-aligned, so
// kAlignment-aligned too), which leave the heap as they found it.
static_assert(static_cast<std::size_t>(kAlignment) <= 4096);

template <typename T>
std::unique_ptr<T, LargeBlockRelease<T>> AllocateAligned(std::size_t bytes) {
  return std::unique_ptr<T, LargeBlockRelease<T>>(static_cast<T*>(AllocateLargeBlock(bytes)),
                                                  LargeBlockRelease<T>{bytes});
}

}  // namespace

HrirRateSet* BuildHrirRateSet(const HrtfSet& source, std::uint32_t sampleRateHz) noexcept {
  if (sampleRateHz < kMinSampleRateHz || sampleRateHz > kMaxSampleRateHz) return nullptr;
  const int inTaps = source.tapCount;
  const int responseCount = source.directionCount * 2;
  const double ratio = static_cast<double>(sampleRateHz) / source.sampleRateHz;
  const bool same = sampleRateHz == source.sampleRateHz;

  Kernel kernel{0.5 * kPassband * std::min(1.0, ratio), 0.0, 0.0, BesselI0(kKaiserBeta)};
  kernel.halfWidth = kZeroCrossings / (2.0 * kernel.cutoff);
  kernel.leadingHalfWidth = kernel.halfWidth;
  int leadFrames = 0;
  if (!same) {
    // Enough lead for the kernel's pre-ringing, but never more than the earliest onset.
    const float* delays = source.onsetDelayFrames;
    const double earliest = *std::min_element(delays, delays + responseCount) * ratio;
    leadFrames = static_cast<int>(
        std::max(0.0, std::min(std::ceil(kernel.halfWidth * ratio), std::floor(earliest))));
    kernel.leadingHalfWidth = std::min(kernel.halfWidth, 2.0 * leadFrames / ratio);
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
    const int width = (responseCount + kLanes - 1) / kLanes * kLanes;
    auto columns = AllocateAligned<float>(static_cast<std::size_t>(inTaps) * width * sizeof(float));
    const int support = static_cast<int>(2.0 * kernel.halfWidth) + 2;
    auto values = AllocateAligned<double>(static_cast<std::size_t>(support) * sizeof(double));
    if (weights == nullptr || rows == nullptr || columns == nullptr || values == nullptr) {
      return nullptr;
    }
    // Transposed in groups of responses, so that both sides stay in the cache.
    for (int group = 0; group < width; group += kLanes) {
      for (int k = 0; k < inTaps; ++k) {
        float* column = columns.get() + static_cast<std::size_t>(k) * width + group;
        for (int l = 0; l < kLanes; ++l) {
          const int r = group + l;
          column[l] =
              r < responseCount ? source.responses[static_cast<std::size_t>(r) * inTaps + k] : 0.0f;
        }
      }
    }
    for (int n = 0; n < outTaps; ++n) {
      const double t = (n - leadFrames) / ratio;  // in input frames
      const int low = static_cast<int>(std::ceil(t - kernel.halfWidth));
      const int high = static_cast<int>(std::floor(t + kernel.halfWidth));
      double total = 0.0;
      for (int k = low; k <= high; ++k) {
        values.get()[k - low] = kernel(t - k);
        total += values.get()[k - low];
      }
      const int first = std::max(low, 0);
      const int last = std::min({high, inTaps - 1, first + widest - 1});
      Row& row = rows.get()[n];
      row = {first, std::max(0, last - first + 1)};
      float* w = weights.get() + static_cast<std::size_t>(n) * widest;
      for (int k = first; k <= last; ++k) {
        w[k - first] = static_cast<float>(values.get()[k - low] / (total * ratio));
      }
    }
    ApplyRowsDispatched(columns.get(), width, responseCount, responses, outTaps, weights.get(),
                        widest, rows.get());
    for (int r = 0; r < responseCount; ++r) {
      delays[r] = static_cast<float>(source.onsetDelayFrames[r] * ratio - leadFrames);
    }
  }

  HrirRateSet* set = new (block.release())
      HrirRateSet{sampleRateHz, outTaps, source.directionCount, responses, delays, leadFrames};
  return set;
}

void FreeHrirRateSet(HrirRateSet* set) noexcept {
  if (set == nullptr) return;
  const std::size_t responseCount = static_cast<std::size_t>(set->directionCount) * 2;
  const std::size_t bytes =
      kHeaderBytes +
      (responseCount * static_cast<std::size_t>(set->tapCount) + responseCount) * sizeof(float);
  set->~HrirRateSet();
  FreeLargeBlock(set, bytes);
}

}  // namespace veltrix::binaural
