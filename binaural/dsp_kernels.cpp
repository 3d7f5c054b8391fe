#include "binaural/dsp_kernels.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "binaural/fractional_delay.h"
#include "binaural/half_float.h"
#include "cpu/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace veltrix::binaural {
namespace {

// Bodies written once as plain loops; each is inlined into a baseline and an AVX2/FMA wrapper
// and vectorised there for that target.
#define VELTRIX_BODY static inline __attribute__((always_inline))

VELTRIX_BODY void BlendBody(float* __restrict out, const std::uint16_t* const* in,
                            const float* weights, int count, int floats) {
  if (count == 4) {
    // The usual case in one pass: four streams in, one out.
    const std::uint16_t* __restrict a = in[0];
    const std::uint16_t* __restrict b = in[1];
    const std::uint16_t* __restrict c = in[2];
    const std::uint16_t* __restrict d = in[3];
    const float wa = weights[0], wb = weights[1], wc = weights[2], wd = weights[3];
    for (int i = 0; i < floats; ++i) {
      out[i] = wa * FloatFromHalf(a[i]) + wb * FloatFromHalf(b[i]) + wc * FloatFromHalf(c[i]) +
               wd * FloatFromHalf(d[i]);
    }
    return;
  }
  const std::uint16_t* __restrict first = in[0];
  const float w0 = weights[0];
  for (int i = 0; i < floats; ++i) out[i] = w0 * FloatFromHalf(first[i]);
  for (int j = 1; j < count; ++j) {
    const std::uint16_t* __restrict src = in[j];
    const float w = weights[j];
    for (int i = 0; i < floats; ++i) out[i] += w * FloatFromHalf(src[i]);
  }
}

VELTRIX_BODY void ToHalfBody(std::uint16_t* __restrict out, const float* __restrict in, int count) {
  for (int i = 0; i < count; ++i) out[i] = HalfFromFloat(in[i]);
}

// By the bits of the magnitudes (as integers, they order as the floats do), so that no level
// and no denormal mode takes a subnormal for zero: NaN (above infinity's) gives 0, a magnitude
// above the limit's the limit with the sample's sign, and every other sample keeps its bits.
VELTRIX_BODY std::uint32_t CleanBody(float* __restrict out, const float* __restrict in, float limit,
                                     int frames) {
  const std::uint32_t limitBits = std::bit_cast<std::uint32_t>(limit);
  std::uint32_t any = 0;
  for (int n = 0; n < frames; ++n) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(in[n]);
    const std::uint32_t magnitude = bits & 0x7fffffffu;
    std::uint32_t clean = magnitude > limitBits ? (bits & 0x80000000u) | limitBits : bits;
    clean = magnitude > 0x7f800000u ? 0u : clean;
    out[n] = std::bit_cast<float>(clean);
    any |= clean;
  }
  return any & 0x7fffffffu;
}

VELTRIX_BODY void MultiplyBody(float* __restrict out, const float* __restrict x,
                               const float* __restrict h, int filterBins, int stride,
                               int filterStride, int zeroTo) {
  const float* __restrict xi = x + stride;
  const float* __restrict hi = h + filterStride;
  float* __restrict oi = out + stride;
  for (int k = 0; k < filterBins; ++k) {
    const float xr = x[k], xim = xi[k], hr = h[k], him = hi[k];
    out[k] = xr * hr - xim * him;
    oi[k] = xr * him + xim * hr;
  }
  for (int k = filterBins; k < zeroTo; ++k) {
    out[k] = 0.0f;
    oi[k] = 0.0f;
  }
}

VELTRIX_BODY void MultiplyCrossfadeBody(float* __restrict out, const float* __restrict x,
                                        const float* __restrict hOld, const float* __restrict hNew,
                                        float* __restrict scratch, int filterBins, int bins,
                                        int stride, int filterStride, int shift) {
  // D[k] = X·(hNew - hOld) at index k + shift, for k from -shift to top - 1 + shift; the bins
  // outside 0..bins-1 follow from the Hermitian symmetry of real signals, those from filterBins
  // up are zero.
  const int top = CrossfadeBins(filterBins, bins, shift);
  const int span = bins + 2 * shift;
  float* __restrict dr = scratch + shift;
  float* __restrict di = scratch + span + shift;
  const float* __restrict xi = x + stride;
  const float* __restrict oldI = hOld + filterStride;
  const float* __restrict newI = hNew + filterStride;
  float* __restrict oi = out + stride;
  for (int k = 0; k < filterBins; ++k) {
    const float xr = x[k], xim = xi[k];
    const float ar = hOld[k], ai = oldI[k];
    const float er = hNew[k] - ar, ei = newI[k] - ai;
    out[k] = xr * ar - xim * ai;
    oi[k] = xr * ai + xim * ar;
    dr[k] = xr * er - xim * ei;
    di[k] = xr * ei + xim * er;
  }
  for (int k = filterBins; k < top; ++k) {
    out[k] = 0.0f;
    oi[k] = 0.0f;
    dr[k] = 0.0f;
    di[k] = 0.0f;
  }
  const int last = bins - 1;
  for (int j = 1; j <= shift; ++j) {
    dr[-j] = dr[j];
    di[-j] = -di[j];
    if (top == bins) {
      dr[last + j] = dr[last - j];
      di[last + j] = -di[last - j];
    } else {
      dr[top - 1 + j] = 0.0f;
      di[top - 1 + j] = 0.0f;
    }
  }
  for (int k = 0; k < top; ++k) {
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

void BlendBase(float* out, const std::uint16_t* const* in, const float* weights, int count,
               int floats) {
  BlendBody(out, in, weights, count, floats);
}
void ToHalfBase(std::uint16_t* out, const float* in, int count) { ToHalfBody(out, in, count); }
std::uint32_t CleanBase(float* out, const float* in, float limit, int frames) {
  return CleanBody(out, in, limit, frames);
}
void MultiplyBase(float* out, const float* x, const float* h, int filterBins, int stride,
                  int filterStride, int zeroTo) {
  MultiplyBody(out, x, h, filterBins, stride, filterStride, zeroTo);
}
void MultiplyCrossfadeBase(float* out, const float* x, const float* hOld, const float* hNew,
                           float* scratch, int filterBins, int bins, int stride, int filterStride,
                           int shift) {
  MultiplyCrossfadeBody(out, x, hOld, hNew, scratch, filterBins, bins, stride, filterStride, shift);
}
void ReadEarBase(const float* line, int base, float startDelay, float endDelay, float startGain,
                 float endGain, const float* table, const float*, int phases, int halfTaps,
                 float* out, int outStride, int frames) {
  ReadDelayedBody(line, base, startDelay, endDelay, startGain, endGain, table, phases, halfTaps,
                  out, outStride, frames);
}

#if defined(__x86_64__)
#define VELTRIX_AVX2 __attribute__((target("avx2,fma,f16c")))

// Half precision through F16C, which every AVX2 CPU has (checked all the same).
VELTRIX_AVX2 inline __m256 LoadHalves8(const std::uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

VELTRIX_AVX2 void BlendAvx2(float* out, const std::uint16_t* const* in, const float* weights,
                            int count, int floats) {
  if (count != 4 || floats % 8 != 0) {
    BlendBody(out, in, weights, count, floats);
    return;
  }
  const __m256 wa = _mm256_set1_ps(weights[0]), wb = _mm256_set1_ps(weights[1]),
               wc = _mm256_set1_ps(weights[2]), wd = _mm256_set1_ps(weights[3]);
  for (int i = 0; i < floats; i += 8) {
    const __m256 ab =
        _mm256_fmadd_ps(wb, LoadHalves8(in[1] + i), _mm256_mul_ps(wa, LoadHalves8(in[0] + i)));
    const __m256 cd =
        _mm256_fmadd_ps(wd, LoadHalves8(in[3] + i), _mm256_mul_ps(wc, LoadHalves8(in[2] + i)));
    _mm256_storeu_ps(out + i, _mm256_add_ps(ab, cd));
  }
}
VELTRIX_AVX2 void ToHalfAvx2(std::uint16_t* out, const float* in, int count) {
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT));
  }
  ToHalfBody(out + i, in + i, count - i);
}
VELTRIX_AVX2 std::uint32_t CleanAvx2(float* out, const float* in, float limit, int frames) {
  return CleanBody(out, in, limit, frames);
}
VELTRIX_AVX2 void MultiplyAvx2(float* out, const float* x, const float* h, int filterBins,
                               int stride, int filterStride, int zeroTo) {
  MultiplyBody(out, x, h, filterBins, stride, filterStride, zeroTo);
}
// Bin k's X·(hNew - hOld), zero from filterBins up, in the vector loops' arithmetic (a product's
// second term rounded, the first fused with it): compiled with FMA, so that std::fma is the
// instruction and never a C runtime call, inlined or not.
VELTRIX_AVX2 inline void CrossfadeDifferenceAt(const float* x, const float* xi, const float* hOld,
                                               const float* oldI, const float* hNew,
                                               const float* newI, int k, int filterBins, float* r,
                                               float* i) {
  if (k >= filterBins) {
    *r = 0.0f;
    *i = 0.0f;
    return;
  }
  const float er = hNew[k] - hOld[k], ei = newI[k] - oldI[k];
  *r = std::fma(x[k], er, -(xi[k] * ei));
  *i = std::fma(x[k], ei, xi[k] * er);
}

