#include "core/block_renderer.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "core/counted_reference.h"
#include "core/effect_instance.h"
#include "core/processor_rebuild.h"
#include "cpu/cpu_features.h"

namespace veltrix {
namespace {

// Copies what the input holds of the output and silences the rest; never reads past the input.
// The buffers may be the same memory.
void PassThrough(const float* input, float* output, std::size_t inputSamples,
                 std::size_t outputSamples) {
  const std::size_t copied = inputSamples < outputSamples ? inputSamples : outputSamples;
  if (copied != 0 && input != output) std::memmove(output, input, copied * sizeof(float));
  if (outputSamples > copied) {
    std::memset(output + copied, 0, (outputSamples - copied) * sizeof(float));
  }
}

// Vectors of 4 floats (16 bytes, every x86-64 and ARMv8 CPU) and of 8 (32 bytes, AVX2). Loads and
// stores go through memcpy, so no alignment is assumed.
using Float4 = float __attribute__((vector_size(16)));
using Float8 = float __attribute__((vector_size(32)));

// The helpers below take and give vectors by reference: a 32-byte vector passed by value to a
// function compiled without AVX would have another calling convention.
template <typename Vector>
[[gnu::always_inline]] inline void Load(const float* p, Vector& v) {
  std::memcpy(&v, p, sizeof v);
}
template <typename Vector>
[[gnu::always_inline]] inline void Store(float* p, const Vector& v) {
  std::memcpy(p, &v, sizeof v);
}

// Left and right samples of the frames in two consecutive vectors of interleaved input.
[[gnu::always_inline]] inline void Deinterleave(const Float4& a, const Float4& b, Float4& left,
                                                Float4& right) {
  left = __builtin_shufflevector(a, b, 0, 2, 4, 6);
  right = __builtin_shufflevector(a, b, 1, 3, 5, 7);
}
[[gnu::always_inline]] inline void Deinterleave(const Float8& a, const Float8& b, Float8& left,
                                                Float8& right) {
  // In-lane shuffles give the frames in the order 0 1 4 5 2 3 6 7; one 64-bit permute puts them
  // right, where a full cross-lane shuffle of each would cost four.
  const Float8 l = __builtin_shufflevector(a, b, 0, 2, 8, 10, 4, 6, 12, 14);
  const Float8 r = __builtin_shufflevector(a, b, 1, 3, 9, 11, 5, 7, 13, 15);
  left = __builtin_shufflevector(l, l, 0, 1, 4, 5, 2, 3, 6, 7);
  right = __builtin_shufflevector(r, r, 0, 1, 4, 5, 2, 3, 6, 7);
}

// The integer vector of the same width, for looking at the bits of a float vector.
using Int4 = std::int32_t __attribute__((vector_size(16)));
using Int8 = std::int32_t __attribute__((vector_size(32)));
template <typename Vector>
struct BitsFor;
template <>
struct BitsFor<Float4> {
  using Type = Int4;
};
template <>
struct BitsFor<Float8> {
  using Type = Int8;
};

// True when any lane, ignoring its sign bit, is not zero.
template <typename Bits>
[[gnu::always_inline]] inline bool AnyMagnitude(const Bits& bits) {
  std::int32_t any = 0;
  for (std::size_t k = 0; k < sizeof bits / sizeof(std::int32_t); ++k) any |= bits[k];
  return (any & 0x7FFFFFFF) != 0;
}

// The mono sample of a frame. Each half is taken before the sum, so that finite input, however
// loud, gives a finite mean (and, in the float range, the same bits as halving the sum). A frame
// that is not finite (a host's NaN or infinity) is collected as silence: it would otherwise
// spread through the processor's rendering into later output.
inline float MonoSample(float left, float right) {
  const float mean = left * 0.5f + right * 0.5f;
  return std::isfinite(mean) ? mean : 0.0f;
}

// A product beyond the float range saturates at the largest finite value instead of reaching
// the host's mix as an infinity.
inline float Played(float gain, float rendered) {
  const float sample = gain * rendered;
  return sample > FLT_MAX ? FLT_MAX : (sample < -FLT_MAX ? -FLT_MAX : sample);
}

// One run of the frame loop, up to the next block boundary: downmixes `frames` stereo input
// frames into `mono` and plays as many rendered frames into `output`, a vector of frames at a time.
// Each group of frames is read whole before any of its output is written, and later groups lie
// beyond it, so input and output may be the same buffer. Per sample the arithmetic is that of
// the frame-by-frame loop, so the result is the same bit for bit.
//
// Non-finite values are rare, so the vector loop only notices them: x * 0 is +-0 for every
// finite x and NaN otherwise, so the OR of those bits tells whether the run needs the slower
// pass that silences or saturates them.
template <typename Vector>
[[gnu::always_inline]] inline void RenderRunWith(const float* input, float* output,
                                                 float* __restrict mono,
                                                 const float* __restrict rendered, float gain,
                                                 std::size_t frames) {
  constexpr std::size_t kLanes = sizeof(Vector) / sizeof(float);
  using Bits = typename BitsFor<Vector>::Type;
  Bits check{};
  std::size_t i = 0;
  for (; i + kLanes <= frames; i += kLanes) {
    Vector a, b, left, right, first, second;
    Load(input + 2 * i, a);
    Load(input + 2 * i + kLanes, b);
    Deinterleave(a, b, left, right);
    const Vector mean = left * 0.5f + right * 0.5f;
    Load(rendered + 2 * i, first);
    Load(rendered + 2 * i + kLanes, second);
    first *= gain;
    second *= gain;
    // A vector cast keeps the bits.
    check |= (Bits)(mean * 0.0f) | (Bits)((first + second) * 0.0f);
    Store(mono + i, mean);
    Store(output + 2 * i, first);
    Store(output + 2 * i + kLanes, second);
  }
  const std::size_t vectorFrames = i;
  for (; i < frames; ++i) {
    const float left = input[2 * i];
    const float right = input[2 * i + 1];
    mono[i] = MonoSample(left, right);
    output[2 * i] = Played(gain, rendered[2 * i]);
    output[2 * i + 1] = Played(gain, rendered[2 * i + 1]);
  }
  if (AnyMagnitude(check)) {
    for (std::size_t k = 0; k < vectorFrames; ++k) {
      if (!std::isfinite(mono[k])) mono[k] = 0.0f;
    }
    for (std::size_t k = 0; k < 2 * vectorFrames; ++k) output[k] = Played(gain, rendered[k]);
  }
}

void RenderRunBaseline(const float* input, float* output, float* __restrict mono,
                       const float* __restrict rendered, float gain, std::size_t frames) {
  RenderRunWith<Float4>(input, output, mono, rendered, gain, frames);
}

#if defined(__x86_64__)
// The same arithmetic on 8 lanes (AVX2 for its cross-lane shuffles); no FMA, so every sample keeps
// its bits.
[[gnu::target("avx2")]] void RenderRunAvx2(const float* input, float* output,
                                           float* __restrict mono, const float* __restrict rendered,
                                           float gain, std::size_t frames) {
  RenderRunWith<Float8>(input, output, mono, rendered, gain, frames);
}
#endif

// The version for the CPU's active level.
void RenderRun(const float* input, float* output, float* __restrict mono,
               const float* __restrict rendered, float gain, std::size_t frames) noexcept {
  switch (cpu::Active()) {
#if defined(__x86_64__)
    case cpu::Level::kAvx512:
    case cpu::Level::kAvx2:
      RenderRunAvx2(input, output, mono, rendered, gain, frames);
      return;
#endif
    default:
      RenderRunBaseline(input, output, mono, rendered, gain, frames);
  }
}

// Renders the block through the processor a rebuild replaced too, and fades from its rendering
// to the new one's over the block: the new processor starts with no history and an empty room,
// which alone would step. Then releases the old one. Written as new + (old - new) * weight, so
// that two equal renderings give the new one's bits.
void FadeFromReplacedProcessor(EffectInstance* instance, std::int32_t enabled) {
  IXAPO* fading = instance->fadingProcessor;
  XapoBufferParameters inputBuffer{instance->inputBlock, kBufferValid, kBlockFrames};
  XapoBufferParameters outputBuffer{instance->fadingBlock, kBufferSilent, 0};
  fading->vtbl->Process(fading, 1, &inputBuffer, 1, &outputBuffer, enabled);
  constexpr float kStep = 1.0f / static_cast<float>(kBlockFrames);
  for (int i = 0; i < kBlockFrames; ++i) {
    const float oldWeight = 1.0f - (static_cast<float>(i) + 0.5f) * kStep;
    for (int ear = 0; ear < 2; ++ear) {
      float& sample = instance->outputBlock[2 * i + ear];
      const float difference = instance->fadingBlock[2 * i + ear] - sample;
      const float faded = sample + difference * oldWeight;
      // Renderings beyond half the float range could overflow the difference.
      if (std::isfinite(faded)) sample = faded;
    }
  }
  DropReference(instance->fadingProcessor);
}

}  // namespace

bool EnvironmentToSend(float environment, std::int32_t* value) noexcept {
  const float rounded = std::round(environment);
  if (rounded == 1.0f) return false;
  if (std::isnan(rounded) || rounded < 0.0f) {
    *value = 0;
  } else if (rounded > 3.0f) {
    *value = 3;
  } else {
    *value = static_cast<std::int32_t>(rounded);
  }
  return true;
}

HrtfPosition ListenerRelativePosition(const SpatialSourceInfo& info,
                                      float* distanceMetres) noexcept {
  const float* m = info.listenerMatrix;
  const float sx = info.sourceMatrix[12];
  const float sy = info.sourceMatrix[13];
  const float sz = info.sourceMatrix[14];
  const float x = m[0] * sx + m[4] * sy + m[8] * sz + m[12];
  const float y = m[1] * sx + m[5] * sy + m[9] * sz + m[13];
  const float z = m[2] * sx + m[6] * sy + m[10] * sz + m[14];
  *distanceMetres = std::sqrt(x * x + y * y + z * z);
  return HrtfPosition{x, y, -z};
}

float OutputGain(const SpatialSourceInfo& info) noexcept {
  const float gain =
      std::cos(info.attenuationAngleDegrees * 3.1415927f / 360.0f) * info.outputFactor;
  return std::isfinite(gain) ? gain : 0.0f;
}

std::int32_t ProcessCallback(HostEffectState* state, const float* input, float* output,
                             std::uint32_t frameCount, std::uint32_t inChannels,
                             std::uint32_t outChannels) noexcept {
  if (output == nullptr) return 0;
  const std::size_t frames = frameCount;
  const std::size_t inputSamples = input != nullptr ? frames * inChannels : 0;
  const std::size_t outputSamples = frames * outChannels;
  EffectInstance* instance =
      state != nullptr ? static_cast<EffectInstance*>(state->effectData) : nullptr;

  if (inChannels != 2 || outChannels != 2 || instance == nullptr || input == nullptr ||
      state->spatialInfo == nullptr) {
    PassThrough(input, output, inputSamples, outputSamples);
    return 0;
  }

  std::int32_t environment = 0;
  if (instance->hrtfParameters != nullptr &&
      EnvironmentToSend(LoadParam(*instance, kEnvironment), &environment)) {
    instance->hrtfParameters->vtbl->SetEnvironment(instance->hrtfParameters, environment);
  }

  if (RebuildDue(*instance)) {
    RebuildProcessor(instance, state->sampleRate);
  }

  const SpatialSourceInfo& info = *state->spatialInfo;
  float distanceMetres = 0.0f;
  const HrtfPosition position = ListenerRelativePosition(info, &distanceMetres);

  if (instance->hrtfParameters == nullptr || instance->processor == nullptr) {
    PassThrough(input, output, inputSamples, outputSamples);
    return 0;
  }

  instance->hrtfParameters->vtbl->SetSourcePosition(instance->hrtfParameters, &position);

  XapoBufferParameters inputBuffer{instance->inputBlock, kBufferValid, kBlockFrames};
  XapoBufferParameters outputBuffer{instance->outputBlock, kBufferSilent, 0};
  const float gain = OutputGain(info);
  const std::int32_t enabled = LoadParam(*instance, kCutoffDist) > distanceMetres ? 1 : 0;

  IXAPO* processor = instance->processor;
  std::uint32_t p = static_cast<std::uint32_t>(instance->blockPosition) % kBlockFrames;
  std::uint32_t done = 0;
  while (done < frameCount) {
    const std::uint32_t remaining = frameCount - done;
    const std::uint32_t toBoundary = kBlockFrames - p;
    const std::uint32_t run = remaining < toBoundary ? remaining : toBoundary;
    RenderRun(input + 2 * static_cast<std::size_t>(done),
              output + 2 * static_cast<std::size_t>(done), instance->inputBlock + p,
              instance->outputBlock + 2 * p, gain, run);
    done += run;
    p += run;
    if (p == kBlockFrames) {
      processor->vtbl->Process(processor, 1, &inputBuffer, 1, &outputBuffer, enabled);
      if (instance->fadingProcessor != nullptr) FadeFromReplacedProcessor(instance, enabled);
      p = 0;
    }
  }
  instance->blockPosition = static_cast<std::int32_t>(p);
  return 0;
}

}  // namespace veltrix
