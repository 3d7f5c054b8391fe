#include "binaural/dsp_kernels.h"

#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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
                               const float* __restrict h, int bins, int stride) {
  const float* __restrict xi = x + stride;
  const float* __restrict hi = h + stride;
  float* __restrict oi = out + stride;
  for (int k = 0; k < bins; ++k) {
    const float xr = x[k], xim = xi[k], hr = h[k], him = hi[k];
    out[k] = xr * hr - xim * him;
    oi[k] = xr * him + xim * hr;
  }
}

VELTRIX_BODY void MultiplyCrossfadeBody(float* __restrict out, const float* __restrict x,
                                        const float* __restrict hOld, const float* __restrict hNew,
                                        float* __restrict scratch, int bins, int stride,
                                        int shift) {
  // D[k] = X·(hNew - hOld) at index k + shift, for k from -shift to bins - 1 + shift; the bins
  // outside 0..bins-1 follow from the Hermitian symmetry of real signals.
  const int span = bins + 2 * shift;
  float* __restrict dr = scratch + shift;
  float* __restrict di = scratch + span + shift;
  const float* __restrict xi = x + stride;
  const float* __restrict oldI = hOld + stride;
  const float* __restrict newI = hNew + stride;
  float* __restrict oi = out + stride;
  for (int k = 0; k < bins; ++k) {
    const float xr = x[k], xim = xi[k];
    const float ar = hOld[k], ai = oldI[k];
    const float er = hNew[k] - ar, ei = newI[k] - ai;
    out[k] = xr * ar - xim * ai;
    oi[k] = xr * ai + xim * ar;
    dr[k] = xr * er - xim * ei;
    di[k] = xr * ei + xim * er;
  }
  const int last = bins - 1;
  for (int j = 1; j <= shift; ++j) {
    dr[-j] = dr[j];
    di[-j] = -di[j];
    dr[last + j] = dr[last - j];
    di[last + j] = -di[last - j];
  }
  for (int k = 0; k < bins; ++k) {
    out[k] += 0.5f * dr[k] + 0.25f * (dr[k - shift] + dr[k + shift]);
    oi[k] += 0.5f * di[k] + 0.25f * (di[k - shift] + di[k + shift]);
  }
}

// Where frame n of the block reads, and the table row for its fraction.
struct DelayedRead {
  int first;  // index of the kernel's first tap in the line
  int row;
};

VELTRIX_BODY DelayedRead ReadPoint(int base, int n, float startDelay, float delayStep,
                                   float phaseScale, int phases, int halfTaps) {
  const float delay = startDelay + delayStep * static_cast<float>(n + 1);
  const float position = static_cast<float>(base + n) - delay;
  int whole = static_cast<int>(position);  // positions are positive: truncation is floor
  int row = static_cast<int>((position - static_cast<float>(whole)) * phaseScale + 0.5f);
  if (row >= phases) {
    row -= phases;
    ++whole;
  }
  return {whole - halfTaps + 1, row};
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
    const DelayedRead at = ReadPoint(base, n, startDelay, delayStep, phaseScale, phases, halfTaps);
    const float* __restrict c = table + at.row * taps;
    const float* __restrict src = line + at.first;
    float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (int j = 0; j < taps; ++j) sum += src[j] * c[j];
    out[n * outStride] = (startGain + gainStep * static_cast<float>(n + 1)) * sum;
  }
}

void BlendBase(float* out, const float* const* in, const float* weights, int count, int floats) {
  BlendBody(out, in, weights, count, floats);
}
void MultiplyBase(float* out, const float* x, const float* h, int bins, int stride) {
  MultiplyBody(out, x, h, bins, stride);
}
void MultiplyCrossfadeBase(float* out, const float* x, const float* hOld, const float* hNew,
                           float* scratch, int bins, int stride, int shift) {
  MultiplyCrossfadeBody(out, x, hOld, hNew, scratch, bins, stride, shift);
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
VELTRIX_AVX2 void MultiplyAvx2(float* out, const float* x, const float* h, int bins, int stride) {
  MultiplyBody(out, x, h, bins, stride);
}
VELTRIX_AVX2 void MultiplyCrossfadeAvx2(float* out, const float* x, const float* hOld,
                                        const float* hNew, float* scratch, int bins, int stride,
                                        int shift) {
  MultiplyCrossfadeBody(out, x, hOld, hNew, scratch, bins, stride, shift);
}
// The usual 16-tap kernel as two 8-wide products per frame, summed across the register.
VELTRIX_AVX2 void ReadDelayedAvx2(const float* line, int base, float startDelay, float endDelay,
                                  float startGain, float endGain, const float* table, int phases,
                                  int halfTaps, float* out, int outStride, int frames) {
  if (halfTaps != 8) {
    ReadDelayedBody(line, base, startDelay, endDelay, startGain, endGain, table, phases, halfTaps,
                    out, outStride, frames);
    return;
  }
  const float delayStep = (endDelay - startDelay) / static_cast<float>(frames);
  const float gainStep = (endGain - startGain) / static_cast<float>(frames);
  const float phaseScale = static_cast<float>(phases);
  for (int n = 0; n < frames; ++n) {
    const DelayedRead at = ReadPoint(base, n, startDelay, delayStep, phaseScale, phases, 8);
    const float* c = table + at.row * 16;
    const float* src = line + at.first;
    const __m256 products =
        _mm256_fmadd_ps(_mm256_loadu_ps(src + 8), _mm256_loadu_ps(c + 8),
                        _mm256_mul_ps(_mm256_loadu_ps(src), _mm256_loadu_ps(c)));
    __m128 sum = _mm_add_ps(_mm256_castps256_ps128(products), _mm256_extractf128_ps(products, 1));
    sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
    sum = _mm_add_ss(sum, _mm_movehdup_ps(sum));
    out[n * outStride] = (startGain + gainStep * static_cast<float>(n + 1)) * _mm_cvtss_f32(sum);
  }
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
