#include "binaural/room_reverb.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "binaural/half_float.h"
#include "cpu/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace veltrix::binaural {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Line lengths at 48 kHz in frames, about 21 to 53 ms, spread geometrically; at other rates
// they scale and are moved to the next unused prime, so that no two share a period.
constexpr int kLines48k[RoomReverb::kLines] = {1009, 1073, 1141, 1214, 1291, 1373, 1460, 1553,
                                               1651, 1756, 1868, 1986, 2112, 2246, 2389, 2541};
// Diffusing all-passes on the input, 2.2 to 5.9 ms, and their gain.
constexpr int kDiffusers48k[4] = {107, 163, 229, 283};
constexpr float kDiffuserGain = 0.62f;
// Early reflections: delay in frames at 48 kHz and each ear's gain.
constexpr int kReflections48k[6] = {211, 337, 467, 613, 787, 977};
constexpr float kReflectionGains[6][2] = {{0.42f, 0.21f}, {0.17f, 0.38f}, {0.33f, 0.19f},
                                          {0.16f, 0.30f}, {0.26f, 0.14f}, {0.12f, 0.23f}};
// Sign vectors over the lines, (-1)^f(i) for bent functions f of the line index's four bits:
// the mix spreads each of them evenly over every line (all its Walsh coefficients are equal),
// so no line's own recirculation stands out in what goes in or comes out.
//   input: x0x2 ^ x1x3; mid: x0x1 ^ x2x3; side: x0x1 ^ x2x3 ^ x0 (orthogonal to mid).
constexpr float Bent(int i, int which) {
  const int x0 = i & 1, x1 = (i >> 1) & 1, x2 = (i >> 2) & 1, x3 = (i >> 3) & 1;
  const int f = which == 0 ? (x0 & x2) ^ (x1 & x3) : (x0 & x1) ^ (x2 & x3) ^ (which == 2 ? x0 : 0);
  return f != 0 ? -1.0f : 1.0f;
}
// The mix is the Hadamard matrix followed by this permutation of lines and these signs: line i
// takes the mixed row kMixRow[i] times kMixSign[i]. The Hadamard matrix alone is its own inverse,
// so every two passes would bring a line's signal back to it; this mix is not. It is one of
// those that, through the lines either ear reads, send the least of a line's output straight back
// into it (1/16 of the ear's signal, where most permutations send 1/8).
constexpr int kMixRow[RoomReverb::kLines] = {14, 1, 7, 9, 2, 4, 10, 0, 6, 8, 15, 13, 11, 5, 3, 12};
constexpr float kMixSign[RoomReverb::kLines] = {1,  -1, -1, -1, -1, 1, -1, -1,
                                                -1, 1,  -1, -1, -1, 1, 1,  1};
// Each line's delay sweeps slowly by up to this much either side (triangle, 0.35 to 0.65 Hz,
// a different rate and phase per line), so that the network's modes drift and smear instead of
// ringing at fixed frequencies. At most ±0.2 % of pitch per pass.
constexpr double kModulationDepthSeconds = 15.0 / 24000.0;
constexpr double kModulationLowHz = 0.35;
constexpr double kModulationHighHz = 0.65;
// The reflections' energy against the tail's.
constexpr double kEarlyShare = 0.25;
// Below 24-bit resolution of full scale: a room quieter than this is cleared.
constexpr float kSilenceFloor = 5.9604645e-8f;  // 2^-24
// Output stage: ears = a·mid + b·box(mid) ± a·(side - box(side)); a = 1/sqrt2, b = 1 - a, so
// both ears keep their power where the box passes everything and where it passes nothing.
constexpr float kDirectWeight = 0.70710678f;
constexpr float kBoxWeight = 1.0f - kDirectWeight;
// The frequency at which trebleDecayRatio is met (limited to below the rate's Nyquist).
constexpr double kTrebleHz = 8000.0;

// One frame of the network, written out in full (index sequences rather than loops) so that
// the compiler keeps the lines' samples in registers and vectorises across frames.
struct Taps {
  // Per line, the samples at the delay's whole frames d and d + 1, and at d + s and d + s + 1 for
  // the damping filter's later tap (s = tapSpacing_).
  const float* const* now;
  const float* const* next;
  const float* const* later;
  const float* const* laterNext;
  const float* nowTap;  // the damping filter's taps, the line's loss included
  const float* laterTap;
  float* const* write;
  const float* fraction;  // the delay's fraction of a frame beyond d at the chunk's first frame
  const float* slope;     // and its change per frame
};

template <int Span, typename T, std::size_t... K>
inline __attribute__((always_inline)) void MixStage(T* v, std::index_sequence<K...>) {
  auto butterfly = [v](std::size_t k) {
    const std::size_t i = (k / Span) * 2 * Span + k % Span;
    const T p = v[i], r = v[i + Span];
    v[i] = p + r;
    v[i + Span] = p - r;
  };
  (butterfly(K), ...);
}

// mid = Σ Bent(i, 1)·v[i] and side = Σ Bent(i, 2)·v[i], from v after the mix's first stage
// (v[2k] = p + r, v[2k + 1] = p - r for the pair p, r = lines 2k, 2k + 1). Both bent functions
// are g(x2, x3) = x2x3 on a pair, and x0x1 (mid) or x0x1 ^ x0 (side) within it, so each pair
// adds ±one of its sum and difference: eight terms where sixteen were.
template <typename T, std::size_t... K>
inline __attribute__((always_inline)) void OutputSums(const T* v, T* mid, T* side,
                                                      std::index_sequence<K...>) {
  constexpr auto g = [](std::size_t k) { return Bent(static_cast<int>(2 * k), 1); };
  constexpr auto x1 = [](std::size_t k) { return static_cast<std::size_t>(k & 1); };
  *mid = ((g(K) * v[2 * K + x1(K)]) + ...);
  *side = ((g(K) * v[2 * K + 1 - x1(K)]) + ...);
}

// kAdjacent: the damping taps stand one frame apart, so the later tap's frame is the
// interpolator's next (three reads a line rather than four).
template <bool kAdjacent, std::size_t... I>
inline __attribute__((always_inline)) void NetworkFrame(const Taps& taps, int t, float input,
                                                        float* mid, float* side,
                                                        std::index_sequence<I...>) {
  // Each line's output through its damping filter, both taps at the delay's fraction.
  const float ft = static_cast<float>(t);
  const float f[sizeof...(I)] = {(taps.fraction[I] + ft * taps.slope[I])...};
  const float later[sizeof...(I)] = {(kAdjacent ? taps.next[I][t] : taps.later[I][t])...};
  float v[sizeof...(I)] = {
      (taps.nowTap[I] * (taps.now[I][t] + f[I] * (taps.next[I][t] - taps.now[I][t])) +
       taps.laterTap[I] * (later[I] + f[I] * (taps.laterNext[I][t] - later[I])))...};
  // Hadamard mix (fast Walsh-Hadamard).
  constexpr auto kPairs = std::make_index_sequence<sizeof...(I) / 2>{};
  MixStage<1>(v, kPairs);
  // The outputs, read after the first stage, which holds each pair's sum and difference: the
  // damping taps carry the mix's 1/4, so these are unit-norm outputs and the mix is unitary.
  OutputSums(v, mid, side, kPairs);
  MixStage<2>(v, kPairs);
  MixStage<4>(v, kPairs);
  MixStage<8>(v, kPairs);
  const float in = 0.25f * input;
  ((taps.write[I][t] = kMixSign[I] * v[kMixRow[I]] + Bent(I, 0) * in), ...);
}