// What a full block's cross-fade (shift 1) takes beyond its ends: d[-1] is d[1] conjugated and,
// when the fade reaches the top bin, d[bins] is d[bins - 2] conjugated (a real signal's
// spectrum); past a top below that, zero.
struct CrossfadeEnds {
  int top;               // the bins the fade writes
  float belowR, belowI;  // d[-1]
  int mirrorBin;         // bins, when the fade reaches the top bin; else -1
  float mirrorR, mirrorI;
};
VELTRIX_AVX2 inline CrossfadeEnds CrossfadeEndsFor(const float* x, const float* hOld,
                                                   const float* hNew, int filterBins, int bins,
                                                   int stride, int filterStride) {
  const float* xi = x + stride;
  const float* oldI = hOld + filterStride;
  const float* newI = hNew + filterStride;
  CrossfadeEnds e{CrossfadeBins(filterBins, bins, 1), 0.0f, 0.0f, -1, 0.0f, 0.0f};
  CrossfadeDifferenceAt(x, xi, hOld, oldI, hNew, newI, 1, filterBins, &e.belowR, &e.belowI);
  e.belowI = -e.belowI;
  if (e.top == bins) {
    e.mirrorBin = bins;
    CrossfadeDifferenceAt(x, xi, hOld, oldI, hNew, newI, bins - 2, filterBins, &e.mirrorR,
                          &e.mirrorI);
    e.mirrorI = -e.mirrorI;
  }
  return e;
}

