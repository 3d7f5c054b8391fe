#include "binaural/split_fft.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "cpu/cpu_features.h"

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

// One radix-4 Stockham stage: n points at stride s become n/4 at stride 4s. With m = n/4 and
// a..d = x[q + s(p + km)], k = 0..3: y[q + s(4p + k)] = (the 4-point DFT of a..d)_k w^(kp).
VELTRIX_BODY void Radix4Stage(int n, int s, const float* __restrict xr, const float* __restrict xi,
                              float* __restrict yr, float* __restrict yi,
                              const float* __restrict w) {
  const int m = n / 4;
  const int stride = s;
  const float* __restrict w1r = w;
  const float* __restrict w1i = w + m;
  const float* __restrict w2r = w + 2 * m;
  const float* __restrict w2i = w + 3 * m;
  const float* __restrict w3r = w + 4 * m;
  const float* __restrict w3i = w + 5 * m;
  for (int p = 0; p < m; ++p) {
    const float c1r = w1r[p], c1i = w1i[p], c2r = w2r[p], c2i = w2i[p], c3r = w3r[p], c3i = w3i[p];
    const float* __restrict ar = xr + stride * p;
    const float* __restrict ai = xi + stride * p;
    const float* __restrict br = ar + stride * m;
    const float* __restrict bi = ai + stride * m;
    const float* __restrict cr = br + stride * m;
    const float* __restrict ci = bi + stride * m;
    const float* __restrict dr = cr + stride * m;
    const float* __restrict di = ci + stride * m;
    float* __restrict o0r = yr + stride * 4 * p;
    float* __restrict o0i = yi + stride * 4 * p;
#pragma omp simd
    for (int q = 0; q < stride; ++q) {
      const float sr = ar[q] + cr[q], si = ai[q] + ci[q];  // a + c
      const float er = ar[q] - cr[q], ei = ai[q] - ci[q];  // a - c
      const float tr = br[q] + dr[q], ti = bi[q] + di[q];  // b + d
      const float ur = bi[q] - di[q], ui = dr[q] - br[q];  // -i (b - d)
      o0r[q] = sr + tr;
      o0i[q] = si + ti;
      const float x1r = er + ur, x1i = ei + ui;
      const float x2r = sr - tr, x2i = si - ti;
      const float x3r = er - ur, x3i = ei - ui;
      o0r[stride + q] = x1r * c1r - x1i * c1i;
      o0i[stride + q] = x1r * c1i + x1i * c1r;
      o0r[2 * stride + q] = x2r * c2r - x2i * c2i;
      o0i[2 * stride + q] = x2r * c2i + x2i * c2r;
      o0r[3 * stride + q] = x3r * c3r - x3i * c3i;
      o0i[3 * stride + q] = x3r * c3i + x3i * c3r;
    }
  }
}

// The same stage at a small stride S, vectorised across p rather than q.
template <int S>
VELTRIX_BODY void Radix4SmallStride(int n, const float* __restrict xr, const float* __restrict xi,
                                    float* __restrict yr, float* __restrict yi,
                                    const float* __restrict w) {
  const int m = n / 4;
#pragma omp simd
  for (int p = 0; p < m; ++p) {
    const float c1r = w[p], c1i = w[m + p], c2r = w[2 * m + p], c2i = w[3 * m + p],
                c3r = w[4 * m + p], c3i = w[5 * m + p];
    for (int q = 0; q < S; ++q) {
      const int a = S * p + q, b = a + S * m, c = b + S * m, d = c + S * m;
      const float sr = xr[a] + xr[c], si = xi[a] + xi[c];
      const float er = xr[a] - xr[c], ei = xi[a] - xi[c];
      const float tr = xr[b] + xr[d], ti = xi[b] + xi[d];
      const float ur = xi[b] - xi[d], ui = xr[d] - xr[b];
      const int o = 4 * S * p + q;
      yr[o] = sr + tr;
      yi[o] = si + ti;
      const float x1r = er + ur, x1i = ei + ui;
      const float x2r = sr - tr, x2i = si - ti;
      const float x3r = er - ur, x3i = ei - ui;
      yr[o + S] = x1r * c1r - x1i * c1i;
      yi[o + S] = x1r * c1i + x1i * c1r;
      yr[o + 2 * S] = x2r * c2r - x2i * c2i;
      yi[o + 2 * S] = x2r * c2i + x2i * c2r;
      yr[o + 3 * S] = x3r * c3r - x3i * c3i;
      yi[o + 3 * S] = x3r * c3i + x3i * c3r;
    }
  }
}