// Triangle of a phase (2^32 a turn), -1 to 1, continuous where the phase wraps.
inline double Triangle(std::uint32_t phase) {
  // Folded below 2^31 (the upper half's complement), so a signed conversion takes it exactly.
  const std::int32_t folded = static_cast<std::int32_t>(
      phase ^ static_cast<std::uint32_t>(static_cast<std::int32_t>(phase) >> 31));
  return static_cast<double>(folded) * (2.0 / 2147483648.0) - 1.0;
}

bool IsPrime(int n) {
  if (n < 2) return false;
  for (int d = 2; d * d <= n; ++d) {
    if (n % d == 0) return false;
  }
  return true;
}

// The lines' rings hold IEEE half precision. Each step converts the spans it reads to floats
// and its new samples back, in a version per instruction-set level; all round to nearest even,
// so every level stores the same halves.
constexpr float kHalfMax = 65504.0f;  // larger samples are held at this (never for real input)
// A line's converted reads, per step: a chunk (64) and the damping filter's reach past it (up
// to 9), in whole vectors of 16.
constexpr int kStagedFrames = 80;

// A step reads `span` halves from `from`; the next, `count` frames on, the same and the `count`
// halves after them: those, in the cache lines of 32 halves they fall in.
inline __attribute__((always_inline)) void PrefetchNextReads(const std::uint16_t* from, int span,
                                                             int count) {
  for (int at = 0; at < count; at += 32) __builtin_prefetch(from + span + at);
  __builtin_prefetch(from + span + count - 1);
}

// Rounded to nearest even, larger samples held at kHalfMax.
inline std::uint16_t FloatToHalf(float x) {
  return HalfFromFloat(std::fmin(std::fmax(x, -kHalfMax), kHalfMax));
}

// Per line: `frames` halves from from[i] to to[i * kStagedFrames], and back.
void LinesToFloatBase(const std::uint16_t* const* from, float* to, int frames) noexcept {
  for (int i = 0; i < RoomReverb::kLines; ++i) {
    for (int t = 0; t < frames; ++t) to[i * kStagedFrames + t] = FloatFromHalf(from[i][t]);
  }
}

void LinesToHalfBase(const float* from, std::uint16_t* const* to, int frames) noexcept {
  for (int i = 0; i < RoomReverb::kLines; ++i) {
    for (int t = 0; t < frames; ++t) to[i][t] = FloatToHalf(from[i * kStagedFrames + t]);
  }
}

#if defined(__x86_64__)
// The network step straight on the rings, a vector's frames a group (sixteen with AVX-512, eight
// with AVX2): the same arithmetic, in the same order, as NetworkFrame, with each line's halves
// converted as they are read and its new samples as they are written. A group's reads never
// reach this step's writes: they stand at least a chunk (the shortest delay) behind them.
struct HalfTaps {
  const std::uint16_t* const* from;  // per line, the earliest read (the later tap's next frame)
  std::uint16_t* const* to;          // per line, where the step's first new sample goes
  int spacing;                       // s = tapSpacing_
  const float* nowTap;
  const float* laterTap;
  const float* fraction;
  const float* slope;
};

// The network's group for one vector type V, in the level's TARGET: its overloads of ReadHalves,
// WriteHalves, LoadFrames, StoreFrames and FrameIndices take the group's extent as a Part (a
// mask of frames, or their count). One body for every level; each line's output is taken on its
// own, so that only its reads are live beside the outputs.
#define VELTRIX_ROOM_NETWORK_GROUP(TARGET, V, Part)                                              \
  template <bool kAdjacent>                                                                      \
  TARGET inline __attribute__((always_inline)) V LineOutput(const HalfTaps& taps, std::size_t i, \
                                                            int t, Part part, V ft) {            \
    const int s = taps.spacing;                                                                  \
    const std::uint16_t* from = taps.from[i] + t;                                                \
    const V now = ReadHalves(from + s + 1, part);                                                \
    const V next = ReadHalves(from + s, part);                                                   \
    const V laterNext = ReadHalves(from, part);                                                  \
    const V later = kAdjacent ? next : ReadHalves(from + 1, part);                               \
    const V f = taps.fraction[i] + ft * taps.slope[i];                                           \
    return taps.nowTap[i] * (now + f * (next - now)) +                                           \
           taps.laterTap[i] * (later + f * (laterNext - later));                                 \
  }                                                                                              \
                                                                                                 \
  template <bool kAdjacent, std::size_t... I>                                                    \
  TARGET inline __attribute__((always_inline)) void NetworkGroup(                                \
      const HalfTaps& taps, const float* x, float* mid, float* side, int t, Part part,           \
      std::index_sequence<I...>) {                                                               \
    const V ft = FrameIndices(t, part);                                                          \
    V v[sizeof...(I)] = {LineOutput<kAdjacent>(taps, I, t, part, ft)...};                        \
    constexpr auto kPairs = std::make_index_sequence<sizeof...(I) / 2>{};                        \
    MixStage<1>(v, kPairs);                                                                      \
    V m, d;                                                                                      \
    OutputSums(v, &m, &d, kPairs);                                                               \
    StoreFrames(mid + t, part, m);                                                               \
    StoreFrames(side + t, part, d);                                                              \
    MixStage<2>(v, kPairs);                                                                      \
    MixStage<4>(v, kPairs);                                                                      \
    MixStage<8>(v, kPairs);                                                                      \
    const V in = 0.25f * LoadFrames(x + t, part);                                                \
    (WriteHalves(taps.to[I] + t, part, kMixSign[I] * v[kMixRow[I]] + Bent(I, 0) * in), ...);     \
  }

#define VELTRIX_ROOM_AVX2 __attribute__((target("avx2,fma,f16c")))
// Eight frames a group; a group short of eight goes through a copy on the stack, as AVX2 has
// no masked loads or stores of halves.
VELTRIX_ROOM_AVX2 inline __attribute__((always_inline)) __m256 ReadHalves(const std::uint16_t* at,
                                                                          int n) {
  if (n == 8) return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
  std::uint16_t part[8] = {};
  std::memcpy(part, at, static_cast<std::size_t>(n) * sizeof(std::uint16_t));
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(part)));
}

VELTRIX_ROOM_AVX2 inline __attribute__((always_inline)) void WriteHalves(std::uint16_t* at, int n,
                                                                         __m256 sample) {
  const __m256 held =
      _mm256_min_ps(_mm256_max_ps(sample, _mm256_set1_ps(-kHalfMax)), _mm256_set1_ps(kHalfMax));
  const __m128i halves = _mm256_cvtps_ph(held, _MM_FROUND_TO_NEAREST_INT);
  if (n == 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), halves);
    return;
  }
  std::uint16_t part[8];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(part), halves);
  std::memcpy(at, part, static_cast<std::size_t>(n) * sizeof(std::uint16_t));
}

VELTRIX_ROOM_AVX2 inline __attribute__((always_inline)) __m256 LoadFrames(const float* at, int n) {
  if (n == 8) return _mm256_loadu_ps(at);
  float part[8] = {};
  std::memcpy(part, at, static_cast<std::size_t>(n) * sizeof(float));
  return _mm256_loadu_ps(part);
}

VELTRIX_ROOM_AVX2 inline __attribute__((always_inline)) void StoreFrames(float* at, int n,
                                                                         __m256 frames) {
  if (n == 8) {
    _mm256_storeu_ps(at, frames);
    return;
  }
  float part[8];
  _mm256_storeu_ps(part, frames);
  std::memcpy(at, part, static_cast<std::size_t>(n) * sizeof(float));
}

