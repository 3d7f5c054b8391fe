#include "binaural/split_fft.h"

#include <cmath>
#include <utility>

namespace veltrix::binaural {
namespace {

#define VELTRIX_BODY static inline __attribute__((always_inline))

// One radix-2 Stockham stage of a complex transform of `n` points at stride `s` (n * s is the
// whole length): y[q + s(2p)] = a + b, y[q + s(2p+1)] = (a - b) w_p, where a = x[q + sp] and
// b = x[q + s(p + n/2)].
template <int S>
VELTRIX_BODY void SmallStrideStage(int n, const float* __restrict xr, const float* __restrict xi,
                                   float* __restrict yr, float* __restrict yi,
                                   const float* __restrict wr, const float* __restrict wi) {
  const int m = n / 2;
#pragma omp simd
  for (int p = 0; p < m; ++p) {
    for (int q = 0; q < S; ++q) {
      const float ar = xr[q + S * p], ai = xi[q + S * p];
      const float br = xr[q + S * (p + m)], bi = xi[q + S * (p + m)];
      const float dr = ar - br, di = ai - bi;
      yr[q + S * 2 * p] = ar + br;
      yi[q + S * 2 * p] = ai + bi;
      yr[q + S * (2 * p + 1)] = dr * wr[p] - di * wi[p];
      yi[q + S * (2 * p + 1)] = dr * wi[p] + di * wr[p];
    }
  }
}

VELTRIX_BODY void WideStrideStage(int n, int s, const float* __restrict xr,
                                  const float* __restrict xi, float* __restrict yr,
                                  float* __restrict yi, const float* __restrict wr,
                                  const float* __restrict wi) {
  const int m = n / 2;
  for (int p = 0; p < m; ++p) {
    const float cr = wr[p], ci = wi[p];
    const float* __restrict ar = xr + s * p;
    const float* __restrict ai = xi + s * p;
    const float* __restrict br = xr + s * (p + m);
    const float* __restrict bi = xi + s * (p + m);
    float* __restrict sr = yr + s * 2 * p;
    float* __restrict si = yi + s * 2 * p;
    float* __restrict tr = yr + s * (2 * p + 1);
    float* __restrict ti = yi + s * (2 * p + 1);
#pragma omp simd
    for (int q = 0; q < s; ++q) {
      const float dr = ar[q] - br[q], di = ai[q] - bi[q];
      sr[q] = ar[q] + br[q];
      si[q] = ai[q] + bi[q];
      tr[q] = dr * cr - di * ci;
      ti[q] = dr * ci + di * cr;
    }
  }
}

// Complex forward transform of t.half points held in (re, im); the result ends in the buffer
// returned, which is either (re, im) or (workRe, workIm).
VELTRIX_BODY std::pair<float*, float*> ComplexForward(const SplitFft::Tables& t, float* re,
                                                      float* im, float* workRe, float* workIm) {
  float* xr = re;
  float* xi = im;
  float* yr = workRe;
  float* yi = workIm;
  const float* wr = t.stageRe;
  const float* wi = t.stageIm;
  int s = 1;
  for (int n = t.half; n > 1; n /= 2) {
    if (s == 1) {
      SmallStrideStage<1>(n, xr, xi, yr, yi, wr, wi);
    } else if (s == 2) {
      SmallStrideStage<2>(n, xr, xi, yr, yi, wr, wi);
    } else if (s == 4) {
      SmallStrideStage<4>(n, xr, xi, yr, yi, wr, wi);
    } else {
      WideStrideStage(n, s, xr, xi, yr, yi, wr, wi);
    }
    wr += n / 2;
    wi += n / 2;
    s *= 2;
    std::swap(xr, yr);
    std::swap(xi, yi);
  }
  return {xr, xi};
}

VELTRIX_BODY void ForwardBody(const SplitFft::Tables& t, const float* __restrict samples,
                              float* __restrict re, float* __restrict im, float* work) {
  const int half = t.half;
  // z[k] = x[2k] + i x[2k+1], transformed at half size, in the work buffer's two halves and
  // the output arrays as the second buffer.
  float* zr = work;
  float* zi = work + half;
#pragma omp simd
  for (int k = 0; k < half; ++k) {
    zr[k] = samples[2 * k];
    zi[k] = samples[2 * k + 1];
  }
  auto [fr, fi] = ComplexForward(t, zr, zi, re, im);
  // Both results may not be in the work buffer; copy the transform there if it ended in re/im.
  if (fr == re) {
    for (int k = 0; k < half; ++k) {
      zr[k] = re[k];
      zi[k] = im[k];
    }
    fr = zr;
    fi = zi;
  }
  // X[k] = E[k] + W^k O[k], with E = (Z[k] + conj Z[half-k]) / 2, O = (Z[k] - conj Z[half-k]) / 2i.
  re[0] = fr[0] + fi[0];
  im[0] = 0.0f;
  re[half] = fr[0] - fi[0];
  im[half] = 0.0f;
#pragma omp simd
  for (int k = 1; k < half; ++k) {
    const float ar = fr[k], ai = fi[k];
    const float br = fr[half - k], bi = -fi[half - k];  // conj Z[half - k]
    const float er = 0.5f * (ar + br), ei = 0.5f * (ai + bi);
    const float orr = 0.5f * (ai - bi), oi = -0.5f * (ar - br);  // (a - b) / 2i
    const float cr = t.splitRe[k], ci = t.splitIm[k];
    re[k] = er + (orr * cr - oi * ci);
    im[k] = ei + (orr * ci + oi * cr);
  }
}

VELTRIX_BODY void InverseBody(const SplitFft::Tables& t, const float* __restrict re,
                              const float* __restrict im, float* __restrict samples, float* work) {
  const int half = t.half;
  float* zr = work;
  float* zi = work + half;
  float* yr = work + 2 * half;
  float* yi = work + 3 * half;
  // Z[k] = E[k] + i O[k], E = X[k] + conj X[half-k], O = (X[k] - conj X[half-k]) W^-k; stored
  // conjugated, so that the forward transform computes the inverse.
#pragma omp simd
  for (int k = 0; k < half; ++k) {
    const float ar = re[k], ai = im[k];
    const float br = re[half - k], bi = -im[half - k];
    const float er = ar + br, ei = ai + bi;
    const float dr = ar - br, di = ai - bi;
    const float cr = t.splitRe[k], ci = -t.splitIm[k];  // W^-k
    const float orr = dr * cr - di * ci, oi = dr * ci + di * cr;
    zr[k] = er - oi;      // Re(E + iO)
    zi[k] = -(ei + orr);  // -Im(E + iO)
  }
  auto [fr, fi] = ComplexForward(t, zr, zi, yr, yi);
#pragma omp simd
  for (int k = 0; k < half; ++k) {
    samples[2 * k] = fr[k];
    samples[2 * k + 1] = -fi[k];
  }
}

void ForwardBase(const SplitFft::Tables& t, const float* x, float* re, float* im, float* w) {
  ForwardBody(t, x, re, im, w);
}
void InverseBase(const SplitFft::Tables& t, const float* re, const float* im, float* x, float* w) {
  InverseBody(t, re, im, x, w);
}

using ForwardFn = void (*)(const SplitFft::Tables&, const float*, float*, float*, float*);
using InverseFn = void (*)(const SplitFft::Tables&, const float*, const float*, float*, float*);
ForwardFn forwardFn = ForwardBase;
InverseFn inverseFn = InverseBase;

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2,fma"))) void ForwardAvx2(const SplitFft::Tables& t, const float* x,
                                                     float* re, float* im, float* w) {
  ForwardBody(t, x, re, im, w);
}
__attribute__((target("avx2,fma"))) void InverseAvx2(const SplitFft::Tables& t, const float* re,
                                                     const float* im, float* x, float* w) {
  InverseBody(t, re, im, x, w);
}

// Chosen while the library loads, before any transform can run.
const bool kChosen = [] {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    forwardFn = ForwardAvx2;
    inverseFn = InverseAvx2;
  }
  return true;
}();
#endif

}  // namespace