// Radix4SmallStride<1> for a first stage whose points are the real samples taken in pairs,
// z[k] = samples[2k] + i samples[2k + 1], read from the samples as they stand.
VELTRIX_BODY void Radix4FirstFromSamples(int n, const float* __restrict samples,
                                         float* __restrict yr, float* __restrict yi,
                                         const float* __restrict w) {
  const int m = n / 4;
#pragma omp simd
  for (int p = 0; p < m; ++p) {
    const float c1r = w[p], c1i = w[m + p], c2r = w[2 * m + p], c2i = w[3 * m + p],
                c3r = w[4 * m + p], c3i = w[5 * m + p];
    const int a = p, b = a + m, c = b + m, d = c + m;
    const float sr = samples[2 * a] + samples[2 * c], si = samples[2 * a + 1] + samples[2 * c + 1];
    const float er = samples[2 * a] - samples[2 * c], ei = samples[2 * a + 1] - samples[2 * c + 1];
    const float tr = samples[2 * b] + samples[2 * d], ti = samples[2 * b + 1] + samples[2 * d + 1];
    const float ur = samples[2 * b + 1] - samples[2 * d + 1], ui = samples[2 * d] - samples[2 * b];
    const int o = 4 * p;
    yr[o] = sr + tr;
    yi[o] = si + ti;
    const float x1r = er + ur, x1i = ei + ui;
    const float x2r = sr - tr, x2i = si - ti;
    const float x3r = er - ur, x3i = ei - ui;
    yr[o + 1] = x1r * c1r - x1i * c1i;
    yi[o + 1] = x1r * c1i + x1i * c1r;
    yr[o + 2] = x2r * c2r - x2i * c2i;
    yi[o + 2] = x2r * c2i + x2i * c2r;
    yr[o + 3] = x3r * c3r - x3i * c3i;
    yi[o + 3] = x3r * c3i + x3i * c3r;
  }
}

// The inverse's point z[k] of the half-size transform, from the Hermitian half spectrum:
// Z[k] = E[k] + i O[k], E = X[k] + conj X[half-k], O = (X[k] - conj X[half-k]) W^-k, stored
// conjugated, so that the forward transform computes the inverse.
VELTRIX_BODY void InversePoint(const SplitFft::Tables& t, const float* __restrict re,
                               const float* __restrict im, int k, float& zr, float& zi) {
  const int half = t.half;
  const float ar = re[k], ai = im[k];
  const float br = re[half - k], bi = -im[half - k];
  const float er = ar + br, ei = ai + bi;
  const float dr = ar - br, di = ai - bi;
  const float cr = t.splitRe[k], ci = -t.splitIm[k];  // W^-k
  const float orr = dr * cr - di * ci, oi = dr * ci + di * cr;
  zr = er - oi;      // Re(E + iO)
  zi = -(ei + orr);  // -Im(E + iO)
}

// Radix4SmallStride<1> for the inverse's first stage, each point made as it is read
// (InversePoint) rather than stored first.
VELTRIX_BODY void Radix4FirstFromSpectrum(const SplitFft::Tables& t, const float* __restrict re,
                                          const float* __restrict im, float* __restrict yr,
                                          float* __restrict yi, const float* __restrict w) {
  const int m = t.half / 4;
#pragma omp simd
  for (int p = 0; p < m; ++p) {
    const float c1r = w[p], c1i = w[m + p], c2r = w[2 * m + p], c2i = w[3 * m + p],
                c3r = w[4 * m + p], c3i = w[5 * m + p];
    float ar, ai, br, bi, cr, ci, dr, di;
    InversePoint(t, re, im, p, ar, ai);
    InversePoint(t, re, im, p + m, br, bi);
    InversePoint(t, re, im, p + 2 * m, cr, ci);
    InversePoint(t, re, im, p + 3 * m, dr, di);
    const float sr = ar + cr, si = ai + ci;
    const float er = ar - cr, ei = ai - ci;
    const float tr = br + dr, ti = bi + di;
    const float ur = bi - di, ui = dr - br;
    const int o = 4 * p;
    yr[o] = sr + tr;
    yi[o] = si + ti;
    const float x1r = er + ur, x1i = ei + ui;
    const float x2r = sr - tr, x2i = si - ti;
    const float x3r = er - ur, x3i = ei - ui;
    yr[o + 1] = x1r * c1r - x1i * c1i;
    yi[o + 1] = x1r * c1i + x1i * c1r;
    yr[o + 2] = x2r * c2r - x2i * c2i;
    yi[o + 2] = x2r * c2i + x2i * c2r;
    yr[o + 3] = x3r * c3r - x3i * c3i;
    yi[o + 3] = x3r * c3i + x3i * c3r;
  }
}