// The group's frame indices, t on.
VELTRIX_ROOM_AVX2 inline __attribute__((always_inline)) __m256 FrameIndices(int t, int) {
  return _mm256_cvtepi32_ps(
      _mm256_add_epi32(_mm256_set1_epi32(t), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
}

VELTRIX_ROOM_NETWORK_GROUP(VELTRIX_ROOM_AVX2, __m256, int)

template <bool kAdjacent>
VELTRIX_ROOM_AVX2 void NetworkStepAvx2(const HalfTaps& taps, const float* x, float* mid,
                                       float* side, int count) noexcept {
  for (int t = 0; t < count; t += 8) {
    NetworkGroup<kAdjacent>(taps, x, mid, side, t, std::min(8, count - t),
                            std::make_index_sequence<RoomReverb::kLines>{});
  }
}
#undef VELTRIX_ROOM_AVX2

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 intrinsics start from an undefined vector, which it takes for uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define VELTRIX_ROOM_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,avx2,fma,f16c")))
VELTRIX_ROOM_AVX512 inline __attribute__((always_inline)) __m512 ReadHalves(const std::uint16_t* at,
                                                                            __mmask16 mask) {
  return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask, at));
}

VELTRIX_ROOM_AVX512 inline __attribute__((always_inline)) void WriteHalves(std::uint16_t* at,
                                                                           __mmask16 mask,
                                                                           __m512 sample) {
  const __m512 held =
      _mm512_min_ps(_mm512_max_ps(sample, _mm512_set1_ps(-kHalfMax)), _mm512_set1_ps(kHalfMax));
  _mm256_mask_storeu_epi16(at, mask, _mm512_cvtps_ph(held, _MM_FROUND_TO_NEAREST_INT));
}

VELTRIX_ROOM_AVX512 inline __attribute__((always_inline)) __m512 LoadFrames(const float* at,
                                                                            __mmask16 mask) {
  return _mm512_maskz_loadu_ps(mask, at);
}

VELTRIX_ROOM_AVX512 inline __attribute__((always_inline)) void StoreFrames(float* at,
                                                                           __mmask16 mask,
                                                                           __m512 frames) {
  _mm512_mask_storeu_ps(at, mask, frames);
}

VELTRIX_ROOM_AVX512 inline __attribute__((always_inline)) __m512 FrameIndices(int t, __mmask16) {
  return _mm512_cvtepi32_ps(
      _mm512_add_epi32(_mm512_set1_epi32(t),
                       _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)));
}

VELTRIX_ROOM_NETWORK_GROUP(VELTRIX_ROOM_AVX512, __m512, __mmask16)

template <bool kAdjacent>
VELTRIX_ROOM_AVX512 void NetworkStepAvx512(const HalfTaps& taps, const float* x, float* mid,
                                           float* side, int count) noexcept {
  for (int t = 0; t < count; t += 16) {
    const int n = std::min(16, count - t);
    const __mmask16 mask = static_cast<__mmask16>((1u << n) - 1u);
    NetworkGroup<kAdjacent>(taps, x, mid, side, t, mask,
                            std::make_index_sequence<RoomReverb::kLines>{});
  }
}
#undef VELTRIX_ROOM_AVX512
#undef VELTRIX_ROOM_NETWORK_GROUP
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#elif defined(__aarch64__)
void LinesToFloatNeon(const std::uint16_t* const* from, float* to, int frames) noexcept {
  for (int i = 0; i < RoomReverb::kLines; ++i) {
    float* out = to + i * kStagedFrames;
    int t = 0;
    for (; t + 4 <= frames; t += 4) {
      vst1q_f32(out + t, vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(from[i] + t))));
    }
    for (; t < frames; ++t) out[t] = FloatFromHalf(from[i][t]);
  }
}

void LinesToHalfNeon(const float* from, std::uint16_t* const* to, int frames) noexcept {
  const float32x4_t high = vdupq_n_f32(kHalfMax), low = vdupq_n_f32(-kHalfMax);
  for (int i = 0; i < RoomReverb::kLines; ++i) {
    const float* in = from + i * kStagedFrames;
    int t = 0;
    for (; t + 4 <= frames; t += 4) {
      const float32x4_t x = vminq_f32(vmaxq_f32(vld1q_f32(in + t), low), high);
      vst1_u16(to[i] + t, vreinterpret_u16_f16(vcvt_f16_f32(x)));
    }
    for (; t < frames; ++t) to[i][t] = FloatToHalf(in[t]);
  }
}
#endif

// The AVX levels step straight on the rings; the others stage their reads.
void LinesToFloat(const std::uint16_t* const* from, float* to, int frames) noexcept {
#if defined(__aarch64__)
  if (cpu::Active() == cpu::Level::kNeon) return LinesToFloatNeon(from, to, frames);
#endif
  LinesToFloatBase(from, to, frames);
}

void LinesToHalf(const float* from, std::uint16_t* const* to, int frames) noexcept {
#if defined(__aarch64__)
  if (cpu::Active() == cpu::Level::kNeon) return LinesToHalfNeon(from, to, frames);
#endif
  LinesToHalfBase(from, to, frames);
}

}  // namespace

RoomSettings RoomForEnvironment(std::int32_t environment) noexcept {
  switch (environment) {
    case 0:
      return {0.35f, 0.5f, -20.0f, 10.0f};  // Small
    case 1:
      return {0.7f, 0.5f, -16.2f, 6.46f};  // Medium
    case 2:
      return {1.6f, 0.5f, -13.1f, 4.52f};  // Large
    default:
      return {0.0f, 1.0f, 0.0f, 1.0f};  // Outdoors: no tail
  }
}

float RoomInputGain(const DistanceDecay& decay, const RoomSettings& room,
                    float distanceMetres) noexcept {
  if (!(distanceMetres < decay.cutoffDistanceMetres)) return 0.0f;  // NaN too
  double gainDb = decay.maxGainDb;
  if (distanceMetres > 0.0f) {
    gainDb = 20.0 * std::log10(static_cast<double>(decay.unityGainDistanceMetres));
    const double beyond = static_cast<double>(distanceMetres) / room.criticalDistanceMetres;
    if (beyond > 1.0) gainDb -= 20.0 * std::log10(beyond);
    gainDb = std::fmin(std::fmax(gainDb, decay.minGainDb), decay.maxGainDb);
  } else {
    gainDb = std::fmin(20.0 * std::log10(static_cast<double>(decay.unityGainDistanceMetres)),
                       static_cast<double>(decay.maxGainDb));
  }
  return static_cast<float>(std::pow(10.0, gainDb / 20.0));
}