SplitFft::SplitFft(int size) : size_(size) {
  const int half = size / 2;
  constexpr double kPi = 3.14159265358979323846;
  for (int n = half; n > 1; n /= 2) {
    for (int p = 0; p < n / 2; ++p) {
      stageRe_.push_back(static_cast<float>(std::cos(-2 * kPi * p / n)));
      stageIm_.push_back(static_cast<float>(std::sin(-2 * kPi * p / n)));
    }
  }
  stageRe_.push_back(0.0f);  // never empty
  stageIm_.push_back(0.0f);
  for (int k = 0; k <= half; ++k) {
    splitRe_.push_back(static_cast<float>(std::cos(-2 * kPi * k / size)));
    splitIm_.push_back(static_cast<float>(std::sin(-2 * kPi * k / size)));
  }
}

void SplitFft::Forward(const float* samples, float* re, float* im, float* work) const noexcept {
  const Tables t{size_ / 2, stageRe_.data(), stageIm_.data(), splitRe_.data(), splitIm_.data()};
  forwardFn(t, samples, re, im, work);
}

void SplitFft::Inverse(const float* re, const float* im, float* samples,
                       float* work) const noexcept {
  const Tables t{size_ / 2, stageRe_.data(), stageIm_.data(), splitRe_.data(), splitIm_.data()};
  inverseFn(t, re, im, samples, work);
}

}  // namespace veltrix::binaural
