#include "binaural/rate_kernels.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "binaural/hrir_set.h"

namespace veltrix::binaural {
namespace {

constexpr int kDelayPhases = 2048;
constexpr int kMaxHalfTaps = 8;

std::unique_ptr<RateKernels> BuildRateKernels(const HrirRateSet& set) {
  auto kernels = std::make_unique<RateKernels>();
  kernels->sampleRateHz = set.sampleRateHz;
  const std::size_t responses = static_cast<std::size_t>(set.directionCount) * 2;
  kernels->onsetDelayFrames.assign(set.onsetDelayFrames, set.onsetDelayFrames + responses);
  float minOnset = kernels->onsetDelayFrames[0];
  float maxOnset = 0.0f;
  for (const float onset : kernels->onsetDelayFrames) {
    minOnset = std::min(minOnset, onset);
    maxOnset = std::max(maxOnset, onset);
  }
  kernels->maxOnsetDelayFrames = maxOnset;
  // The interpolator looks halfTaps frames ahead of its read point; it may not look past the
  // newest sample, so it is no longer than the shortest onset allows (8 taps each side from
  // about 16 kHz up).
  const int halfTaps = std::clamp(static_cast<int>(std::floor(minOnset)), 1, kMaxHalfTaps);
  kernels->delayTable = BuildFractionalDelayTable(halfTaps, kDelayPhases);

  // Overlap-save: a block and the filter's length fit; so does the history of the delay lines,
  // which a source coming back takes from the same transform.
  const int lineHistory = static_cast<int>(std::ceil(maxOnset)) + 2 * halfTaps + 2;
  int size = 2048;
  while (size < kMaxBlockFrames + set.tapCount - 1 + lineHistory) size *= 2;
  kernels->fftSize = size;
  kernels->bins = size / 2 + 1;
  kernels->directionCount = set.directionCount;
  kernels->stride = (kernels->bins + 15) / 16 * 16;
  kernels->fft = std::make_unique<SplitFft>(size);
  const std::size_t floatsPerSpectrum = 2 * static_cast<std::size_t>(kernels->stride);
  kernels->spectra.assign(responses * floatsPerSpectrum, 0.0f);
  std::vector<float> padded(static_cast<std::size_t>(size), 0.0f);
  std::vector<float> work(static_cast<std::size_t>(kernels->fft->workFloats()));
  const float scale = 1.0f / static_cast<float>(size);
  for (std::size_t r = 0; r < responses; ++r) {
    const float* response = set.responses + r * static_cast<std::size_t>(set.tapCount);
    for (int t = 0; t < set.tapCount; ++t) {
      padded[static_cast<std::size_t>(t)] = response[t] * scale;
    }
    float* spectrum = kernels->spectra.data() + r * floatsPerSpectrum;
    kernels->fft->Forward(padded.data(), spectrum, spectrum + kernels->stride, work.data());
  }
  return kernels;
}

}  // namespace

const RateKernels* AcquireRateKernels(std::uint32_t sampleRateHz) noexcept {
  static std::mutex mutex;
  static std::vector<std::unique_ptr<RateKernels>>* prepared =
      new std::vector<std::unique_ptr<RateKernels>>();  // kept for the library's life
  try {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& kernels : *prepared) {
      if (kernels->sampleRateHz == sampleRateHz) return kernels.get();
    }
    const HrirRateSet* set = AcquireHrirRateSet(sampleRateHz);
    if (set == nullptr || set->tapCount <= 0 || set->directionCount <= 0) return nullptr;
    prepared->push_back(BuildRateKernels(*set));
    return prepared->back().get();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace veltrix::binaural