void RoomReverb::Prepare(std::uint32_t sampleRateHz) {
  sampleRateHz_ = sampleRateHz;
  // The room runs at half the rate: its tail holds little above a quarter of the rate, and it
  // costs half as much. Frames below are the room's own (half-rate) frames.
  const double roomRate = sampleRateHz / 2.0;
  const double scale = roomRate / 48000.0;
  auto Scaled = [scale](int frames48k) {
    return std::max(1, static_cast<int>(std::lround(frames48k * scale)));
  };
  // The damping filters' taps stand about 1/24 ms apart whatever the rate, so that one filter
  // shape serves every rate; above 48 kHz, where that is more than one of the room's frames,
  // their passband repeats at the room's Nyquist (kept out by a low-pass) and above 24 kHz.
  tapSpacing_ = std::clamp(static_cast<int>(std::lround(roomRate / 24000.0)), 1, kMaxTapSpacing);
  // Each line's reads are swept either side of its length by up to modulationFrames_; beyond
  // that they reach the interpolator's next frame and the damping filter's later tap.
  modulationFrames_ = static_cast<float>(kModulationDepthSeconds * roomRate);
  const int sweep = static_cast<int>(std::ceil(modulationFrames_));
  const int reach = sweep + 1 + tapSpacing_;
  // The network steps up to its shortest read at a time; the diffusers, which run before it,
  // up to their shortest.
  int shortest = kMaxChunkFrames;
  for (int i = 0; i < kLines; ++i) {
    int frames = std::max(Scaled(kLines48k[i]), reach + sweep + 2);
    while (!IsPrime(frames) || std::find(lineFrames_, lineFrames_ + i, frames) != lineFrames_ + i)
      ++frames;
    lineFrames_[i] = frames;
    shortest = std::min(shortest, frames - sweep - 2);
    // Rates spread evenly over the lines, phases a sixteenth of a turn apart, in 2^32 per turn
    // and per modulation cell.
    const double hz = kModulationLowHz + (kModulationHighHz - kModulationLowHz) * i / (kLines - 1);
    modulationStep_[i] = static_cast<std::uint32_t>(
        std::lround(hz * kModulationCellFrames / roomRate * 4294967296.0));
  }
  // Steps are whole vectors where they can be, so that no loop ends in a scalar remainder.
  auto Step = [](int longest) { return longest >= 16 ? longest / 16 * 16 : std::max(1, longest); };
  chunkFrames_ = Step(shortest);
  shortest = kMaxChunkFrames;
  for (int i = 0; i < kDiffusers; ++i) {
    diffuserFrames_[i] = std::max(2, Scaled(kDiffusers48k[i]));
    shortest = std::min(shortest, diffuserFrames_[i]);
  }
  diffuserChunkFrames_ = Step(shortest);
  for (int i = 0; i < kReflections; ++i) reflectionFrames_[i] = Scaled(kReflections48k[i]);

  boxStages_ = std::clamp(static_cast<int>(std::lround(std::log2(64.0 * scale))), 2, kMaxBoxStages);
  boxFrames_ = 1 << boxStages_;

  // Lay out every ring, then the output stage's buffers, in one allocation.
  std::size_t at = 0;
  auto Place = [&at](Ring& ring, int longestDelay) {
    ring.size = longestDelay + kMaxChunkFrames + 1;
    ring.position = 0;
    ring.offset = static_cast<int>(at);
    at += static_cast<std::size_t>(ring.size + kMaxChunkFrames);
  };
  Place(input_, std::max(reflectionFrames_[kReflections - 1], 2));
  for (int i = 0; i < kDiffusers; ++i) Place(diffuser_[i], diffuserFrames_[i]);
  const std::size_t rings = at;
  // The lines' rings mirror a chunk and the damping filter's reach past it, so that a step's
  // whole span of reads converts in one piece.
  lineMirrorFrames_ = kMaxChunkFrames + tapSpacing_ + 1;
  at = 0;
  for (int i = 0; i < kLines; ++i) {
    Ring& ring = line_[i];
    ring.size = lineFrames_[i] + reach + kMaxChunkFrames + 1;
    ring.position = 0;
    ring.offset = static_cast<int>(at);
    at += static_cast<std::size_t>(ring.size + lineMirrorFrames_);
  }
  lineMemory_.assign(at, 0);
  const std::size_t history = static_cast<std::size_t>(boxFrames_ + kRoomFrames);
  const std::size_t upHistory = static_cast<std::size_t>(2 * kHalfbandTaps + kRoomFrames);
  memory_.assign(
      rings + 2 * history + (kDecimatorHistory + 1 + kSubBlockFrames) + 2 * upHistory + 2, 0.0f);
  float* p = memory_.data() + rings;
  mid_ = p;
  side_ = p + history;
  scaled_ = p + 2 * history;
  up_ = scaled_ + kDecimatorHistory + 1 + kSubBlockFrames;
  heldFrame_ = up_ + 2 * upHistory;
  pendingInput_ = 0;

  // Half-band low-pass shared by the decimator and the interpolator: 0.5 at the centre and
  // Blackman-windowed sinc taps at odd distances, scaled so that the odd taps sum to 0.5.
  double sum = 0.0;
  const double half = 2.0 * kHalfbandTaps;
  for (int j = 0; j < kHalfbandTaps; ++j) {
    const double n = 2 * j + 1;
    const double window =
        0.42 + 0.5 * std::cos(kPi * n / half) + 0.08 * std::cos(2 * kPi * n / half);
    halfband_[j] = std::sin(kPi * n / 2) / (kPi * n) * window;
    sum += 2.0 * halfband_[j];
  }
  for (double& c : halfband_) c *= 0.5 / sum;
  for (int j = 0; j < kHalfbandTaps; ++j) halfbandTap_[j] = static_cast<float>(halfband_[j]);

  int longestPath = 0;
  for (int i = 0; i < kDiffusers; ++i) longestPath += diffuserFrames_[i];
  longestPath += *std::max_element(lineFrames_, lineFrames_ + kLines) + reach +
                 reflectionFrames_[kReflections - 1] + boxFrames_;
  // Quiet for the longest path through the room, twice over.
  flushFrames_ = 2 * longestPath;

  outputGain_ = targetOutputGain_ = 0.0f;
  started_ = false;
  Clear();
}

