#include "binaural/rate_kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "binaural/dsp_kernels.h"
#include "binaural/hrir_set.h"
#include "binaural/live_processors.h"
#include "binaural/per_rate_cache.h"

namespace veltrix::binaural {
namespace {

constexpr int kDelayPhases = 2048;
// Above it the resampled set holds only rounding noise (its resampling cuts at 95% of 22.05 kHz
// and stops its images by about 24.4 kHz, tested).
constexpr double kBandLimitHz = 25000.0;
constexpr int kMaxHalfTaps = 8;

// One table per interpolator length, built with the first rate that needs it; called under the
// build mutex only. Freed at unload unless a processor is still alive (see PreparedRelease).
struct DelayTables {
  FractionalDelayTable* byHalfTaps[kMaxHalfTaps + 1] = {};
  DelayTables() = default;
  DelayTables(const DelayTables&) = delete;
  DelayTables& operator=(const DelayTables&) = delete;
  ~DelayTables() {
    if (AnyProcessorAlive()) return;
    for (FractionalDelayTable*& table : byHalfTaps) {
      delete table;
      table = nullptr;
    }
  }
};

const FractionalDelayTable* SharedDelayTable(int halfTaps) {
  static DelayTables tables;
  if (tables.byHalfTaps[halfTaps] == nullptr) {
    tables.byHalfTaps[halfTaps] =
        new FractionalDelayTable(BuildFractionalDelayTable(halfTaps, kDelayPhases));
  }
  return tables.byHalfTaps[halfTaps];
}

std::unique_ptr<RateKernels> BuildRateKernels(const HrirRateSet& set) {
  auto kernels = std::make_unique<RateKernels>();
  kernels->sampleRateHz = set.sampleRateHz;
  const std::size_t responses = static_cast<std::size_t>(set.directionCount) * 2;
  kernels->onsetDelayFrames.assign(set.onsetDelayFrames, set.onsetDelayFrames + responses);
  // The interpolator looks kMaxHalfTaps frames ahead of its read point and may not look past the
  // newest sample. Where the shortest onset is shorter (the resampled sets below 32 kHz, whose
  // lead takes most of it), every delay grows by the whole frames missing: a latency of at most
  // kMaxHalfTaps frames, the same for both ears and every direction, where a shorter interpolator
  // would lose the treble.
  const float shortest =
      *std::min_element(kernels->onsetDelayFrames.begin(), kernels->onsetDelayFrames.end());
  const float added = std::max(0.0f, std::ceil(static_cast<float>(kMaxHalfTaps) - shortest));
  float minOnset = shortest + added;
  float maxOnset = 0.0f;
  for (float& onset : kernels->onsetDelayFrames) {
    onset += added;
    minOnset = std::min(minOnset, onset);
    maxOnset = std::max(maxOnset, onset);
  }
  kernels->maxOnsetDelayFrames = maxOnset;
  const int halfTaps = std::clamp(static_cast<int>(std::floor(minOnset)), 1, kMaxHalfTaps);
  kernels->delayTable = SharedDelayTable(halfTaps);
  kernels->lineHistoryFrames = static_cast<int>(std::ceil(maxOnset)) + 2 * halfTaps + 2;

  // Overlap-save at twice the longest block: a block and a piece of up to partitionFrames + 1
  // taps fit.
  const int size = 2 * kMaxBlockFrames;
  kernels->fftSize = size;
  kernels->partitionFrames = kMaxBlockFrames;
  kernels->partitions = (set.tapCount + kMaxBlockFrames - 1) / kMaxBlockFrames;
  kernels->tapCount = set.tapCount;
  kernels->bins = size / 2 + 1;
  kernels->directionCount = set.directionCount;
  kernels->stride = (kernels->bins + 15) / 16 * 16;
  kernels->filterBins = std::min(
      kernels->bins,
      static_cast<int>(std::ceil(kBandLimitHz * size / static_cast<double>(set.sampleRateHz))) + 1);
  kernels->filterStride = (kernels->filterBins + 15) / 16 * 16;
  kernels->fft = std::make_unique<SplitFft>(size);
  const int sumFloats = kernels->partitions > 1 ? 4 * kernels->filterStride : 0;
  // A line's history reaches before its ear's transform where it is longer than the frames the
  // transform throws away before the longest block.
  kernels->scratchLayout = LayoutRenderScratch(
      size, kernels->bins, kernels->stride, kernels->fft->workFloats(), kMaxBlockFrames, sumFloats,
      kernels->lineHistoryFrames + kMaxBlockFrames - size, halfTaps, 2 * kernels->filterFloats());
  kernels->scratch = std::make_unique<RenderScratchSets>(
      RenderScratchSets::CountForThisMachine(kernels->scratchLayout.withIncoming),
      kernels->scratchLayout.floats, 2 * kernels->filterFloats());
  if (kernels->partitions > 1) {
    kernels->unitSpectrum.assign(2 * static_cast<std::size_t>(kernels->stride), 0.0f);
    std::fill(kernels->unitSpectrum.begin(), kernels->unitSpectrum.begin() + kernels->filterBins,
              1.0f);
  }
  const std::size_t floatsPerSpectrum = 2 * static_cast<std::size_t>(kernels->filterStride);
  const std::size_t floatsPerResponse = static_cast<std::size_t>(kernels->filterFloats());
  // Written once below, every value of it: no zero fill first (up to 6 MB).
  kernels->spectra = AllocateLargeArray<std::uint16_t>(responses * floatsPerResponse);
  if (kernels->spectra == nullptr) throw std::bad_alloc();
  // No bin exceeds a piece's sum of magnitudes, nor so the response's: the largest such sum goes
  // to at most 2^14, well inside the half range, and the power of two scaling it is undone by
  // spectrumScale.
  double largestSum = 0.0;
  for (std::size_t r = 0; r < responses; ++r) {
    const float* response = set.responses + r * static_cast<std::size_t>(set.tapCount);
    double sum = 0.0;
    for (int t = 0; t < set.tapCount; ++t) sum += std::fabs(response[t]);
    largestSum = std::max(largestSum, sum);
  }
  const int exponent =
      largestSum > 0.0 ? static_cast<int>(std::floor(std::log2(16384.0 / largestSum))) : 0;
  const float halfScale = std::ldexp(1.0f, exponent);
  kernels->spectrumScale = std::ldexp(1.0f, -exponent) / static_cast<float>(size);
  std::vector<float> padded(static_cast<std::size_t>(size), 0.0f);
  std::vector<float> full(2 * static_cast<std::size_t>(kernels->stride));
  std::vector<float> work(static_cast<std::size_t>(kernels->fft->workFloats()));
  const int kept = kernels->filterBins;
  const int keptStride = kernels->filterStride;
  const int pieceFrames = kernels->partitionFrames;
  const DspKernels& dsp = Kernels();
  for (std::size_t r = 0; r < responses; ++r) {
    const float* response = set.responses + r * static_cast<std::size_t>(set.tapCount);
    for (int p = 0; p < kernels->partitions; ++p) {
      const int first = p * pieceFrames;
      const int taps = std::min(pieceFrames, set.tapCount - first);
      std::fill(padded.begin(), padded.end(), 0.0f);
      for (int t = 0; t < taps; ++t) {
        padded[static_cast<std::size_t>(t)] = response[first + t] * halfScale;
      }
      kernels->fft->Forward(padded.data(), full.data(), full.data() + kernels->stride, work.data());
      // Real parts, imaginary parts, each zero-padded to keptStride, converted in one pass.
      std::memmove(full.data() + keptStride, full.data() + kernels->stride,
                   static_cast<std::size_t>(kept) * sizeof(float));
      std::fill(full.data() + kept, full.data() + keptStride, 0.0f);
      std::fill(full.data() + keptStride + kept, full.data() + 2 * keptStride, 0.0f);
      dsp.toHalf(kernels->spectra.get() + r * floatsPerResponse + p * floatsPerSpectrum,
                 full.data(), 2 * keptStride);
    }
  }
  return kernels;
}

void FreeKernels(const RateKernels* kernels) noexcept { delete kernels; }

VELTRIX_CONSTINIT PerRateCache<RateKernels, FreeKernels> preparedKernels;

}  // namespace

const RateKernels* AcquireRateKernels(std::uint32_t sampleRateHz) noexcept {
  return preparedKernels.Acquire(sampleRateHz, [=]() -> const RateKernels* {
    const OwnedHrirRateSet set = PrepareHrirRateSet(sampleRateHz);
    if (set == nullptr || set->tapCount <= 0 || set->directionCount <= 0) return nullptr;
    return BuildRateKernels(*set).release();
  });
}

void ReleaseRateKernels(const RateKernels* kernels) noexcept { preparedKernels.Release(kernels); }

int HeldRateKernels() noexcept { return preparedKernels.HeldRates(); }

}  // namespace veltrix::binaural