// Eight bins' X·hOld (p) and X·(hNew - hOld) (d) from bin k on, zero in the lanes from
// filterBins up, in the portable body's arithmetic: a product's second term is rounded, the first
// fused with it.
struct CrossfadeTerms8 {
  __m256 pr, pi, dr, di;
};
VELTRIX_AVX2 inline __m256i LanesBelow8(int n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
VELTRIX_AVX2 inline CrossfadeTerms8 CrossfadeTermsAt8(const float* x, const float* xi,
                                                      const float* hOld, const float* oldI,
                                                      const float* hNew, const float* newI, int k,
                                                      int filterBins) {
  CrossfadeTerms8 t;
  __m256 xr, xm, ar, ai, er, ei;
  if (k + 8 <= filterBins) {
    xr = _mm256_loadu_ps(x + k);
    xm = _mm256_loadu_ps(xi + k);
    ar = _mm256_loadu_ps(hOld + k);
    ai = _mm256_loadu_ps(oldI + k);
    er = _mm256_sub_ps(_mm256_loadu_ps(hNew + k), ar);
    ei = _mm256_sub_ps(_mm256_loadu_ps(newI + k), ai);
    t.pr = _mm256_fmsub_ps(xr, ar, _mm256_mul_ps(xm, ai));
    t.pi = _mm256_fmadd_ps(xr, ai, _mm256_mul_ps(xm, ar));
    t.dr = _mm256_fmsub_ps(xr, er, _mm256_mul_ps(xm, ei));
    t.di = _mm256_fmadd_ps(xr, ei, _mm256_mul_ps(xm, er));
    return t;
  }
  // The last bins: masked loads (slow on some CPUs, so only here), the lanes beyond zeroed.
  const __m256i m = LanesBelow8(filterBins - k);
  const __m256 keep = _mm256_castsi256_ps(m);
  xr = _mm256_maskload_ps(x + k, m);
  xm = _mm256_maskload_ps(xi + k, m);
  ar = _mm256_maskload_ps(hOld + k, m);
  ai = _mm256_maskload_ps(oldI + k, m);
  er = _mm256_sub_ps(_mm256_maskload_ps(hNew + k, m), ar);
  ei = _mm256_sub_ps(_mm256_maskload_ps(newI + k, m), ai);
  t.pr = _mm256_and_ps(keep, _mm256_fmsub_ps(xr, ar, _mm256_mul_ps(xm, ai)));
  t.pi = _mm256_and_ps(keep, _mm256_fmadd_ps(xr, ai, _mm256_mul_ps(xm, ar)));
  t.dr = _mm256_and_ps(keep, _mm256_fmsub_ps(xr, er, _mm256_mul_ps(xm, ei)));
  t.di = _mm256_and_ps(keep, _mm256_fmadd_ps(xr, ei, _mm256_mul_ps(xm, er)));
  return t;
}
// [previous[7], current[0..6]] and [current[1..7], next[0]].
VELTRIX_AVX2 inline __m256 OneBinBelow8(__m256 previous, __m256 current) {
  const __m256 joined = _mm256_permute2f128_ps(previous, current, 0x21);
  return _mm256_castsi256_ps(
      _mm256_alignr_epi8(_mm256_castps_si256(current), _mm256_castps_si256(joined), 12));
}
VELTRIX_AVX2 inline __m256 OneBinAbove8(__m256 current, __m256 next) {
  const __m256 joined = _mm256_permute2f128_ps(current, next, 0x21);
  return _mm256_castsi256_ps(
      _mm256_alignr_epi8(_mm256_castps_si256(joined), _mm256_castps_si256(current), 4));
}

// The cross-fade of a full block (shift 1) in one pass, as the AVX-512 version does it eight bins
// at a time: the same sums, bit for bit, as the portable body compiled at this level.
VELTRIX_AVX2 void MultiplyCrossfadeAvx2(float* out, const float* x, const float* hOld,
                                        const float* hNew, float* scratch, int filterBins, int bins,
                                        int stride, int filterStride, int shift) {
  if (shift != 1 || filterBins < 2 || bins < 3) {
    MultiplyCrossfadeBody(out, x, hOld, hNew, scratch, filterBins, bins, stride, filterStride,
                          shift);
    return;
  }
  const CrossfadeEnds e = CrossfadeEndsFor(x, hOld, hNew, filterBins, bins, stride, filterStride);
  const int top = e.top, mirrorBin = e.mirrorBin;
  const float mirrorR = e.mirrorR, mirrorI = e.mirrorI;
  const float* xi = x + stride;
  const float* oldI = hOld + filterStride;
  const float* newI = hNew + filterStride;
  float* oi = out + stride;
  __m256 prevR = _mm256_setr_ps(0, 0, 0, 0, 0, 0, 0, e.belowR);
  __m256 prevI = _mm256_setr_ps(0, 0, 0, 0, 0, 0, 0, e.belowI);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const auto termsAt = [&](int k) VELTRIX_AVX2 {
    CrossfadeTerms8 t = CrossfadeTermsAt8(x, xi, hOld, oldI, hNew, newI, k, filterBins);
    if (mirrorBin >= k && mirrorBin < k + 8) {
      const __m256 at =
          _mm256_castsi256_ps(_mm256_cmpeq_epi32(lanes, _mm256_set1_epi32(mirrorBin - k)));
      t.dr = _mm256_blendv_ps(t.dr, _mm256_set1_ps(mirrorR), at);
      t.di = _mm256_blendv_ps(t.di, _mm256_set1_ps(mirrorI), at);
    }
    return t;
  };
  const __m256 half = _mm256_set1_ps(0.5f), quarter = _mm256_set1_ps(0.25f);
  CrossfadeTerms8 cur = termsAt(0);
  for (int k = 0; k < top; k += 8) {
    const CrossfadeTerms8 next =
        k + 8 < top
            ? termsAt(k + 8)
            : CrossfadeTerms8{_mm256_setzero_ps(), _mm256_setzero_ps(),
                              mirrorBin >= k + 8 ? _mm256_set1_ps(mirrorR) : _mm256_setzero_ps(),
                              mirrorBin >= k + 8 ? _mm256_set1_ps(mirrorI) : _mm256_setzero_ps()};
    const __m256 r = _mm256_add_ps(
        cur.pr,
        _mm256_fmadd_ps(half, cur.dr,
                        _mm256_mul_ps(quarter, _mm256_add_ps(OneBinBelow8(prevR, cur.dr),
                                                             OneBinAbove8(cur.dr, next.dr)))));
    const __m256 i = _mm256_add_ps(
        cur.pi,
        _mm256_fmadd_ps(half, cur.di,
                        _mm256_mul_ps(quarter, _mm256_add_ps(OneBinBelow8(prevI, cur.di),
                                                             OneBinAbove8(cur.di, next.di)))));
    if (k + 8 <= top) {
      _mm256_storeu_ps(out + k, r);
      _mm256_storeu_ps(oi + k, i);
    } else {
      const __m256i m = LanesBelow8(top - k);
      _mm256_maskstore_ps(out + k, m, r);
      _mm256_maskstore_ps(oi + k, m, i);
    }
    prevR = cur.dr;
    prevI = cur.di;
    cur = next;
  }
}
// Eight frames' read points for the usual 16-tap kernel: each frame's first tap in the line and
// the offset of its table row, as ReadPoint gives them.
VELTRIX_AVX2 inline void ReadPoints8(int n0, int base, float startDelay, float delayStep,
                                     int phases, int* first, int* row) {
  const __m256 count =
      _mm256_add_ps(_mm256_set1_ps(static_cast<float>(n0)), _mm256_setr_ps(1, 2, 3, 4, 5, 6, 7, 8));
  const __m256 delay =
      _mm256_fmadd_ps(_mm256_set1_ps(delayStep), count, _mm256_set1_ps(startDelay));
  const __m256 position =
      _mm256_sub_ps(_mm256_add_ps(_mm256_set1_ps(static_cast<float>(base - 1)), count), delay);
  __m256i whole = _mm256_cvttps_epi32(position);  // positive: truncation is floor
  const __m256 fraction = _mm256_sub_ps(position, _mm256_cvtepi32_ps(whole));
  const __m256i phaseCount = _mm256_set1_epi32(phases);
  __m256i phase = _mm256_cvttps_epi32(
      _mm256_fmadd_ps(fraction, _mm256_set1_ps(static_cast<float>(phases)), _mm256_set1_ps(0.5f)));
  const __m256i inside = _mm256_cmpgt_epi32(phaseCount, phase);  // phase < phases
  phase = _mm256_blendv_epi8(_mm256_sub_epi32(phase, phaseCount), phase, inside);
  whole = _mm256_sub_epi32(whole, _mm256_andnot_si256(inside, _mm256_set1_epi32(-1)));
  _mm256_store_si256(reinterpret_cast<__m256i*>(first),
                     _mm256_sub_epi32(whole, _mm256_set1_epi32(7)));
  _mm256_store_si256(reinterpret_cast<__m256i*>(row), _mm256_slli_epi32(phase, 4));
}

// Eight frames of one ear: the two 8-wide products of each, summed by a tree of horizontal adds.
VELTRIX_AVX2 inline __m256 Taps8(const float* line, const float* table, const int* first,
                                 const int* row) {
  __m256 p[8];
  for (int f = 0; f < 8; ++f) {
    const float* src = line + first[f];
    const float* c = table + row[f];
    p[f] = _mm256_fmadd_ps(_mm256_loadu_ps(src + 8), _mm256_load_ps(c + 8),
                           _mm256_mul_ps(_mm256_loadu_ps(src), _mm256_load_ps(c)));
  }
  const __m256 u0 = _mm256_hadd_ps(_mm256_hadd_ps(p[0], p[1]), _mm256_hadd_ps(p[2], p[3]));
  const __m256 u1 = _mm256_hadd_ps(_mm256_hadd_ps(p[4], p[5]), _mm256_hadd_ps(p[6], p[7]));
  return _mm256_add_ps(_mm256_permute2f128_ps(u0, u1, 0x20), _mm256_permute2f128_ps(u0, u1, 0x31));
}

// Eight frames that read one table row at consecutive positions, as a static source's do: the
// same sums as Taps8 (each lane's two products, then the same tree), computed across frames.
VELTRIX_AVX2 inline __m256 TapsOneRow8(const float* src, const float* c) {
  __m256 q[8];
  for (int l = 0; l < 8; ++l) {
    q[l] = _mm256_fmadd_ps(_mm256_loadu_ps(src + l + 8), _mm256_set1_ps(c[l + 8]),
                           _mm256_mul_ps(_mm256_loadu_ps(src + l), _mm256_set1_ps(c[l])));
  }
  return _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(q[0], q[1]), _mm256_add_ps(q[2], q[3])),
                       _mm256_add_ps(_mm256_add_ps(q[4], q[5]), _mm256_add_ps(q[6], q[7])));
}