// The stages of a complex forward transform of t.half points held in (re, im), all of them or
// (withLast false) all but a last radix-4 stage at a stride over 4; the result ends in the
// buffer returned, which is either (re, im) or (workRe, workIm), and `last` is that last stage's
// twiddles.
struct Stages {
  float* re;
  float* im;
  const float* last;
};
// How ComplexStages begins: with the points in (re, im); with the first radix-4 stage taking
// the real samples' pairs (FirstStageFromSamples); or with that stage's output in (workRe,
// workIm) already.
enum class FirstStage { kPoints, kFromSamples, kDone };
VELTRIX_BODY Stages ComplexStages(const SplitFft::Tables& t, float* re, float* im, float* workRe,
                                  float* workIm, bool withLast,
                                  FirstStage first = FirstStage::kPoints,
                                  const float* __restrict samples = nullptr) {
  float* xr = re;
  float* xi = im;
  float* yr = workRe;
  float* yi = workIm;
  const float* wr = t.stageRe;
  const float* wi = t.stageIm;
  int s = 1;
  int n = t.half;
  const float* w = t.radix4;
  if (first != FirstStage::kPoints) {
    if (first == FirstStage::kFromSamples) Radix4FirstFromSamples(n, samples, yr, yi, w);
    w += 6 * (n / 4);
    n /= 4;
    s = 4;
    std::swap(xr, yr);
    std::swap(xi, yi);
  } else if (t.radix2First) {
    SmallStrideStage<1>(n, xr, xi, yr, yi, wr, wi);
    wr += n / 2;
    wi += n / 2;
    n /= 2;
    s = 2;
    std::swap(xr, yr);
    std::swap(xi, yi);
  }
  for (; n > 1; n /= 4) {
    if (s == 1) {
      Radix4SmallStride<1>(n, xr, xi, yr, yi, w);
    } else if (s == 2) {
      Radix4SmallStride<2>(n, xr, xi, yr, yi, w);
    } else if (s == 4) {
      Radix4SmallStride<4>(n, xr, xi, yr, yi, w);
    } else if (n == 4 && !withLast) {
      break;
    } else {
      Radix4Stage(n, s, xr, xi, yr, yi, w);
    }
    w += 6 * (n / 4);
    s *= 4;
    std::swap(xr, yr);
    std::swap(xi, yi);
  }
  return {xr, xi, w};
}

// Whether ComplexStages can take the real samples' pairs as they stand: a first stage of radix 4
// over more than four points.
inline bool FirstStageFromSamples(const SplitFft::Tables& t) {
  return !t.radix2First && t.half > 4;
}

// Whether ComplexStages leaves a last stage for LastStageToSamples: one at a stride over 4.
inline bool LeavesLastStage(const SplitFft::Tables& t) { return t.half / 4 > 4; }

// Complex forward transform of t.half points held in (re, im); the result ends in the buffer
// returned, which is either (re, im) or (workRe, workIm).
VELTRIX_BODY std::pair<float*, float*> ComplexForward(const SplitFft::Tables& t, float* re,
                                                      float* im, float* workRe, float* workIm) {
  const Stages done = ComplexStages(t, re, im, workRe, workIm, true);
  return {done.re, done.im};
}

