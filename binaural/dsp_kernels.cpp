#include "binaural/dsp_kernels.h"

#include <bit>
#include <cmath>
#include <cstdint>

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

// Half to float, exact: the half's exponent and mantissa moved into a float's place give the
// value times 2^-112 (subnormal halves included, unless denormals are flushed, which only loses
// values 170 dB below the largest).
VELTRIX_BODY float HalfToFloat(std::uint16_t h) {
  const std::uint32_t magnitude = static_cast<std::uint32_t>(h & 0x7fffu) << 13;
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const float value = std::bit_cast<float>(magnitude) * 0x1p112f;
  return std::bit_cast<float>(std::bit_cast<std::uint32_t>(value) | sign);
}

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
      out[i] = wa * HalfToFloat(a[i]) + wb * HalfToFloat(b[i]) + wc * HalfToFloat(c[i]) +
               wd * HalfToFloat(d[i]);
    }
    return;
  }
  const std::uint16_t* __restrict first = in[0];
  const float w0 = weights[0];
  for (int i = 0; i < floats; ++i) out[i] = w0 * HalfToFloat(first[i]);
  for (int j = 1; j < count; ++j) {
    const std::uint16_t* __restrict src = in[j];
    const float w = weights[j];
    for (int i = 0; i < floats; ++i) out[i] += w * HalfToFloat(src[i]);
  }
}

// Float to half, rounded to nearest even, for magnitudes below 65504: normal halves by
// rounding the float's mantissa to 10 bits and rebiasing, subnormal ones by letting a float
// addition round at the half's last place.
VELTRIX_BODY std::uint16_t FloatToHalf(float x) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  const std::uint32_t magnitude = bits & 0x7fffffffu;
  const std::uint32_t odd = (magnitude >> 13) & 1u;
  const std::uint32_t normal = (magnitude - ((127u - 15u) << 23) + 0xfffu + odd) >> 13;
  const std::uint32_t subnormal =
      std::bit_cast<std::uint32_t>(std::bit_cast<float>(magnitude) + 0.5f) - 0x3f000000u;
  return static_cast<std::uint16_t>(sign | (magnitude < 0x38800000u ? subnormal : normal));
}