// One ear's read with its delay and gain ramps, for the 16-tap kernel.
struct DelayedReadRamp {
  const float* line;
  int base;
  float startDelay, delayStep, startGain, gainStep;
  const float* table;
  int phases;
  float* out;
  int outStride;
  int frames;
};

// Frames n0 on, eight at a time (rows start on 64-byte boundaries).
VELTRIX_AVX2 inline void ReadDelayedFrom8(const DelayedReadRamp& r, int n0) {
  alignas(32) int first[8];
  alignas(32) int row[8];
  alignas(32) float sums[8];
  const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (; n0 < r.frames; n0 += 8) {
    ReadPoints8(n0, r.base, r.startDelay, r.delayStep, r.phases, first, row);
    const __m256 count = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(n0)),
                                       _mm256_setr_ps(1, 2, 3, 4, 5, 6, 7, 8));
    const __m256 gain =
        _mm256_fmadd_ps(_mm256_set1_ps(r.gainStep), count, _mm256_set1_ps(r.startGain));
    const __m256i firsts = _mm256_load_si256(reinterpret_cast<const __m256i*>(first));
    const __m256i rows = _mm256_load_si256(reinterpret_cast<const __m256i*>(row));
    const __m256i oneRow = _mm256_and_si256(
        _mm256_cmpeq_epi32(firsts, _mm256_add_epi32(_mm256_set1_epi32(first[0]), steps)),
        _mm256_cmpeq_epi32(rows, _mm256_set1_epi32(row[0])));
    const __m256 taps = _mm256_movemask_epi8(oneRow) == -1
                            ? TapsOneRow8(r.line + first[0], r.table + row[0])
                            : Taps8(r.line, r.table, first, row);
    _mm256_store_ps(sums, _mm256_mul_ps(taps, gain));
    const int valid = r.frames - n0 < 8 ? r.frames - n0 : 8;
    for (int f = 0; f < valid; ++f) r.out[(n0 + f) * r.outStride] = sums[f];
  }
}

// Both ears of the 16-tap read, eight frames at a time, each group's read points found two groups
// before its taps are summed (their stores and loads then run beside the earlier groups' sums),
// and the two ears' sums interleaved in registers. Each frame's sum is ReadDelayedFrom8's.
VELTRIX_AVX2 void ReadDelayedAvx2(const float* const* lines, int base, const float* startDelay,
                                  const float* endDelay, float startGain, float endGain,
                                  const float* table, const float*, int phases, int halfTaps,
                                  float* stereo, int frames) {
  const float gainStep = (endGain - startGain) / static_cast<float>(frames);
  if (halfTaps != FractionalDelayTable::kPolynomialHalfTaps) {
    for (int ear = 0; ear < 2; ++ear) {
      ReadDelayedBody(lines[ear], base, startDelay[ear], endDelay[ear], startGain, endGain, table,
                      phases, halfTaps, stereo + ear, 2, frames);
    }
    return;
  }
  float delayStep[2];
  for (int ear = 0; ear < 2; ++ear) {
    delayStep[ear] = (endDelay[ear] - startDelay[ear]) / static_cast<float>(frames);
  }
  constexpr int kAhead = 2;
  struct Points {
    alignas(32) int first[2][8];
    alignas(32) int row[2][8];
  } points[kAhead + 1];
  const auto prepare = [&](int n0, Points& p) VELTRIX_AVX2 {
    for (int ear = 0; ear < 2; ++ear) {
      ReadPoints8(n0, base, startDelay[ear], delayStep[ear], phases, p.first[ear], p.row[ear]);
    }
  };
  const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const int whole = frames / 8 * 8;
  for (int k = 0; k < kAhead && 8 * k < whole; ++k) prepare(8 * k, points[k]);
  for (int n0 = 0; n0 < whole; n0 += 8) {
    const int at = (n0 / 8) % (kAhead + 1);
    if (n0 + 8 * kAhead < whole) prepare(n0 + 8 * kAhead, points[(n0 / 8 + kAhead) % (kAhead + 1)]);
    const Points& p = points[at];
    const __m256 count = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(n0)),
                                       _mm256_setr_ps(1, 2, 3, 4, 5, 6, 7, 8));
    const __m256 gain = _mm256_fmadd_ps(_mm256_set1_ps(gainStep), count, _mm256_set1_ps(startGain));
    __m256 sums[2];
    for (int ear = 0; ear < 2; ++ear) {
      const int* first = p.first[ear];
      const int* row = p.row[ear];
      const __m256i firsts = _mm256_load_si256(reinterpret_cast<const __m256i*>(first));
      const __m256i rows = _mm256_load_si256(reinterpret_cast<const __m256i*>(row));
      const __m256i oneRow = _mm256_and_si256(
          _mm256_cmpeq_epi32(firsts, _mm256_add_epi32(_mm256_set1_epi32(first[0]), steps)),
          _mm256_cmpeq_epi32(rows, _mm256_set1_epi32(row[0])));
      const __m256 taps = _mm256_movemask_epi8(oneRow) == -1
                              ? TapsOneRow8(lines[ear] + first[0], table + row[0])
                              : Taps8(lines[ear], table, first, row);
      sums[ear] = _mm256_mul_ps(taps, gain);
    }
    // Frames 0..3 and 4..7 of both ears, interleaved.
    const __m256 low = _mm256_unpacklo_ps(sums[0], sums[1]);
    const __m256 high = _mm256_unpackhi_ps(sums[0], sums[1]);
    _mm256_storeu_ps(stereo + 2 * n0, _mm256_permute2f128_ps(low, high, 0x20));
    _mm256_storeu_ps(stereo + 2 * n0 + 8, _mm256_permute2f128_ps(low, high, 0x31));
  }
  if (whole < frames) {
    for (int ear = 0; ear < 2; ++ear) {
      const DelayedReadRamp ramp{lines[ear],   base,     startDelay[ear], delayStep[ear],
                                 startGain,    gainStep, table,           phases,
                                 stereo + ear, 2,        frames};
      ReadDelayedFrom8(ramp, whole);
    }
  }
}

