// What every processor at one sample rate shares: the measured responses as spectra ready for
// block convolution, their onset delays, and the fractional delay table.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "binaural/fractional_delay.h"
#include "binaural/large_block.h"
#include "binaural/render_scratch.h"
#include "binaural/split_fft.h"

namespace veltrix::binaural {

inline constexpr int kMaxBlockFrames = 1024;  // the longest Process block

struct RateKernels {
  std::uint32_t sampleRateHz = 0;
  // Uniformly partitioned block convolution: the responses are cut into `partitions` pieces of
  // partitionFrames taps (the last one shorter), each convolved by overlap-save at fftSize
  // points, their products summed before one inverse transform per ear. A piece p applies to the
  // input partitionFrames * p frames back, whose spectrum a block of partitionFrames frames finds
  // as the one its predecessor transformed p - 1 pieces earlier.
  int fftSize = 0;  // points: 2 * kMaxBlockFrames
  int partitionFrames = 0;
  int partitions = 0;
  int tapCount = 0;  // of the whole responses
  int bins = 0;      // fftSize / 2 + 1
  int stride = 0;    // floats from a spectrum's real parts to its imaginary parts: bins, padded
  // Bins of the responses' spectra that are kept: those below the set's band limit (every bin up
  // to about 48 kHz; above, the resampled set has nothing left over 25 kHz but rounding noise,
  // more than 100 dB down). Those above are taken as zero.
  int filterBins = 0;
  int filterStride = 0;  // as stride, for the kept bins
  int directionCount = 0;
  std::unique_ptr<SplitFft> fft;  // the transform at fftSize, shared by the rate's processors
  // directionCount x 2 ears (left, right) x partitions x (filterStride real parts, filterStride
  // imaginary parts): the kept bins of each piece's spectrum at fftSize points, zero-padded, in
  // IEEE half precision (11 significant bits, about 66 dB below each bin; half the memory traffic
  // of the blend), scaled by a power of two to use the half range. Times spectrumScale they give
  // the spectra scaled by 1 / fftSize, so that the unscaled inverse transform gives the
  // convolution.
  LargeArray<std::uint16_t> spectra;
  float spectrumScale = 0.0f;
  // directionCount x 2 ears: onset delay in frames, fractional. At rates whose shortest onset is
  // under the interpolator's look-ahead (below 32 kHz), every delay is longer by the same whole
  // frames, at most 8, so that the interpolator keeps its full length.
  std::vector<float> onsetDelayFrames;
  float maxOnsetDelayFrames = 0.0f;
  // Frames of each ear's delay line that a block reads before its own: the longest onset and the
  // interpolator's reach either side.
  int lineHistoryFrames = 0;
  // Shared by every rate with the same interpolator length.
  const FractionalDelayTable* delayTable = nullptr;
  // With more than one piece: 2 * stride floats, 1 for the kept bins' real parts, 0 elsewhere (a
  // spectrum that multiplies by one exactly).
  std::vector<float> unitSpectrum;
  // The rate's renderers' work buffers: one set per thread rendering at once.
  RenderScratchLayout scratchLayout{};
  std::unique_ptr<RenderScratchSets> scratch;

  // Floats of one ear's filter: every piece's spectrum.
  int filterFloats() const noexcept { return partitions * 2 * filterStride; }
  const std::uint16_t* Spectrum(int direction, int ear) const noexcept {
    return spectra.get() + (static_cast<std::size_t>(direction) * 2 + ear) * filterFloats();
  }
};

// One counted reference on the kernels at `sampleRateHz`, shared by every processor at that rate:
// built from the measured set (which is freed again once the spectra are made) when no one holds
// the rate, and freed when the last reference goes, unless the rate is one of the two built last,
// which are kept for the voices to come. Up to 64 rates are held at once; any number may come and
// go over the library's life. Thread-safe. Building allocates and locks; finding a
// held rate only reads, without a lock. Lock time, never Process. Null when the rate is outside
// 8 to 192 kHz, the set is unavailable or out of memory.
const RateKernels* AcquireRateKernels(std::uint32_t sampleRateHz) noexcept;
// Drops a reference that AcquireRateKernels gave; null is ignored. May free (a processor's end).
void ReleaseRateKernels(const RateKernels* kernels) noexcept;
// The rates whose kernels are held now, by processors or as the last two built.
int HeldRateKernels() noexcept;

}  // namespace veltrix::binaural
