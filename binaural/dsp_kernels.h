// The processor's hot loops, each in a baseline version and one per instruction-set level: AVX2
// with FMA on x86-64, Advanced SIMD on aarch64.
// Kernels() is the table for the CPU's active level (cpu/cpu_features.h).
// A spectrum is split: `bins` real parts, and `stride` floats on, `bins` imaginary parts, as the
// FFT gives them. All real-time safe.
#pragma once

#include <cstdint>

namespace veltrix::binaural {

struct DspKernels {
  // out[i] = sum over j < count of weights[j] * in[j][i], for i < floats; `in` holds IEEE
  // half-precision floats (the rates' spectra, see RateKernels).
  void (*blend)(float* out, const std::uint16_t* const* in, const float* weights, int count,
                int floats);
  // out[i] = in[i] as IEEE half precision, rounded to nearest even, for i < count; in[i] must lie
  // within the half range (below 65504 in magnitude).
  void (*toHalf)(std::uint16_t* out, const float* in, int count);
  // A filter spectrum h carries only its first `filterBins` bins (those above are zero) and has
  // its own stride, `filterStride`; x and out have `stride`.
  // out[k] = x[k] * h[k] for k < filterBins (complex, split), and 0 for filterBins <= k < zeroTo.
  void (*multiply)(float* out, const float* x, const float* h, int filterBins, int stride,
                   int filterStride, int zeroTo);
  // The spectrum of a cross-fade from the rendering through hOld to that through hNew, for an
  // FFT of 2 * (bins - 1) points whose last `fadeFrames` samples are kept: out = X·hOld + w·
  // (X·(hNew - hOld)), where multiplying by the raised-cosine fade w (0 at the first kept sample,
  // 1 after the last) is a three-tap convolution in frequency with taps `shift` bins apart,
  // shift = size / (2 * fadeFrames). Writes out[k] for k < CrossfadeBins(filterBins, bins,
  // shift), the bins it can reach; those above stay as they are. `scratch` holds
  // 2 * (bins + 2 * shift) floats.
  void (*multiplyCrossfade)(float* out, const float* x, const float* hOld, const float* hNew,
                            float* scratch, int filterBins, int bins, int stride, int filterStride,
                            int shift);
  // out[n] = in[n] limited to [-limit, limit] (limit positive and finite), NaN as 0, for
  // n < frames; a sample within keeps its bits, a subnormal too whether or not denormals are
  // flushed. Returns the results' bits but the sign ORed together (nonzero: some frame is).
  std::uint32_t (*clean)(float* out, const float* in, float limit, int frames);
  // Both ears of the output, each through its fractional delay line, for `frames` frames:
  //   stereo[2 * n + ear] = gain(n) * sum_j lines[ear][i - halfTaps + 1 + j] * c(f)[j]
  // where base + n - delay(n) = i + f (integer i, fraction f), the ear's delay(n) goes linearly
  // from startDelay[ear] (exclusive) to endDelay[ear] (at the last frame), gain(n) likewise, and
  // c(f) is the table's row nearest to f. `table` has phases + 1 rows of 2 * halfTaps;
  // `polynomial` (FractionalDelayTable::polynomial) gives the same rows to float rounding, for
  // the vector reads of the 16-tap kernel.
  void (*readDelayed)(const float* const* lines, int base, const float* startDelay,
                      const float* endDelay, float startGain, float endGain, const float* table,
                      const float* polynomial, int phases, int halfTaps, float* stereo, int frames);
};

// The bins of a cross-fade's spectrum that can be nonzero: the filters' spread by `shift`.
inline int CrossfadeBins(int filterBins, int bins, int shift) noexcept {
  return filterBins + shift < bins ? filterBins + shift : bins;
}

const DspKernels& Kernels() noexcept;
// The baseline table, whatever the CPU: for tests that compare the two.
const DspKernels& BaselineKernels() noexcept;
// True when Kernels() is not the baseline table.
bool UsingAvx2Kernels() noexcept;

}  // namespace veltrix::binaural