// AVX-512: the same loops 512 bits wide, and the delay read of both ears in one pass.
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 intrinsics pass an undefined vector as the unused merge source, which its own
// checks for uninitialised values then report.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#if defined(__clang__)
#define VELTRIX_AVX512 \
  __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma,f16c"), min_vector_width(512)))
#else
#define VELTRIX_AVX512 \
  __attribute__((      \
      target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma,f16c,prefer-vector-width=512")))
#endif

VELTRIX_AVX512 inline __m512 LoadHalves16(const std::uint16_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

VELTRIX_AVX512 void BlendAvx512(float* out, const std::uint16_t* const* in, const float* weights,
                                int count, int floats) {
  if (count != 4 || floats % 16 != 0) {
    BlendAvx2(out, in, weights, count, floats);
    return;
  }
  const __m512 wa = _mm512_set1_ps(weights[0]), wb = _mm512_set1_ps(weights[1]),
               wc = _mm512_set1_ps(weights[2]), wd = _mm512_set1_ps(weights[3]);
  for (int i = 0; i < floats; i += 16) {
    const __m512 ab =
        _mm512_fmadd_ps(wb, LoadHalves16(in[1] + i), _mm512_mul_ps(wa, LoadHalves16(in[0] + i)));
    const __m512 cd =
        _mm512_fmadd_ps(wd, LoadHalves16(in[3] + i), _mm512_mul_ps(wc, LoadHalves16(in[2] + i)));
    _mm512_storeu_ps(out + i, _mm512_add_ps(ab, cd));
  }
}
// Tap j of every lane: the ears' interleaved samples i0, i1, i2 (eight frames each) shifted by
// j frames.
VELTRIX_AVX512 inline __m512 Tap(__m512 i0, __m512 i1, __m512 i2, int j) {
  const __m512i low = _mm512_castps_si512(j < 8 ? i0 : i1);
  const __m512i high = _mm512_castps_si512(j < 8 ? i1 : i2);
  switch (j % 8) {
    case 0:
      return _mm512_castsi512_ps(low);
    case 1:
      return _mm512_castsi512_ps(_mm512_alignr_epi32(high, low, 2));
    case 2:
      return _mm512_castsi512_ps(_mm512_alignr_epi32(high, low, 4));
    case 3:
      return _mm512_castsi512_ps(_mm512_alignr_epi32(high, low, 6));
    case 4:
      return _mm512_castsi512_ps(_mm512_alignr_epi32(high, low, 8));
    case 5:
      return _mm512_castsi512_ps(_mm512_alignr_epi32(high, low, 10));
    case 6:
      return _mm512_castsi512_ps(_mm512_alignr_epi32(high, low, 12));
    default:
      return _mm512_castsi512_ps(_mm512_alignr_epi32(high, low, 14));
  }
}

// sum over p of t[p] v^p, as pairs t[2k] + t[2k + 1] v in powers of v^2: half the dependent
// steps of Horner's scheme.
VELTRIX_AVX512 inline __m512 EvaluateTerms(const __m512* t, __m512 v) {
  constexpr int kTerms = FractionalDelayTable::kPolynomialTerms;
  static_assert(kTerms % 2 == 0);
  const __m512 v2 = _mm512_mul_ps(v, v);
  __m512 y = _mm512_fmadd_ps(t[kTerms - 1], v, t[kTerms - 2]);
  for (int p = kTerms - 4; p >= 0; p -= 2) {
    y = _mm512_fmadd_ps(y, v2, _mm512_fmadd_ps(t[p + 1], v, t[p]));
  }
  return y;
}

// Tap j as Tap gives it, or with kSkips for lanes `back` one frame earlier and lanes `ahead` one
// frame later. Steps are counted from the first frame's read point, so its own lanes are never
// behind and no lane reads before frame 0.
template <bool kSkips>
VELTRIX_AVX512 inline __m512 SkippedTap(__m512 i0, __m512 i1, __m512 i2, __mmask16 back,
                                        __mmask16 ahead, int j) {
  const __m512 tap = Tap(i0, i1, i2, j);
  if constexpr (!kSkips) return tap;
  const __m512 earlier = j == 0 ? _mm512_castsi512_ps(_mm512_alignr_epi32(
                                      _mm512_castps_si512(i0), _mm512_setzero_si512(), 14))
                                : Tap(i0, i1, i2, j - 1);
  const __m512 later = j == 15 ? i2 : Tap(i0, i1, i2, j + 1);
  return _mm512_mask_mov_ps(_mm512_mask_mov_ps(tap, back, earlier), ahead, later);
}

// Eight frames of both ears, ready for the polynomial: the ears' interleaved samples i0, i1, i2
// (frames 0..23), the rows' v = 2 r - 1 (r the row's fraction), the gain, and the lanes `back`
// that read each tap one frame earlier and `ahead` one frame later.
struct StereoGroup {
  __m512 i0, i1, i2, v, gain;
  __mmask16 back, ahead;
  bool still;  // on the rows of a still delay: their taps, not the polynomial
};

// The polynomial's sum for a group. Each tap pair j, 15 - j is summed and differenced once, as
// the kernel is mirror-symmetric, for the even and the odd terms; with kSkips, lanes `back` and
// `ahead` read each tap one frame off.
template <bool kSkips>
VELTRIX_AVX512 inline __m512 PolynomialStereo(const StereoGroup& g, const float* a) {
  constexpr int kTerms = FractionalDelayTable::kPolynomialTerms;
  __m512 term[kTerms];
  for (__m512& t : term) t = _mm512_setzero_ps();
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) {
    const __m512 first = SkippedTap<kSkips>(g.i0, g.i1, g.i2, g.back, g.ahead, j);
    const __m512 mirror = SkippedTap<kSkips>(g.i0, g.i1, g.i2, g.back, g.ahead, 15 - j);
    const __m512 sum = _mm512_add_ps(first, mirror);
    const __m512 difference = _mm512_sub_ps(first, mirror);
    for (int p = 0; p < kTerms; p += 2) {
      term[p] = _mm512_fmadd_ps(_mm512_set1_ps(a[p * 8 + j]), sum, term[p]);
      term[p + 1] = _mm512_fmadd_ps(_mm512_set1_ps(a[(p + 1) * 8 + j]), difference, term[p + 1]);
    }
  }
  return EvaluateTerms(term, g.v);
}

// Both ears eight frames at a time, lane 2 i + ear for frame i, so that the sums are the
// interleaved output as they stand: each tap's sixteen samples are a shift of the two ears'
// interleaved lines, and each frame's taps are the kernel's polynomial at its row rather than a
// row loaded per frame (a sixteen-by-sixteen transpose per eight frames); a delay jumping by
// more than a frame within eight frames, and the last few frames, are read per ear.
class StereoRead {
 public:
  VELTRIX_AVX512 StereoRead(const float* const* lines, int base, const float* startDelay,
                            float startGain, float gainStep, const DelayedReadRamp* ramps,
                            const float* table, int phases, float* stereo)
      : lines_{lines[0], lines[1]},
        base_(base),
        ramps_{ramps[0], ramps[1]},
        table_(table),
        phases_(phases),
        stereo_(stereo),
        startGain_(startGain),
        gainStep_(gainStep),
        start_(Pairs(startDelay[0], startDelay[1])),
        step_(Pairs(ramps[0].delayStep, ramps[1].delayStep)),
        still_(ramps[0].delayStep == 0.0f && ramps[1].delayStep == 0.0f) {}

  // Frames n0..n0 + 7: read here per ear, when a delay jumps (false), or made ready in `g` for
  // Finish (true).
  VELTRIX_AVX512 bool Prepare(int n0, StereoGroup& g) {
    const __m512 count0 =
        _mm512_setr_ps(1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8);  // frame i + 1, per lane
    const __m512i steps = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
    const __m512i interleave =
        _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512 count = _mm512_add_ps(_mm512_set1_ps(static_cast<float>(n0)), count0);
    const __m512 position =
        _mm512_sub_ps(_mm512_add_ps(_mm512_set1_ps(static_cast<float>(base_ - 1)), count),
                      _mm512_fmadd_ps(step_, count, start_));
    const __m512i whole = _mm512_cvttps_epi32(position);  // positive: truncation is floor
    const __m128i whole01 = _mm512_castsi512_si128(whole);
    const int left0 = _mm_cvtsi128_si32(whole01);
    const int right0 = _mm_extract_epi32(whole01, 1);
    const __m512i expected = _mm512_add_epi32(
        _mm512_setr_epi32(left0, right0, left0, right0, left0, right0, left0, right0, left0, right0,
                          left0, right0, left0, right0, left0, right0),
        steps);
    // Each lane's integer read point as a step of one frame per frame gives it, or one frame
    // behind or ahead (a delay moving by less than a frame per frame); else (a delay jumping, not
    // one moving) per ear.
    const __m512i skip = _mm512_sub_epi32(whole, expected);
    if (_mm512_cmple_epu32_mask(_mm512_abs_epi32(skip), _mm512_set1_epi32(1)) != 0xffff) {
      for (const DelayedReadRamp& ramp : ramps_) {
        DelayedReadRamp part = ramp;
        part.frames = n0 + 8;
        ReadDelayedFrom8(part, n0);
      }
      return false;
    }
    // Frames n0..n0 + 7 read taps 0..15 from samples first..first + 22 of each line.
    const float* left = lines_[0] + left0 - 7;
    const float* right = lines_[1] + right0 - 7;
    g.i0 = _mm512_permutex2var_ps(_mm512_castps256_ps512(_mm256_loadu_ps(left)), interleave,
                                  _mm512_castps256_ps512(_mm256_loadu_ps(right)));
    g.i1 = _mm512_permutex2var_ps(_mm512_castps256_ps512(_mm256_loadu_ps(left + 8)), interleave,
                                  _mm512_castps256_ps512(_mm256_loadu_ps(right + 8)));
    g.i2 = _mm512_permutex2var_ps(_mm512_castps256_ps512(_mm256_loadu_ps(left + 16)), interleave,
                                  _mm512_castps256_ps512(_mm256_loadu_ps(right + 16)));
    // At the row ReadPoints8 would take, as ReadDelayedFrom8 does.
    const __m512 fraction = _mm512_sub_ps(position, _mm512_cvtepi32_ps(whole));
    const __m512 row =
        _mm512_roundscale_ps(_mm512_fmadd_ps(fraction, _mm512_set1_ps(static_cast<float>(phases_)),
                                             _mm512_set1_ps(0.5f)),
                             _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    g.back = _mm512_cmpeq_epi32_mask(skip, _mm512_set1_epi32(-1));
    g.ahead = _mm512_cmpeq_epi32_mask(skip, _mm512_set1_epi32(1));
    g.gain = _mm512_fmadd_ps(_mm512_set1_ps(gainStep_), count, _mm512_set1_ps(startGain_));
    g.still = still_ && (g.back | g.ahead) == 0 && OnStillRows(row);
    g.v = _mm512_fmsub_ps(row, _mm512_set1_ps(2.0f / static_cast<float>(phases_)),
                          _mm512_set1_ps(1.0f));
    return true;
  }

  // The group from n0 on, as Prepare made it ready: on the still rows, or through the polynomial.
  VELTRIX_AVX512 void Finish(int n0, const StereoGroup& g, const float* a) {
    __m512 y;
    if (g.still) {
      // Eight frames of both ears on their rows: each tap's samples times its weight.
      __m512 even = _mm512_mul_ps(Tap(g.i0, g.i1, g.i2, 0), weights_[0]);
      __m512 odd = _mm512_mul_ps(Tap(g.i0, g.i1, g.i2, 1), weights_[1]);
#pragma GCC unroll 8
      for (int j = 2; j < 16; j += 2) {
        even = _mm512_fmadd_ps(Tap(g.i0, g.i1, g.i2, j), weights_[j], even);
        odd = _mm512_fmadd_ps(Tap(g.i0, g.i1, g.i2, j + 1), weights_[j + 1], odd);
      }
      y = _mm512_add_ps(even, odd);
    } else if ((g.back | g.ahead) == 0) {
      y = PolynomialStereo<false>(g, a);
    } else {
      y = PolynomialStereo<true>(g, a);
    }
    _mm512_storeu_ps(stereo_ + 2 * n0, _mm512_mul_ps(y, g.gain));
  }

  // The frames from n0 on, fewer than eight, per ear.
  VELTRIX_AVX512 void Rest(int n0) {
    for (const DelayedReadRamp& ramp : ramps_) ReadDelayedFrom8(ramp, n0);
  }

 private:
  VELTRIX_AVX512 static __m512 Pairs(float left, float right) {
    return _mm512_setr_ps(left, right, left, right, left, right, left, right, left, right, left,
                          right, left, right, left, right);
  }

  // Both ears still: every frame on one row, whose taps weigh the samples directly (a quarter of
  // the polynomial's work), found at the first eight frames that read one row per ear. Whether
  // `row` is that row in every lane.
  VELTRIX_AVX512 bool OnStillRows(__m512 row) {
    if (!stillKnown_) {
      const __m512i pairs =
          _mm512_setr_epi32(0, 16, 0, 16, 0, 16, 0, 16, 0, 16, 0, 16, 0, 16, 0, 16);
      // Each ear's row across the lanes, tap by tap.
      const __m128 row01 = _mm512_castps512_ps128(row);
      stillRow_ =
          _mm512_permutexvar_ps(_mm512_setr_epi32(0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1),
                                _mm512_castps128_ps512(row01));
      const __m512 leftRow = _mm512_load_ps(table_ + 16 * static_cast<int>(_mm_cvtss_f32(row01)));
      const __m512 rightRow =
          _mm512_load_ps(table_ + 16 * static_cast<int>(_mm_cvtss_f32(_mm_movehdup_ps(row01))));
      for (int j = 0; j < 16; ++j) {
        weights_[j] = _mm512_permutex2var_ps(leftRow, _mm512_add_epi32(_mm512_set1_epi32(j), pairs),
                                             rightRow);
      }
      stillKnown_ = true;
    }
    return _mm512_cmpneq_ps_mask(row, stillRow_) == 0;
  }

  const float* lines_[2];
  int base_;
  DelayedReadRamp ramps_[2];
  const float* table_;
  int phases_;
  float* stereo_;
  float startGain_, gainStep_;
  __m512 start_, step_;
  bool still_;
  bool stillKnown_ = false;
  __m512 stillRow_ = _mm512_setzero_ps();
  __m512 weights_[16];
};

VELTRIX_AVX512 void ReadDelayedAvx512(const float* const* lines, int base, const float* startDelay,
                                      const float* endDelay, float startGain, float endGain,
                                      const float* table, const float* polynomial, int phases,
                                      int halfTaps, float* stereo, int frames) {
  const float gainStep = (endGain - startGain) / static_cast<float>(frames);
  DelayedReadRamp ramps[2];
  for (int ear = 0; ear < 2; ++ear) {
    ramps[ear] = DelayedReadRamp{
        lines[ear],      base,
        startDelay[ear], (endDelay[ear] - startDelay[ear]) / static_cast<float>(frames),
        startGain,       gainStep,
        table,           phases,
        stereo + ear,    2,
        frames};
  }
  if (halfTaps != FractionalDelayTable::kPolynomialHalfTaps) {
    for (int ear = 0; ear < 2; ++ear) {
      ReadDelayedBody(lines[ear], base, startDelay[ear], endDelay[ear], startGain, endGain, table,
                      phases, halfTaps, stereo + ear, 2, frames);
    }
    return;
  }
  StereoRead read(lines, base, startDelay, startGain, gainStep, ramps, table, phases, stereo);
  // Groups are made ready two ahead of the one summed: a group's loads and shuffles then run
  // beside the multiply-adds of those before it instead of holding up its own (1.75 against
  // 1.35 ns a stereo frame for a moving delay, hot, at 4.2 GHz).
  constexpr int kAhead = 2;
  StereoGroup groups[kAhead + 1];
  bool ready[kAhead + 1] = {};
  int n0 = 0;
  for (int k = 0; k < kAhead; ++k) ready[k] = 8 * k + 8 <= frames && read.Prepare(8 * k, groups[k]);
  for (; n0 + 8 <= frames; n0 += 8) {
    const int g = (n0 / 8) % (kAhead + 1);
    const int later = (n0 / 8 + kAhead) % (kAhead + 1);
    ready[later] = n0 + 8 * kAhead + 8 <= frames && read.Prepare(n0 + 8 * kAhead, groups[later]);
    if (ready[g]) read.Finish(n0, groups[g], polynomial);
  }
  read.Rest(n0);
}

VELTRIX_AVX512 std::uint32_t CleanAvx512(float* out, const float* in, float limit, int frames) {
  return CleanBody(out, in, limit, frames);
}

VELTRIX_AVX512 void MultiplyAvx512(float* out, const float* x, const float* h, int filterBins,
                                   int stride, int filterStride, int zeroTo) {
  MultiplyBody(out, x, h, filterBins, stride, filterStride, zeroTo);
}
// Sixteen bins' X·hOld (p) and X·(hNew - hOld) (d) from bin k on, zero in the lanes from
// filterBins up, in the portable body's arithmetic: a product's second term is rounded, the first
// fused with it.
struct CrossfadeTerms {
  __m512 pr, pi, dr, di;
};
VELTRIX_AVX512 inline CrossfadeTerms CrossfadeTermsAt(const float* x, const float* xi,
                                                      const float* hOld, const float* oldI,
                                                      const float* hNew, const float* newI, int k,
                                                      int filterBins) {
  const int valid = filterBins - k;
  const __mmask16 m = valid >= 16 ? __mmask16{0xffff}
                                  : static_cast<__mmask16>((1u << (valid > 0 ? valid : 0)) - 1u);
  const __m512 xr = _mm512_maskz_loadu_ps(m, x + k), xm = _mm512_maskz_loadu_ps(m, xi + k);
  const __m512 ar = _mm512_maskz_loadu_ps(m, hOld + k), ai = _mm512_maskz_loadu_ps(m, oldI + k);
  const __m512 er = _mm512_sub_ps(_mm512_maskz_loadu_ps(m, hNew + k), ar);
  const __m512 ei = _mm512_sub_ps(_mm512_maskz_loadu_ps(m, newI + k), ai);
  CrossfadeTerms t;
  t.pr = _mm512_maskz_mov_ps(m, _mm512_fmsub_ps(xr, ar, _mm512_mul_ps(xm, ai)));
  t.pi = _mm512_maskz_mov_ps(m, _mm512_fmadd_ps(xr, ai, _mm512_mul_ps(xm, ar)));
  t.dr = _mm512_maskz_mov_ps(m, _mm512_fmsub_ps(xr, er, _mm512_mul_ps(xm, ei)));
  t.di = _mm512_maskz_mov_ps(m, _mm512_fmadd_ps(xr, ei, _mm512_mul_ps(xm, er)));
  return t;
}

// The cross-fade of a full block (shift 1) in one pass, each bin's neighbours taken from the
// vectors either side rather than from a stored copy: the same sums, bit for bit, as the
// portable body compiled at this level. Other shifts take the body.
VELTRIX_AVX512 void MultiplyCrossfadeAvx512(float* out, const float* x, const float* hOld,
                                            const float* hNew, float* scratch, int filterBins,
                                            int bins, int stride, int filterStride, int shift) {
  if (shift != 1 || filterBins < 2 || bins < 3) {
    MultiplyCrossfadeBody(out, x, hOld, hNew, scratch, filterBins, bins, stride, filterStride,
                          shift);
    return;
  }
  const CrossfadeEnds e = CrossfadeEndsFor(x, hOld, hNew, filterBins, bins, stride, filterStride);
  const int top = e.top, mirrorBin = e.mirrorBin;
  const float mirrorR = e.mirrorR, mirrorI = e.mirrorI;
  const float* xi = x + stride;
  const float* oldI = hOld + filterStride;
  const float* newI = hNew + filterStride;
  float* oi = out + stride;
  const __m512i lane15 = _mm512_set1_epi32(15);
  __m512 prevR = _mm512_permutexvar_ps(lane15, _mm512_set1_ps(e.belowR));
  __m512 prevI = _mm512_permutexvar_ps(lane15, _mm512_set1_ps(e.belowI));
  const auto termsAt = [&](int k) VELTRIX_AVX512 {
    CrossfadeTerms t = CrossfadeTermsAt(x, xi, hOld, oldI, hNew, newI, k, filterBins);
    if (mirrorBin >= k && mirrorBin < k + 16) {
      const __mmask16 at = static_cast<__mmask16>(1u << (mirrorBin - k));
      t.dr = _mm512_mask_mov_ps(t.dr, at, _mm512_set1_ps(mirrorR));
      t.di = _mm512_mask_mov_ps(t.di, at, _mm512_set1_ps(mirrorI));
    }
    return t;
  };
  const __m512 half = _mm512_set1_ps(0.5f), quarter = _mm512_set1_ps(0.25f);
  CrossfadeTerms cur = termsAt(0);
  for (int k = 0; k < top; k += 16) {
    const CrossfadeTerms next =
        k + 16 < top
            ? termsAt(k + 16)
            : CrossfadeTerms{_mm512_setzero_ps(), _mm512_setzero_ps(),
                             mirrorBin >= k + 16 ? _mm512_set1_ps(mirrorR) : _mm512_setzero_ps(),
                             mirrorBin >= k + 16 ? _mm512_set1_ps(mirrorI) : _mm512_setzero_ps()};
    const __m512 belowDr = _mm512_castsi512_ps(
        _mm512_alignr_epi32(_mm512_castps_si512(cur.dr), _mm512_castps_si512(prevR), 15));
    const __m512 belowDi = _mm512_castsi512_ps(
        _mm512_alignr_epi32(_mm512_castps_si512(cur.di), _mm512_castps_si512(prevI), 15));
    const __m512 aboveDr = _mm512_castsi512_ps(
        _mm512_alignr_epi32(_mm512_castps_si512(next.dr), _mm512_castps_si512(cur.dr), 1));
    const __m512 aboveDi = _mm512_castsi512_ps(
        _mm512_alignr_epi32(_mm512_castps_si512(next.di), _mm512_castps_si512(cur.di), 1));
    const __m512 r = _mm512_add_ps(
        cur.pr,
        _mm512_fmadd_ps(half, cur.dr, _mm512_mul_ps(quarter, _mm512_add_ps(belowDr, aboveDr))));
    const __m512 i = _mm512_add_ps(
        cur.pi,
        _mm512_fmadd_ps(half, cur.di, _mm512_mul_ps(quarter, _mm512_add_ps(belowDi, aboveDi))));
    const int left = top - k;
    const __mmask16 m = left >= 16 ? __mmask16{0xffff} : static_cast<__mmask16>((1u << left) - 1u);
    _mm512_mask_storeu_ps(out + k, m, r);
    _mm512_mask_storeu_ps(oi + k, m, i);
    prevR = cur.dr;
    prevI = cur.di;
    cur = next;
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

#if defined(__aarch64__)
// Half precision through the conversion instructions every AArch64 CPU has (FCVTL, FCVTN), which
// round to nearest even as the baseline does; the delay read in four vectors per frame. The
// products are the portable bodies, which the compiler already vectorises with Advanced SIMD.
inline float32x4_t LoadHalves4(const std::uint16_t* p) {
  return vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(p)));
}

void BlendNeon(float* out, const std::uint16_t* const* in, const float* weights, int count,
               int floats) {
  if (count != 4 || floats % 4 != 0) {
    BlendBody(out, in, weights, count, floats);
    return;
  }
  const float32x4_t wa = vdupq_n_f32(weights[0]), wb = vdupq_n_f32(weights[1]),
                    wc = vdupq_n_f32(weights[2]), wd = vdupq_n_f32(weights[3]);
  // Held here: the stores through `out` could otherwise be taken to change the pointers.
  const std::uint16_t *a = in[0], *b = in[1], *c = in[2], *d = in[3];
  for (int i = 0; i < floats; i += 4) {
    const float32x4_t ab = vfmaq_f32(vmulq_f32(wa, LoadHalves4(a + i)), wb, LoadHalves4(b + i));
    const float32x4_t cd = vfmaq_f32(vmulq_f32(wc, LoadHalves4(c + i)), wd, LoadHalves4(d + i));
    vst1q_f32(out + i, vaddq_f32(ab, cd));
  }
}

// The usual 16-tap kernel: each frame's read point as the baseline finds it, its sixteen
// products in four vectors and one horizontal add.
void ReadEarNeon(const float* line, int base, float startDelay, float endDelay, float startGain,
                 float endGain, const float* table, const float*, int phases, int halfTaps,
                 float* out, int outStride, int frames) {
  if (halfTaps != FractionalDelayTable::kPolynomialHalfTaps) {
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
    float32x4_t low = vmulq_f32(vld1q_f32(src), vld1q_f32(c));
    float32x4_t high = vmulq_f32(vld1q_f32(src + 4), vld1q_f32(c + 4));
    low = vfmaq_f32(low, vld1q_f32(src + 8), vld1q_f32(c + 8));
    high = vfmaq_f32(high, vld1q_f32(src + 12), vld1q_f32(c + 12));
    out[n * outStride] =
        (startGain + gainStep * static_cast<float>(n + 1)) * vaddvq_f32(vaddq_f32(low, high));
  }
}

void ToHalfNeon(std::uint16_t* out, const float* in, int count) {
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    vst1_u16(out + i, vreinterpret_u16_f16(vcvt_f16_f32(vld1q_f32(in + i))));
  }
  ToHalfBody(out + i, in + i, count - i);
}
#endif

// Both ears through a one-ear read.
template <void (*ReadEar)(const float*, int, float, float, float, float, const float*, const float*,
                          int, int, float*, int, int)>
void ReadEars(const float* const* lines, int base, const float* startDelay, const float* endDelay,
              float startGain, float endGain, const float* table, const float* polynomial,
              int phases, int halfTaps, float* stereo, int frames) {
  for (int ear = 0; ear < 2; ++ear) {
    ReadEar(lines[ear], base, startDelay[ear], endDelay[ear], startGain, endGain, table, polynomial,
            phases, halfTaps, stereo + ear, 2, frames);
  }
}

constexpr DspKernels kBaseline = {
    BlendBase, ToHalfBase, MultiplyBase, MultiplyCrossfadeBase, CleanBase, ReadEars<ReadEarBase>};
#if defined(__x86_64__)
constexpr DspKernels kAvx2 = {BlendAvx2, ToHalfAvx2,     MultiplyAvx2, MultiplyCrossfadeAvx2,
                              CleanAvx2, ReadDelayedAvx2};
constexpr DspKernels kAvx512 = {BlendAvx512,    ToHalfAvx2,
                                MultiplyAvx512, MultiplyCrossfadeAvx512,
                                CleanAvx512,    ReadDelayedAvx512};
#elif defined(__aarch64__)
constexpr DspKernels kNeon = {BlendNeon, ToHalfNeon,           MultiplyBase, MultiplyCrossfadeBase,
                              CleanBase, ReadEars<ReadEarNeon>};
#endif

}  // namespace

const DspKernels& Kernels() noexcept {
  switch (cpu::Active()) {
#if defined(__x86_64__)
    case cpu::Level::kAvx512:
      return kAvx512;
    case cpu::Level::kAvx2:
      return kAvx2;
#elif defined(__aarch64__)
    case cpu::Level::kNeon:
      return kNeon;
#endif
    default:
      return kBaseline;
  }
}

const DspKernels& BaselineKernels() noexcept { return kBaseline; }

bool UsingAvx2Kernels() noexcept { return &Kernels() != &kBaseline; }

}  // namespace veltrix::binaural