void RoomReverb::SetRoom(const RoomSettings& room) noexcept {
  if (!(room.rt60Seconds > 0.0f) || sampleRateHz_ == 0) {
    targetOutputGain_ = 0.0f;
    return;
  }
  const double rate = sampleRateHz_ / 2.0;  // the room's
  const double trebleHz = std::min(kTrebleHz, 0.8 * rate / 2);
  const double trebleRatio = std::clamp(static_cast<double>(room.trebleDecayRatio), 0.05, 1.0);
  // The filter a + b·z^-spacing passes g = a + b at DC, and at w the power
  // g² - 2ab·(1 - cos(spacing·w)).
  const double trebleCos = std::cos(2 * kPi * trebleHz * tapSpacing_ / rate);
  // The sweep's linear interpolation passes on average 1 - (1 - cos w) / 3 of the power at w
  // (its fraction evenly spread), so the damping filters leave that share of treble loss to it.
  auto InterpolatedPower = [](double w) { return 1.0 - (1.0 - std::cos(w)) / 3.0; };
  const double interpolatorDb = -5.0 * std::log10(InterpolatedPower(2 * kPi * trebleHz / rate));
  double nowTap[kLines], laterTap[kLines];
  for (int i = 0; i < kLines; ++i) {
    // Each pass through line i loses 60 dB · d_i / (rt60 · rate) at mid frequencies, and
    // 1 / trebleRatio times that at the treble frequency, so that every line decays alike.
    const double lossDb = 60.0 * lineFrames_[i] / (room.rt60Seconds * rate);
    const double extraDb = std::max(0.0, lossDb * (1.0 / trebleRatio - 1.0) - interpolatorDb);
    const double wanted = std::pow(10.0, -extraDb / 20.0);
    const double g = std::pow(10.0, -lossDb / 20.0);
    // ab for that power at the treble frequency, at most g²/4 (a = b, the deepest the filter
    // goes: a 6 dB extra loss at 8 kHz); a the larger root of x² - g·x + ab.
    const double ab =
        std::min(g * g * (1.0 - wanted * wanted) / (2.0 * (1.0 - trebleCos)), g * g / 4.0);
    nowTap[i] = 0.5 * (g + std::sqrt(std::max(0.0, g * g - 4.0 * ab)));
    laterTap[i] = g - nowTap[i];
    // The mix's scale of 1/4 rides on the taps.
    nowTap_[i] = static_cast<float>(0.25 * nowTap[i]);
    laterTap_[i] = static_cast<float>(0.25 * laterTap[i]);
  }
  // The tail's energy for a unit impulse, averaged over frequency: the input low-pass
  // ((1 + cos w) / 2 squared), the diffusers (all-pass), and per frequency about
  // 1 / (lines · (1 - mean loop gain²)) at each output; plus the reflections'.
  constexpr int kPoints = 64;
  double tail = 0.0;
  for (int k = 0; k < kPoints; ++k) {
    const double w = kPi * (k + 0.5) / kPoints;
    const double lowPass = tapSpacing_ > 1 ? 0.25 * (1 + std::cos(w)) * (1 + std::cos(w)) : 1.0;
    const double c = std::cos(tapSpacing_ * w);
    double meanSquare = 0.0;
    for (int i = 0; i < kLines; ++i) {
      const double a = nowTap[i], b = laterTap[i];
      meanSquare += (a * a + b * b + 2.0 * a * b * c) / kLines;
    }
    // Each pass leaves the mean squared loop gain of the lines' energy, and an output takes a
    // 1/lines share of it, from the first pass on.
    meanSquare *= InterpolatedPower(w);
    tail += lowPass * meanSquare / (kLines * (1.0 - meanSquare)) / kPoints;
  }
  // The diffusers decay as the room does (see RunNetwork): the share of its energy that the
  // chain passes, each all-pass's taken alone, g² + (1 - g²)² q² / (1 - g² q²) for a decay q
  // per pass.
  const double g2 = static_cast<double>(kDiffuserGain) * kDiffuserGain;
  for (int k = 0; k < kDiffusers; ++k) {
    const double q = std::pow(10.0, -3.0 * diffuserFrames_[k] / (room.rt60Seconds * rate));
    diffuserDecay_[k] = static_cast<float>(q);
    tail *= g2 + (1.0 - g2) * (1.0 - g2) * q * q / (1.0 - g2 * q * q);
  }
  // The two outputs are unit-norm rows of the mix scaled by 1/4, and each ear carries half of
  // each at a, so an ear gets about the tail's energy of one output. The reflections are
  // scaled to their share of it.
  double early = 0.0;
  for (int i = 0; i < kReflections; ++i) {
    early += 0.5 * (kReflectionGains[i][0] * kReflectionGains[i][0] +
                    kReflectionGains[i][1] * kReflectionGains[i][1]);
  }
  const double earlyScale = std::sqrt(kEarlyShare * tail / early);
  for (int i = 0; i < kReflections; ++i) {
    reflectionGain_[i][0] = static_cast<float>(earlyScale * kReflectionGains[i][0]);
    reflectionGain_[i][1] = static_cast<float>(earlyScale * kReflectionGains[i][1]);
  }
  // Down to half the rate an impulse keeps about a quarter of its energy; back up, each frame
  // of the room becomes two.
  targetOutputGain_ = static_cast<float>(std::pow(10.0, room.wetLevelDb / 20.0) /
                                         std::sqrt(0.5 * (1.0 + kEarlyShare) * tail));
}

void RoomReverb::Clear() noexcept {
  std::fill(memory_.begin(), memory_.end(), 0.0f);
  std::fill(lineMemory_.begin(), lineMemory_.end(), std::uint16_t{0});
  silent_ = true;
  quietFrames_ = 0;
  // Every start from silence sweeps alike.
  for (int i = 0; i < kLines; ++i) {
    modulationPhase_[i] = static_cast<std::uint32_t>(i) << 28;
    modulationDelay_[i] = lineFrames_[i] + modulationFrames_ * Triangle(modulationPhase_[i]);
  }
  cellFrame_ = 0;
}

void RoomReverb::StartModulationCell() noexcept {
#if defined(__x86_64__)
  if (cpu::Active() != cpu::Level::kBaseline) return StartModulationCellAvx2();
#endif
  StartModulationCellBody();
}

#if defined(__x86_64__)
// AVX2 without FMA: the same double arithmetic, four lines at a time.
void RoomReverb::StartModulationCellAvx2() noexcept { StartModulationCellBody(); }
#endif

void RoomReverb::StartModulationCellBody() noexcept {
  // Each line's delay heads for the sweep's value at the cell's end, but stops at the next
  // whole frame: a cell interpolates between the same two frames throughout, and the next
  // takes over from that frame where this one's interpolation reached it, so the line's output
  // never steps. It lags the sweep by a tenth of a frame at most, and catches up next cell.
  // Without branches, so that the lines go through as vectors.
#pragma omp simd
  for (int i = 0; i < kLines; ++i) {
    const std::uint32_t phase = modulationPhase_[i] + modulationStep_[i];
    const double target = lineFrames_[i] + modulationFrames_ * Triangle(phase);
    const double start = modulationDelay_[i];
    const int floor = static_cast<int>(start);  // the delay is positive
    const double rest = start - floor;
    // Falling from a whole frame: the interpolation runs from the frame below, at its end.
    const int below = (target < start) & (rest == 0.0);
    const int whole = floor - below;
    const double fraction = rest + below;
    // Rising: no further than the next whole frame; else no lower than this one (the target
    // itself when it holds).
    const double next = whole + 1.0, low = whole;
    const double rising = next < target ? next : target;
    const double falling = target < low ? low : target;
    const double end = target > start ? rising : falling;
    modulationBase_[i] = whole;
    modulationFraction_[i] = static_cast<float>(fraction);
    modulationSlope_[i] = static_cast<float>((end - start) / kModulationCellFrames);
    modulationDelay_[i] = end;
    modulationPhase_[i] = phase;
  }
}

void RoomReverb::WriteRing(const Ring& ring, const float* from, int count) noexcept {
  std::memcpy(memory_.data() + ring.offset + ring.position, from,
              static_cast<std::size_t>(count) * sizeof(float));
  MirrorRing(ring, count);
}

// Data just written at the ring's position (possibly past the end): the part past the end goes
// to the ring's start, the part within the first chunk to its mirror past the end.
void RoomReverb::MirrorRing(const Ring& ring, int count) noexcept {
  float* data = memory_.data() + ring.offset;
  const int start = ring.position;
  if (start + count > ring.size) {
    std::memcpy(data, data + ring.size,
                static_cast<std::size_t>(start + count - ring.size) * sizeof(float));
  }
  if (start < kMaxChunkFrames) {
    const int n = std::min(start + count, kMaxChunkFrames) - start;
    std::memcpy(data + ring.size + start, data + start,
                static_cast<std::size_t>(n) * sizeof(float));
  }
}

const float* RoomReverb::ReadRing(const Ring& ring, int delayFrames) const noexcept {
  int at = ring.position - delayFrames;
  if (at < 0) at += ring.size;
  return memory_.data() + ring.offset + at;
}

void RoomReverb::MirrorLine(const Ring& ring, int count) noexcept {
  std::uint16_t* data = lineMemory_.data() + ring.offset;
  const int start = ring.position;
  if (start + count > ring.size) {
    std::memcpy(data, data + ring.size,
                static_cast<std::size_t>(start + count - ring.size) * sizeof(std::uint16_t));
  }
  if (start < lineMirrorFrames_) {
    const int n = std::min(start + count, lineMirrorFrames_) - start;
    std::memcpy(data + ring.size + start, data + start,
                static_cast<std::size_t>(n) * sizeof(std::uint16_t));
  }
}