// The inverse's last radix-4 stage (Radix4Stage at n = 4, stride s = half / 4) for the
// quarters from `firstQuarter` on, each point z straight into the real samples as the
// conjugated forward transform gives them: samples[2k] = Re z[k], samples[2k + 1] = -Im z[k].
VELTRIX_BODY void LastStageToSamples(int s, const float* __restrict xr, const float* __restrict xi,
                                     const float* __restrict w, float* __restrict samples,
                                     int firstQuarter) {
  const float c1r = w[0], c1i = w[1], c2r = w[2], c2i = w[3], c3r = w[4], c3i = w[5];
  const float* __restrict ar = xr;
  const float* __restrict ai = xi;
  const float* __restrict br = ar + s;
  const float* __restrict bi = ai + s;
  const float* __restrict cr = br + s;
  const float* __restrict ci = bi + s;
  const float* __restrict dr = cr + s;
  const float* __restrict di = ci + s;
  float* __restrict o0 = samples;
  float* __restrict o1 = samples + 2 * s;
  float* __restrict o2 = samples + 4 * s;
  float* __restrict o3 = samples + 6 * s;
  if (firstQuarter <= 1) {
#pragma omp simd
    for (int q = 0; q < s; ++q) {
      const float sr = ar[q] + cr[q], si = ai[q] + ci[q];
      const float er = ar[q] - cr[q], ei = ai[q] - ci[q];
      const float tr = br[q] + dr[q], ti = bi[q] + di[q];
      const float ur = bi[q] - di[q], ui = dr[q] - br[q];
      const float x1r = er + ur, x1i = ei + ui;
      const float x2r = sr - tr, x2i = si - ti;
      const float x3r = er - ur, x3i = ei - ui;
      if (firstQuarter == 0) {
        o0[2 * q] = sr + tr;
        o0[2 * q + 1] = -(si + ti);
      }
      o1[2 * q] = x1r * c1r - x1i * c1i;
      o1[2 * q + 1] = -(x1r * c1i + x1i * c1r);
      o2[2 * q] = x2r * c2r - x2i * c2i;
      o2[2 * q + 1] = -(x2r * c2i + x2i * c2r);
      o3[2 * q] = x3r * c3r - x3i * c3i;
      o3[2 * q + 1] = -(x3r * c3i + x3i * c3r);
    }
    return;
  }
  if (firstQuarter == 2) {
#pragma omp simd
    for (int q = 0; q < s; ++q) {
      const float sr = ar[q] + cr[q], si = ai[q] + ci[q];
      const float er = ar[q] - cr[q], ei = ai[q] - ci[q];
      const float tr = br[q] + dr[q], ti = bi[q] + di[q];
      const float ur = bi[q] - di[q], ui = dr[q] - br[q];
      const float x2r = sr - tr, x2i = si - ti;
      const float x3r = er - ur, x3i = ei - ui;
      o2[2 * q] = x2r * c2r - x2i * c2i;
      o2[2 * q + 1] = -(x2r * c2i + x2i * c2r);
      o3[2 * q] = x3r * c3r - x3i * c3i;
      o3[2 * q + 1] = -(x3r * c3i + x3i * c3r);
    }
    return;
  }
#pragma omp simd
  for (int q = 0; q < s; ++q) {
    const float er = ar[q] - cr[q], ei = ai[q] - ci[q];
    const float ur = bi[q] - di[q], ui = dr[q] - br[q];
    const float x3r = er - ur, x3i = ei - ui;
    o3[2 * q] = x3r * c3r - x3i * c3i;
    o3[2 * q + 1] = -(x3r * c3i + x3i * c3r);
  }
}

