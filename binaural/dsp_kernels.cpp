#include "binaural/dsp_kernels.h"

#include <cmath>

namespace veltrix::binaural {
namespace {

// Bodies written once as plain loops; each is inlined into a baseline and an AVX2/FMA wrapper
// and vectorised there for that target.
#define VELTRIX_BODY static inline __attribute__((always_inline))

VELTRIX_BODY void BlendBody(float* __restrict out, const float* const* in, const float* weights,
                            int count, int floats) {
  const float* __restrict first = in[0];
  const float w0 = weights[0];
  for (int i = 0; i < floats; ++i) out[i] = w0 * first[i];
  for (int j = 1; j < count; ++j) {
    const float* __restrict src = in[j];
    const float w = weights[j];
    for (int i = 0; i < floats; ++i) out[i] += w * src[i];
  }
}

VELTRIX_BODY void MultiplyBody(float* __restrict out, const float* __restrict x,
                               const float* __restrict h, int bins) {
  for (int k = 0; k < bins; ++k) {
    const float xr = x[2 * k], xi = x[2 * k + 1];
    const float hr = h[2 * k], hi = h[2 * k + 1];
    out[2 * k] = xr * hr - xi * hi;
    out[2 * k + 1] = xr * hi + xi * hr;
  }
}

VELTRIX_BODY void MultiplyCrossfadeBody(float* __restrict out, const float* __restrict x,
                                        const float* __restrict hOld, const float* __restrict hNew,
                                        float* __restrict scratch, int bins, int shift) {
  // scratch holds D[k] = X·(hNew - hOld) at index k + shift, for k from -shift to bins - 1 +
  // shift; the bins outside 0..bins-1 follow from the Hermitian symmetry of real signals.
  float* __restrict d = scratch + 2 * shift;
  for (int k = 0; k < bins; ++k) {
    const float xr = x[2 * k], xi = x[2 * k + 1];
    const float ar = hOld[2 * k], ai = hOld[2 * k + 1];
    const float dr = hNew[2 * k] - ar, di = hNew[2 * k + 1] - ai;
    out[2 * k] = xr * ar - xi * ai;
    out[2 * k + 1] = xr * ai + xi * ar;
    d[2 * k] = xr * dr - xi * di;
    d[2 * k + 1] = xr * di + xi * dr;
  }
  const int last = bins - 1;
  for (int j = 1; j <= shift; ++j) {
    d[-2 * j] = d[2 * j];
    d[-2 * j + 1] = -d[2 * j + 1];
    d[2 * (last + j)] = d[2 * (last - j)];
    d[2 * (last + j) + 1] = -d[2 * (last - j) + 1];
  }
  const float* __restrict below = d - 2 * shift;
  const float* __restrict above = d + 2 * shift;
  for (int i = 0; i < 2 * bins; ++i) {
    out[i] += 0.5f * d[i] + 0.25f * (below[i] + above[i]);
  }
}

VELTRIX_BODY void ReadDelayedBody(const float* __restrict line, int base, float startDelay,
                                  float endDelay, float startGain, float endGain,
                                  const float* __restrict table, int phases, int halfTaps,
                                  float* __restrict out, int outStride, int frames) {
  const int taps = 2 * halfTaps;
  const float delayStep = (endDelay - startDelay) / static_cast<float>(frames);
  const float gainStep = (endGain - startGain) / static_cast<float>(frames);
  const float phaseScale = static_cast<float>(phases);
  for (int n = 0; n < frames; ++n) {
    const float t = static_cast<float>(n + 1);
    const float delay = startDelay + delayStep * t;
    const float position = static_cast<float>(base + n) - delay;
    const float whole = std::floor(position);
    const int i = static_cast<int>(whole);
    const float phase = (position - whole) * phaseScale;
    int row = static_cast<int>(phase);
    if (row >= phases) row = phases - 1;
    const float a = phase - static_cast<float>(row);
    const float* __restrict c0 = table + row * taps;
    const float* __restrict c1 = c0 + taps;
    const float* __restrict src = line + (i - halfTaps + 1);
    float sum0 = 0.0f, sum1 = 0.0f;
#pragma omp simd reduction(+ : sum0, sum1)
    for (int j = 0; j < taps; ++j) {
      sum0 += src[j] * c0[j];
      sum1 += src[j] * c1[j];
    }
    out[n * outStride] = (startGain + gainStep * t) * (sum0 + a * (sum1 - sum0));
  }
}

void BlendBase(float* out, const float* const* in, const float* weights, int count, int floats) {
  BlendBody(out, in, weights, count, floats);
}
void MultiplyBase(float* out, const float* x, const float* h, int bins) {
  MultiplyBody(out, x, h, bins);
}
void MultiplyCrossfadeBase(float* out, const float* x, const float* hOld, const float* hNew,
                           float* scratch, int bins, int shift) {
  MultiplyCrossfadeBody(out, x, hOld, hNew, scratch, bins, shift);
}
void ReadDelayedBase(const float* line, int base, float startDelay, float endDelay, float startGain,
                     float endGain, const float* table, int phases, int halfTaps, float* out,
                     int outStride, int frames) {
  ReadDelayedBody(line, base, startDelay, endDelay, startGain, endGain, table, phases, halfTaps,
                  out, outStride, frames);
}

#if defined(__x86_64__) || defined(__i386__)
#define VELTRIX_AVX2 __attribute__((target("avx2,fma")))

VELTRIX_AVX2 void BlendAvx2(float* out, const float* const* in, const float* weights, int count,
                            int floats) {
  BlendBody(out, in, weights, count, floats);
}
VELTRIX_AVX2 void MultiplyAvx2(float* out, const float* x, const float* h, int bins) {
  MultiplyBody(out, x, h, bins);
}
VELTRIX_AVX2 void MultiplyCrossfadeAvx2(float* out, const float* x, const float* hOld,
                                        const float* hNew, float* scratch, int bins, int shift) {
  MultiplyCrossfadeBody(out, x, hOld, hNew, scratch, bins, shift);
}
VELTRIX_AVX2 void ReadDelayedAvx2(const float* line, int base, float startDelay, float endDelay,
                                  float startGain, float endGain, const float* table, int phases,
                                  int halfTaps, float* out, int outStride, int frames) {
  ReadDelayedBody(line, base, startDelay, endDelay, startGain, endGain, table, phases, halfTaps,
                  out, outStride, frames);
}

bool CpuHasAvx2Fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#endif

constexpr DspKernels kBaseline = {BlendBase, MultiplyBase, MultiplyCrossfadeBase, ReadDelayedBase};

const DspKernels& SelectKernels() {
#if defined(__x86_64__) || defined(__i386__)
  static constexpr DspKernels kAvx2 = {BlendAvx2, MultiplyAvx2, MultiplyCrossfadeAvx2,
                                       ReadDelayedAvx2};
  if (CpuHasAvx2Fma()) return kAvx2;
#endif
  return kBaseline;
}

}  // namespace

const DspKernels& Kernels() noexcept {
  static const DspKernels& chosen = SelectKernels();
  return chosen;
}

const DspKernels& BaselineKernels() noexcept { return kBaseline; }

bool UsingAvx2Kernels() noexcept { return &Kernels() != &kBaseline; }

}  // namespace veltrix::binaural