void RoomReverb::AdvanceRing(Ring& ring, int count) noexcept {
  ring.position += count;
  if (ring.position >= ring.size) ring.position -= ring.size;
}

void RoomReverb::RunNetwork(Work& work, int frames) noexcept {
  const float* scaled = work.decimated();
  // First the input's path to the network for the whole span, in steps of the shortest
  // diffuser; then the network, in steps of its shortest line.
  float diffused[kRoomFrames];
  for (int start = 0; start < frames; start += diffuserChunkFrames_) {
    const int count = std::min(diffuserChunkFrames_, frames - start);
    float* __restrict x = diffused + start;
    WriteRing(input_, scaled + start, count);

    // One pass: the reflections, straight from the input; the input through the low-pass below
    // and the diffusing all-passes (state' = in + g·q·state(-M); out = q·state(-M) - g·state'),
    // whose states go straight into their rings: a step never reads what it writes. Each
    // all-pass decays by q per pass, as fast as the room: with the room's decay taken out they
    // are all-passes, and add no periodicity of their own to the tail.
    float* __restrict left = work.early(0) + start;
    float* __restrict right = work.early(1) + start;
    const float* __restrict from[kReflections];
    float gl[kReflections], gr[kReflections];
    for (int k = 0; k < kReflections; ++k) {
      from[k] = ReadRing(input_, reflectionFrames_[k]);
      gl[k] = reflectionGain_[k][0];
      gr[k] = reflectionGain_[k][1];
    }
    static_assert(kReflections == 6 && kDiffusers == 4);
    const float* __restrict delayed[kDiffusers];
    float* __restrict state[kDiffusers];
    float q[kDiffusers];
    for (int k = 0; k < kDiffusers; ++k) {
      delayed[k] = ReadRing(diffuser_[k], diffuserFrames_[k]);
      state[k] = memory_.data() + diffuser_[k].offset + diffuser_[k].position;
      q[k] = diffuserDecay_[k];
    }
    const float* __restrict a = ReadRing(input_, 0);
    const float* __restrict b = ReadRing(input_, 1);
    const float* __restrict c = ReadRing(input_, 2);
    // Where the damping filters' taps stand more than a frame apart, their passband repeats at
    // the room's Nyquist: a gentle low-pass ((1 + z^-1)² / 4, zero there) keeps that band out.
    auto Pass = [&]<bool kLowPass>() {
#pragma omp simd
      for (int t = 0; t < count; ++t) {
        left[t] = gl[0] * from[0][t] + gl[1] * from[1][t] + gl[2] * from[2][t] +
                  gl[3] * from[3][t] + gl[4] * from[4][t] + gl[5] * from[5][t];
        right[t] = gr[0] * from[0][t] + gr[1] * from[1][t] + gr[2] * from[2][t] +
                   gr[3] * from[3][t] + gr[4] * from[4][t] + gr[5] * from[5][t];
        float v = kLowPass ? 0.25f * (a[t] + 2.0f * b[t] + c[t]) : a[t];
        for (int k = 0; k < kDiffusers; ++k) {
          const float late = q[k] * delayed[k][t];
          const float next = v + kDiffuserGain * late;
          state[k][t] = next;
          v = late - kDiffuserGain * next;
        }
        x[t] = v;
      }
    };
    if (tapSpacing_ > 1) {
      Pass.template operator()<true>();
    } else {
      Pass.template operator()<false>();
    }
    for (int k = 0; k < kDiffusers; ++k) MirrorRing(diffuser_[k], count);
    AdvanceRing(input_, count);
    for (Ring& ring : diffuser_) AdvanceRing(ring, count);
  }

  for (int start = 0; start < frames;) {
    // Chunks stay within one modulation cell: its delays are set where it starts, on a grid of
    // the room's own frames, so that any split of the input sweeps alike.
    if (cellFrame_ == 0) StartModulationCell();
    // Nor do they cross a ramp's end (kRampFrames / 2 of the room's frames): a chunk starting
    // within a cell takes up the sweep from its own first frame, so the ramps' grid, and not the
    // sub-block's length, sets where chunks start.
    constexpr int kRampRoomFrames = kRampFrames / 2;
    const int count = std::min({chunkFrames_, frames - start, kModulationCellFrames - cellFrame_,
                                kRampRoomFrames - start % kRampRoomFrames});
    const float* __restrict x = diffused + start;
    // The network, one frame at a time with every line's sample in registers, vectorised
    // across the chunk's frames: each line's output through its damping filter (two taps, each
    // interpolated at the swept delay), the outputs, the mix and the new samples. Each line's
    // reads span from the later tap's next frame (delay d + s + 1) to the first tap's last (d,
    // count frames on), converted to floats first. Frame t's new sample takes the place of its
    // earliest read (the later tap's next), which no later frame reads; then the new samples go,
    // as halves, into the rings.
    static_assert((kMaxChunkFrames + kMaxTapSpacing + 1 + 15) / 16 * 16 <= kStagedFrames);
    float* __restrict mid = mid_ + boxFrames_ + start;
    float* __restrict side = side_ + boxFrames_ + start;
#if defined(__x86_64__)
    const cpu::Level level = cpu::Active();
    if (level == cpu::Level::kAvx512 || level == cpu::Level::kAvx2) {
      // Straight on the rings: no staged floats.
      const int s = tapSpacing_;
      const int span = count + s + 1;
      const std::uint16_t* from[kLines];
      std::uint16_t* to[kLines];
      float fraction[kLines];
      for (int i = 0; i < kLines; ++i) LineStep(i, from[i], to[i], fraction[i]);
      for (int i = 0; i < kLines; ++i) PrefetchNextReads(from[i], span, count);
      const HalfTaps taps{from, to, s, nowTap_, laterTap_, fraction, modulationSlope_};
      if (level == cpu::Level::kAvx512) {
        (s == 1 ? NetworkStepAvx512<true> : NetworkStepAvx512<false>)(taps, x, mid, side, count);
      } else {
        (s == 1 ? NetworkStepAvx2<true> : NetworkStepAvx2<false>)(taps, x, mid, side, count);
      }
    } else {
      NetworkStepStaged(x, mid, side, count);
    }
#else
    NetworkStepStaged(x, mid, side, count);
#endif
    for (int i = 0; i < kLines; ++i) MirrorLine(line_[i], count);
    for (Ring& ring : line_) AdvanceRing(ring, count);
    cellFrame_ += count;
    if (cellFrame_ == kModulationCellFrames) cellFrame_ = 0;
    start += count;
  }
}

void RoomReverb::LineStep(int i, const std::uint16_t*& from, std::uint16_t*& to,
                          float& fraction) noexcept {
  const Ring& ring = line_[i];
  int at = ring.position - (modulationBase_[i] + tapSpacing_ + 1);
  if (at < 0) at += ring.size;
  from = lineMemory_.data() + ring.offset + at;
  to = lineMemory_.data() + ring.offset + ring.position;
  fraction = modulationFraction_[i] + static_cast<float>(cellFrame_) * modulationSlope_[i];
}