VELTRIX_BODY void ForwardBody(const SplitFft::Tables& t, const float* __restrict samples,
                              float* __restrict re, float* __restrict im, float* work) {
  const int half = t.half;
  // z[k] = x[2k] + i x[2k+1], transformed at half size within the work buffer.
  float* zr = work;
  float* zi = work + half;
  const float* fr;
  const float* fi;
  if (FirstStageFromSamples(t)) {
    const Stages done = ComplexStages(t, zr, zi, work + 2 * half, work + 3 * half, true,
                                      FirstStage::kFromSamples, samples);
    fr = done.re;
    fi = done.im;
  } else {
#pragma omp simd
    for (int k = 0; k < half; ++k) {
      zr[k] = samples[2 * k];
      zi[k] = samples[2 * k + 1];
    }
    // Plain pointers, not a structured binding: clang 14 cannot use one inside an omp simd loop.
    const std::pair<float*, float*> transformed =
        ComplexForward(t, zr, zi, work + 2 * half, work + 3 * half);
    fr = transformed.first;
    fi = transformed.second;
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
                              const float* __restrict im, float* __restrict samples, float* work,
                              int firstSample) {
  const int half = t.half;
  float* zr = work;
  float* zi = work + half;
  float* yr = work + 2 * half;
  float* yi = work + 3 * half;
  if (LeavesLastStage(t)) {
    // The first stage makes its points as it reads them where it can; the last writes the
    // samples itself, from the quarter holding firstSample.
    Stages done;
    if (FirstStageFromSamples(t)) {
      Radix4FirstFromSpectrum(t, re, im, yr, yi, t.radix4);
      done = ComplexStages(t, zr, zi, yr, yi, false, FirstStage::kDone);
    } else {
#pragma omp simd
      for (int k = 0; k < half; ++k) InversePoint(t, re, im, k, zr[k], zi[k]);
      done = ComplexStages(t, zr, zi, yr, yi, false);
    }
    const int s = half / 4;
    LastStageToSamples(s, done.re, done.im, done.last, samples, firstSample / (2 * s));
    return;
  }
#pragma omp simd
  for (int k = 0; k < half; ++k) InversePoint(t, re, im, k, zr[k], zi[k]);
  const std::pair<float*, float*> transformed = ComplexForward(t, zr, zi, yr, yi);
  const float* fr = transformed.first;
  const float* fi = transformed.second;
#pragma omp simd
  for (int k = firstSample / 2; k < half; ++k) {
    samples[2 * k] = fr[k];
    samples[2 * k + 1] = -fi[k];
  }
}

void ForwardBase(const SplitFft::Tables& t, const float* x, float* re, float* im, float* w) {
  ForwardBody(t, x, re, im, w);
}
void InverseBase(const SplitFft::Tables& t, const float* re, const float* im, float* x, float* w,
                 int first) {
  InverseBody(t, re, im, x, w, first);
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void ForwardAvx2(const SplitFft::Tables& t, const float* x,
                                                     float* re, float* im, float* w) {
  ForwardBody(t, x, re, im, w);
}
__attribute__((target("avx2,fma"))) void InverseAvx2(const SplitFft::Tables& t, const float* re,
                                                     const float* im, float* x, float* w,
                                                     int first) {
  InverseBody(t, re, im, x, w, first);
}
// The same loops 512 bits wide.
#if defined(__clang__)
#define VELTRIX_AVX512 \
  __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma"), min_vector_width(512)))
#else
#define VELTRIX_AVX512 \
  __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma,prefer-vector-width=512")))
#endif
VELTRIX_AVX512 void ForwardAvx512(const SplitFft::Tables& t, const float* x, float* re, float* im,
                                  float* w) {
  ForwardBody(t, x, re, im, w);
}
VELTRIX_AVX512 void InverseAvx512(const SplitFft::Tables& t, const float* re, const float* im,
                                  float* x, float* w, int first) {
  InverseBody(t, re, im, x, w, first);
}
#endif

// The versions for the CPU's active level.
struct Transforms {
  void (*forward)(const SplitFft::Tables&, const float*, float*, float*, float*);
  void (*inverse)(const SplitFft::Tables&, const float*, const float*, float*, float*, int);
};

Transforms Chosen() noexcept {
  switch (cpu::Active()) {
#if defined(__x86_64__)
    case cpu::Level::kAvx512:
      return {ForwardAvx512, InverseAvx512};
    case cpu::Level::kAvx2:
      return {ForwardAvx2, InverseAvx2};
#endif
    default:
      return {ForwardBase, InverseBase};
  }
}

}  // namespace

SplitFft::SplitFft(int size) : size_(size) {
  const int half = size / 2;
  constexpr double kPi = 3.14159265358979323846;
  int bits = 0;
  while ((1 << bits) < half) ++bits;
  radix2First_ = (bits % 2) != 0;
  int n = half;
  if (radix2First_) {
    for (int p = 0; p < n / 2; ++p) {
      stageRe_.push_back(static_cast<float>(std::cos(-2 * kPi * p / n)));
      stageIm_.push_back(static_cast<float>(std::sin(-2 * kPi * p / n)));
    }
    n /= 2;
  }
  stageRe_.push_back(0.0f);  // never empty
  stageIm_.push_back(0.0f);
  // Per radix-4 stage of n points: w^p, w^2p, w^3p (real parts, then imaginary), p < n / 4.
  for (; n > 1; n /= 4) {
    const int m = n / 4;
    for (int k = 1; k <= 3; ++k) {
      for (int p = 0; p < m; ++p)
        radix4_.push_back(static_cast<float>(std::cos(-2 * kPi * k * p / n)));
      for (int p = 0; p < m; ++p)
        radix4_.push_back(static_cast<float>(std::sin(-2 * kPi * k * p / n)));
    }
  }
  radix4_.push_back(0.0f);
  for (int k = 0; k <= half; ++k) {
    splitRe_.push_back(static_cast<float>(std::cos(-2 * kPi * k / size)));
    splitIm_.push_back(static_cast<float>(std::sin(-2 * kPi * k / size)));
  }
}

void SplitFft::Forward(const float* samples, float* re, float* im, float* work) const noexcept {
  const Tables t{size_ / 2,      radix2First_,    stageRe_.data(), stageIm_.data(),
                 radix4_.data(), splitRe_.data(), splitIm_.data()};
  Chosen().forward(t, samples, re, im, work);
}

void SplitFft::Inverse(const float* re, const float* im, float* samples, float* work,
                       int firstSample) const noexcept {
  const Tables t{size_ / 2,      radix2First_,    stageRe_.data(), stageIm_.data(),
                 radix4_.data(), splitRe_.data(), splitIm_.data()};
  Chosen().inverse(t, re, im, samples, work, std::clamp(firstSample, 0, size_ - 1));
}

}  // namespace veltrix::binaural