VELTRIX_BODY void ToHalfBody(std::uint16_t* __restrict out, const float* __restrict in, int count) {
  for (int i = 0; i < count; ++i) out[i] = FloatToHalf(in[i]);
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
void MultiplyBase(float* out, const float* x, const float* h, int filterBins, int stride,
                  int filterStride, int zeroTo) {
  MultiplyBody(out, x, h, filterBins, stride, filterStride, zeroTo);
}
void MultiplyCrossfadeBase(float* out, const float* x, const float* hOld, const float* hNew,
                           float* scratch, int filterBins, int bins, int stride, int filterStride,
                           int shift) {
  MultiplyCrossfadeBody(out, x, hOld, hNew, scratch, filterBins, bins, stride, filterStride, shift);
}
void ReadDelayedBase(const float* line, int base, float startDelay, float endDelay, float startGain,
                     float endGain, const float* table, int phases, int halfTaps, float* out,
                     int outStride, int frames) {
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
VELTRIX_AVX2 void MultiplyAvx2(float* out, const float* x, const float* h, int filterBins,
                               int stride, int filterStride, int zeroTo) {
  MultiplyBody(out, x, h, filterBins, stride, filterStride, zeroTo);
}
VELTRIX_AVX2 void MultiplyCrossfadeAvx2(float* out, const float* x, const float* hOld,
                                        const float* hNew, float* scratch, int filterBins, int bins,
                                        int stride, int filterStride, int shift) {
  MultiplyCrossfadeBody(out, x, hOld, hNew, scratch, filterBins, bins, stride, filterStride, shift);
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

VELTRIX_AVX2 void ReadDelayedAvx2(const float* line, int base, float startDelay, float endDelay,
                                  float startGain, float endGain, const float* table, int phases,
                                  int halfTaps, float* out, int outStride, int frames) {
  if (halfTaps != 8) {
    ReadDelayedBody(line, base, startDelay, endDelay, startGain, endGain, table, phases, halfTaps,
                    out, outStride, frames);
    return;
  }
  const DelayedReadRamp ramp{line,       base,
                             startDelay, (endDelay - startDelay) / static_cast<float>(frames),
                             startGain,  (endGain - startGain) / static_cast<float>(frames),
                             table,      phases,
                             out,        outStride,
                             frames};
  ReadDelayedFrom8(ramp, 0);
}

// AVX-512: the same loops 512 bits wide, and the delay read sixteen frames at a time.
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 intrinsics pass an undefined vector as the unused merge source, which its own
// check for uninitialised values then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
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
// Sixteen frames' read points for the 16-tap kernel, as ReadPoints8 gives them.
VELTRIX_AVX512 inline void ReadPoints16(int n0, int base, float startDelay, float delayStep,
                                        int phases, __m512i* first, __m512i* row) {
  const __m512 count =
      _mm512_add_ps(_mm512_set1_ps(static_cast<float>(n0)),
                    _mm512_setr_ps(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16));
  const __m512 delay =
      _mm512_fmadd_ps(_mm512_set1_ps(delayStep), count, _mm512_set1_ps(startDelay));
  const __m512 position =
      _mm512_sub_ps(_mm512_add_ps(_mm512_set1_ps(static_cast<float>(base - 1)), count), delay);
  __m512i whole = _mm512_cvttps_epi32(position);  // positive: truncation is floor
  const __m512 fraction = _mm512_sub_ps(position, _mm512_cvtepi32_ps(whole));
  const __m512i phaseCount = _mm512_set1_epi32(phases);
  __m512i phase = _mm512_cvttps_epi32(
      _mm512_fmadd_ps(fraction, _mm512_set1_ps(static_cast<float>(phases)), _mm512_set1_ps(0.5f)));
  const __mmask16 wraps = _mm512_cmpge_epi32_mask(phase, phaseCount);
  phase = _mm512_mask_sub_epi32(phase, wraps, phase, phaseCount);
  whole = _mm512_mask_add_epi32(whole, wraps, whole, _mm512_set1_epi32(1));
  *first = _mm512_sub_epi32(whole, _mm512_set1_epi32(7));
  *row = _mm512_slli_epi32(phase, 4);
}

// Sixteen frames of one ear, each frame's sixteen products in one vector, summed by a tree that
// halves the vectors at each level; the last level leaves frame k + 4j in lane 4k + j.
VELTRIX_AVX512 inline __m512 Taps16(const float* line, const float* table, const int* first,
                                    const int* row) {
  __m512 p[16];
  for (int f = 0; f < 16; ++f) {
    p[f] = _mm512_mul_ps(_mm512_loadu_ps(line + first[f]), _mm512_load_ps(table + row[f]));
  }
  __m512 t[8];  // frames 2i, 2i + 1: eight partial sums each
  for (int i = 0; i < 8; ++i) {
    t[i] = _mm512_add_ps(_mm512_shuffle_f32x4(p[2 * i], p[2 * i + 1], 0x44),
                         _mm512_shuffle_f32x4(p[2 * i], p[2 * i + 1], 0xee));
  }
  __m512 u[4];  // frames 4i..4i + 3: four partial sums each, one 128-bit block per frame
  for (int i = 0; i < 4; ++i) {
    u[i] = _mm512_add_ps(_mm512_shuffle_f32x4(t[2 * i], t[2 * i + 1], 0x88),
                         _mm512_shuffle_f32x4(t[2 * i], t[2 * i + 1], 0xdd));
  }
  __m512 v[2];  // block k: two partials each of frames k + 8i and k + 8i + 4, interleaved
  for (int i = 0; i < 2; ++i) {
    v[i] = _mm512_add_ps(_mm512_unpacklo_ps(u[2 * i], u[2 * i + 1]),
                         _mm512_unpackhi_ps(u[2 * i], u[2 * i + 1]));
  }
  const __m512 w = _mm512_add_ps(_mm512_shuffle_ps(v[0], v[1], _MM_SHUFFLE(1, 0, 1, 0)),
                                 _mm512_shuffle_ps(v[0], v[1], _MM_SHUFFLE(3, 2, 3, 2)));
  // Frame f from lane 4 (f % 4) + f / 4.
  return _mm512_permutexvar_ps(
      _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), w);
}

// The 16-tap kernel sixteen frames at a time; frames that share one row, and the last few,
// as the AVX2 version reads them.
VELTRIX_AVX512 void ReadDelayedAvx512(const float* line, int base, float startDelay, float endDelay,
                                      float startGain, float endGain, const float* table,
                                      int phases, int halfTaps, float* out, int outStride,
                                      int frames) {
  if (halfTaps != 8) {
    ReadDelayedBody(line, base, startDelay, endDelay, startGain, endGain, table, phases, halfTaps,
                    out, outStride, frames);
    return;
  }
  const DelayedReadRamp ramp{line,       base,
                             startDelay, (endDelay - startDelay) / static_cast<float>(frames),
                             startGain,  (endGain - startGain) / static_cast<float>(frames),
                             table,      phases,
                             out,        outStride,
                             frames};
  alignas(64) int first[16];
  alignas(64) int row[16];
  alignas(64) float sums[16];
  const __m512i steps = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  int n0 = 0;
  for (; n0 + 16 <= frames; n0 += 16) {
    __m512i firsts, rows;
    ReadPoints16(n0, base, startDelay, ramp.delayStep, phases, &firsts, &rows);
    const __m512i first0 = _mm512_set1_epi32(_mm512_cvtsi512_si32(firsts));
    const __m512i row0 = _mm512_set1_epi32(_mm512_cvtsi512_si32(rows));
    const bool oneRow = (_mm512_cmpeq_epi32_mask(firsts, _mm512_add_epi32(first0, steps)) &
                         _mm512_cmpeq_epi32_mask(rows, row0)) == 0xffff;
    if (oneRow) {
      // As the AVX2 version: the same sums, bit for bit.
      ReadDelayedFrom8(DelayedReadRamp{ramp.line, ramp.base, ramp.startDelay, ramp.delayStep,
                                       ramp.startGain, ramp.gainStep, ramp.table, ramp.phases,
                                       ramp.out, ramp.outStride, n0 + 16},
                       n0);
      continue;
    }
    _mm512_store_si512(first, firsts);
    _mm512_store_si512(row, rows);
    const __m512 count =
        _mm512_add_ps(_mm512_set1_ps(static_cast<float>(n0)),
                      _mm512_setr_ps(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16));
    const __m512 gain =
        _mm512_fmadd_ps(_mm512_set1_ps(ramp.gainStep), count, _mm512_set1_ps(startGain));
    _mm512_store_ps(sums, _mm512_mul_ps(Taps16(line, table, first, row), gain));
    for (int f = 0; f < 16; ++f) out[(n0 + f) * outStride] = sums[f];
  }
  ReadDelayedFrom8(ramp, n0);
}

VELTRIX_AVX512 void MultiplyAvx512(float* out, const float* x, const float* h, int filterBins,
                                   int stride, int filterStride, int zeroTo) {
  MultiplyBody(out, x, h, filterBins, stride, filterStride, zeroTo);
}
VELTRIX_AVX512 void MultiplyCrossfadeAvx512(float* out, const float* x, const float* hOld,
                                            const float* hNew, float* scratch, int filterBins,
                                            int bins, int stride, int filterStride, int shift) {
  MultiplyCrossfadeBody(out, x, hOld, hNew, scratch, filterBins, bins, stride, filterStride, shift);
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
void ReadDelayedNeon(const float* line, int base, float startDelay, float endDelay, float startGain,
                     float endGain, const float* table, int phases, int halfTaps, float* out,
                     int outStride, int frames) {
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

constexpr DspKernels kBaseline = {BlendBase, ToHalfBase, MultiplyBase, MultiplyCrossfadeBase,
                                  ReadDelayedBase};
#if defined(__x86_64__)
constexpr DspKernels kAvx2 = {BlendAvx2, ToHalfAvx2, MultiplyAvx2, MultiplyCrossfadeAvx2,
                              ReadDelayedAvx2};
constexpr DspKernels kAvx512 = {BlendAvx512, ToHalfAvx2, MultiplyAvx512, MultiplyCrossfadeAvx512,
                                ReadDelayedAvx512};
#elif defined(__aarch64__)
constexpr DspKernels kNeon = {BlendNeon, ToHalfNeon, MultiplyBase, MultiplyCrossfadeBase,
                              ReadDelayedNeon};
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