void RoomReverb::NetworkStepStaged(const float* x, float* mid, float* side, int count) noexcept {
  const int s = tapSpacing_;
  const int span = count + s + 1;
  float staged[kLines * kStagedFrames];
  const std::uint16_t* from[kLines];
  std::uint16_t* to[kLines];
  const float* now[kLines];
  const float* next[kLines];
  const float* later[kLines];
  const float* laterNext[kLines];
  float* write[kLines];
  float fraction[kLines];
  for (int i = 0; i < kLines; ++i) {
    LineStep(i, from[i], to[i], fraction[i]);
    float* line = staged + i * kStagedFrames;
    laterNext[i] = line;
    later[i] = line + 1;
    next[i] = line + s;
    now[i] = line + s + 1;
    write[i] = line;
  }
  LinesToFloat(from, staged, span);
  // The next step reads on from where this one's reads end, from long-written frames that the
  // other voices' rendering has mostly pushed out of the cache: fetched while this step runs.
  for (int i = 0; i < kLines; ++i) {
    PrefetchNextReads(from[i], span, count);
  }
  const Taps taps{now,       next,  later,    laterNext,       nowTap_,
                  laterTap_, write, fraction, modulationSlope_};
  if (s == 1) {
#pragma omp simd
    for (int t = 0; t < count; ++t) {
      NetworkFrame<true>(taps, t, x[t], mid + t, side + t, std::make_index_sequence<kLines>{});
    }
  } else {
#pragma omp simd
    for (int t = 0; t < count; ++t) {
      NetworkFrame<false>(taps, t, x[t], mid + t, side + t, std::make_index_sequence<kLines>{});
    }
  }
  LinesToHalf(staged, to, count);
}

void RoomReverb::OutputStage(Work& work, int frames) noexcept {
  // Box low-pass of mid and side over boxFrames_: stage k adds the signal 2^k frames earlier.
  // Each stream keeps boxFrames_ frames of history, which is all the box reaches back, so the
  // stages run over as much of that history as their successors read, and keep none of their
  // own: the same sums in the same order as stages with histories.
  const int h = boxFrames_;
  const int end = h + frames;
  for (int stream = 0; stream < 2; ++stream) {
    const float* source = stream == 0 ? mid_ : side_;
    const float* in = source;
    float* out = work.ping();
    // A stage's input is valid from `from` on: it reaches back the spans still to come.
    int from = 1;  // = h - (h - 1)
    // Two stages at a time where there are two: (x + x(-s)) + (x(-2s) + x(-3s)).
    for (int k = 0; k < boxStages_; k += 2) {
      const int span = 1 << k;
      const bool pair = k + 1 < boxStages_;
      from += pair ? 3 * span : span;
      const float* __restrict a = in;
      const float* __restrict b = in - span;
      float* __restrict c = out;
      if (pair) {
        const float* __restrict d = in - 2 * span;
        const float* __restrict e = in - 3 * span;
        for (int t = from; t < end; ++t) c[t] = (a[t] + b[t]) + (d[t] + e[t]);
      } else {
        for (int t = from; t < end; ++t) c[t] = a[t] + b[t];
      }
      in = out;
      out = out == work.ping() ? work.pong() : work.ping();
    }
    const float scale = 1.0f / static_cast<float>(h);
    const float* __restrict box = in + h;                  // from == h here
    const float* __restrict delayed = source + h - h / 2;  // the box's delay
    if (stream == 0) {
      float* __restrict to = work.boxMid();
      for (int t = 0; t < frames; ++t) {
        to[t] = kDirectWeight * delayed[t] + kBoxWeight * scale * box[t];
      }
    } else {
      const float* __restrict mid = work.boxMid();
      const float* __restrict left = work.early(0);
      const float* __restrict right = work.early(1);
      float* __restrict to = up_ + 2 * 2 * kHalfbandTaps;
#pragma omp simd
      for (int t = 0; t < frames; ++t) {
        const float sideHigh = kDirectWeight * (delayed[t] - scale * box[t]);
        to[2 * t] = mid[t] + sideHigh + left[t];
        to[2 * t + 1] = mid[t] - sideHigh + right[t];
      }
    }
  }
  // The streams' own histories for the next sub-block.
  std::memmove(mid_, mid_ + frames, static_cast<std::size_t>(h) * sizeof(float));
  std::memmove(side_, side_ + frames, static_cast<std::size_t>(h) * sizeof(float));
}

int RoomReverb::Decimate(Work& work, int frames) noexcept {
  // scaled_ holds kDecimatorHistory frames, pendingInput_ unpaired ones, then `frames` new.
  const int available = pendingInput_ + frames;
  const int pairs = available / 2;
  const float* __restrict x = scaled_ + kDecimatorHistory;
  float* __restrict to = work.decimated();
  // Polyphase: the even and the odd frames apart, from 4·kHalfbandTaps - 2 frames back (an
  // even distance, so parity holds). Output m's centre tap is the even frame m + kHalfbandTaps,
  // its odd taps the odd frames m + kHalfbandTaps - 1 - j and m + kHalfbandTaps + j.
  constexpr int kBack = 4 * kHalfbandTaps - 2;
  static_assert(kBack <= kDecimatorHistory);
  constexpr int kPhaseFrames = kSubBlockFrames / 2 + 2 * kHalfbandTaps;
  static_assert(2 * kPhaseFrames <= sizeof Work::box / sizeof(float));
  float* __restrict even = work.box;
  float* __restrict odd = work.box + kPhaseFrames;
  const float* __restrict from = x - kBack;
  const int phaseFrames = pairs + 2 * kHalfbandTaps - 1;
  for (int k = 0; k < phaseFrames; ++k) {
    even[k] = from[2 * k];
    odd[k] = from[2 * k + 1];
  }
  float tap[kHalfbandTaps];
  for (int j = 0; j < kHalfbandTaps; ++j) tap[j] = halfbandTap_[j];
  const float* __restrict centre = even + kHalfbandTaps;
  const float* __restrict side = odd + kHalfbandTaps;
#pragma omp simd
  for (int m = 0; m < pairs; ++m) {
    float y = 0.5f * centre[m];
    for (int j = 0; j < kHalfbandTaps; ++j) y += tap[j] * (side[m - 1 - j] + side[m + j]);
    to[m] = y;
  }
  const int kept = kDecimatorHistory + available - 2 * pairs;
  std::memmove(scaled_, scaled_ + 2 * pairs, static_cast<std::size_t>(kept) * sizeof(float));
  pendingInput_ = available - 2 * pairs;
  return pairs;
}

void RoomReverb::Interpolate(Work& work, float outStart, float outEnd, float* stereo, int frames,
                             int roomFrames, int held) noexcept {
  // Room frame m gives output frames 2m and 2m + 1, kHalfbandTaps room frames late; a frame
  // held from the last call comes first, and when the input left one frame unpaired the last
  // output frame is held for the next. Both ears go through at once, as interleaved pairs.
  const float* __restrict u = up_ + 2 * 2 * kHalfbandTaps;
  // The even frames: every tap in one pass, frame m's taps standing at m - kHalfbandTaps - j
  // and m - kHalfbandTaps + 1 + j (a pair apart per frame).
  float* __restrict even = work.box;  // 2 * roomFrames; the box's stages are done
  float c[kHalfbandTaps];
  for (int j = 0; j < kHalfbandTaps; ++j) c[j] = 2.0f * halfbandTap_[j];
  const int samples = 2 * roomFrames;
#pragma omp simd
  for (int i = 0; i < samples; ++i) {
    float sum = 0.0f;
    for (int j = 0; j < kHalfbandTaps; ++j) {
      sum += c[j] * (u[i - 2 * (kHalfbandTaps + j)] + u[i - 2 * (kHalfbandTaps - 1 - j)]);
    }
    even[i] = sum;
  }
  // The odd frames are the centre tap's.
  const float* __restrict odd = u - 2 * (kHalfbandTaps - 1);
  const float step = (outEnd - outStart) / static_cast<float>(frames);
  if (held != 0) {
    const float g = outStart + step;
    stereo[0] += g * heldFrame_[0];
    stereo[1] += g * heldFrame_[1];
  }
  // Output frame held + 2m + k is room frame m's k-th; frames beyond the block wait.
  const int whole = std::min(roomFrames, (frames - held) / 2);
  float* __restrict out = stereo + 2 * held;
  const float first = outStart + step * static_cast<float>(held + 1);
  // Interleaved first (pairs of even and odd frames), then scaled and added in one pass.
  float* __restrict both =
      work.interpolated();  // the network's input and the output stage's are read
  // A pair moves as one 64-bit unit, so that this is a two-way interleave.
  for (int m = 0; m < whole; ++m) {
    std::uint64_t e, o;
    std::memcpy(&e, even + 2 * m, sizeof e);
    std::memcpy(&o, odd + 2 * m, sizeof o);
    std::memcpy(both + 4 * m, &e, sizeof e);
    std::memcpy(both + 4 * m + 2, &o, sizeof o);
  }
  const int wholeSamples = 4 * whole;
  if (step == 0.0f) {
    // The level holds (it ramps only when the room changes).
#pragma omp simd
    for (int q = 0; q < wholeSamples; ++q) out[q] += first * both[q];
  } else {
#pragma omp simd
    for (int q = 0; q < wholeSamples; ++q) {
      // Room frame q / 4's even output frame, then its odd one a step louder.
      const float g0 = first + step * static_cast<float>(2 * (q >> 2));
      out[q] += (g0 + step * static_cast<float>((q >> 1) & 1)) * both[q];
    }
  }
  if (whole < roomFrames) {
    // One output frame is left in the block: this room frame's first; its second is held.
    const int n = held + 2 * whole;
    if (n < frames) {
      const float g = outStart + step * static_cast<float>(n + 1);
      stereo[2 * n] += g * even[2 * whole];
      stereo[2 * n + 1] += g * even[2 * whole + 1];
      heldFrame_[0] = odd[2 * whole];
      heldFrame_[1] = odd[2 * whole + 1];
    }
  }
  std::memmove(up_, up_ + 2 * roomFrames,
               static_cast<std::size_t>(2 * 2 * kHalfbandTaps) * sizeof(float));
}

void RoomReverb::RenderSubBlockBody(const float* input, const InputRamp& ramp, float outStart,
                                    float outEnd, float* stereo, int frames) noexcept {
  float inputPeak = 0.0f;
  for (int r = 0; r * kRampFrames < frames; ++r) {
    const int count = std::min(kRampFrames, frames - r * kRampFrames);
    const float* __restrict from = input + r * kRampFrames;
    float* __restrict scaled = scaled_ + kDecimatorHistory + pendingInput_ + r * kRampFrames;
    const float gainStart = ramp.start[r];
    const float step = (ramp.end[r] - gainStart) / static_cast<float>(count);
#pragma omp simd reduction(max : inputPeak)
    for (int t = 0; t < count; ++t) {
      scaled[t] = from[t] * (gainStart + step * static_cast<float>(t + 1));
      inputPeak = std::max(inputPeak, std::fabs(scaled[t]));
    }
  }
  if (silent_ && !(inputPeak >= kSilenceFloor)) {
    // Nothing in, nothing held: only the pairing of frames moves on.
    pendingInput_ = (pendingInput_ + frames) & 1;
    return;
  }
  silent_ = false;
  // One output frame is always held between calls except while one input frame waits.
  const int held = 1 - pendingInput_;
  Work work;
  const int roomFrames = Decimate(work, frames);
  RunNetwork(work, roomFrames);
  // While the input is quiet, the room's own level, before the output gain, decides when it
  // has died away; while it is not, the room is not scanned.
  bool quiet = !(inputPeak >= kSilenceFloor);
  if (quiet) {
    const float* __restrict mid = mid_ + boxFrames_;
    const float* __restrict side = side_ + boxFrames_;
    float outputPeak = 0.0f;
#pragma omp simd reduction(max : outputPeak)
    for (int t = 0; t < roomFrames; ++t) {
      outputPeak = std::max(outputPeak, std::fabs(mid[t]) + std::fabs(side[t]));
    }
    quiet = !(outputPeak >= kSilenceFloor);
  }
  OutputStage(work, roomFrames);
  Interpolate(work, outStart, outEnd, stereo, frames, roomFrames, held);
  if (!quiet) {
    quietFrames_ = 0;
  } else if ((quietFrames_ += frames) >= flushFrames_) {
    Clear();
  }
}

void RoomReverb::RenderSubBlock(const float* input, const InputRamp& ramp, float outStart,
                                float outEnd, float* stereo, int frames) noexcept {
  RenderSubBlockBody(input, ramp, outStart, outEnd, stereo, frames);
}

#if defined(__x86_64__)
void RoomReverb::RenderSubBlockAvx2(const float* input, const InputRamp& ramp, float outStart,
                                    float outEnd, float* stereo, int frames) noexcept {
  RenderSubBlockBody(input, ramp, outStart, outEnd, stereo, frames);
}

void RoomReverb::RenderSubBlockAvx512(const float* input, const InputRamp& ramp, float outStart,
                                      float outEnd, float* stereo, int frames) noexcept {
  RenderSubBlockBody(input, ramp, outStart, outEnd, stereo, frames);
}
#endif

void RoomReverb::Render(const float* input, float inputGainStart, float inputGainEnd, float* stereo,
                        int frames) noexcept {
  if (memory_.empty() || frames <= 0) return;
  const float outStart = started_ ? outputGain_ : targetOutputGain_;
  const float outEnd = targetOutputGain_;
  started_ = true;
  outputGain_ = outEnd;
  if (outStart == 0.0f && outEnd == 0.0f) {
    // No room: nothing is heard, and the room starts empty when one comes back.
    if (!silent_) Clear();
    return;
  }
  if (!(inputGainStart == inputGainStart)) inputGainStart = 0.0f;
  if (!(inputGainEnd == inputGainEnd)) inputGainEnd = 0.0f;
  const float inv = 1.0f / static_cast<float>(frames);
#if defined(__x86_64__)
  // AVX2 and FMA, or AVX-512 with 512-bit vectors where the CPU has it.
  const cpu::Level level = cpu::Active();
#endif
  for (int at = 0; at < frames; at += kSubBlockFrames) {
    const int count = std::min(kSubBlockFrames, frames - at);
    InputRamp ramp;
    for (int r = 0; r * kRampFrames < count; ++r) {
      const int from = at + r * kRampFrames, to = std::min(from + kRampFrames, frames);
      const float a = static_cast<float>(from) * inv, b = static_cast<float>(to) * inv;
      ramp.start[r] = inputGainStart + (inputGainEnd - inputGainStart) * a;
      ramp.end[r] = inputGainStart + (inputGainEnd - inputGainStart) * b;
    }
    const float a = static_cast<float>(at) * inv, b = static_cast<float>(at + count) * inv;
    const float levelStart = outStart + (outEnd - outStart) * a;
    const float levelEnd = outStart + (outEnd - outStart) * b;
#if defined(__x86_64__)
    if (level == cpu::Level::kAvx512) {
      RenderSubBlockAvx512(input + at, ramp, levelStart, levelEnd, stereo + 2 * at, count);
      continue;
    }
    if (level == cpu::Level::kAvx2) {
      RenderSubBlockAvx2(input + at, ramp, levelStart, levelEnd, stereo + 2 * at, count);
      continue;
    }
#endif
    RenderSubBlock(input + at, ramp, levelStart, levelEnd, stereo + 2 * at, count);
  }
}

}  // namespace veltrix::binaural
