#include "hrtf/block_renderer.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "host/effect_instance.h"
#include "hrtf/processor_rebuild.h"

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

// The frame loop, split into runs that end at the next block boundary. Each run downmixes all
// its input before writing any of its output, so input and output may be the same buffer, and
// each pass has unaliased pointers so that it vectorises. The arithmetic is that of a
// frame-by-frame loop, bit for bit.
// Each half is taken before the sum, so that finite input, however loud, gives a finite mean.
// A frame that is not finite (a host's NaN or infinity) is collected as silence: it would
// otherwise spread through the processor's rendering into later output.
void Downmix(const float* __restrict stereo, float* __restrict mono, std::uint32_t frames) {
  for (std::uint32_t i = 0; i < frames; ++i) {
    const float mean = stereo[2 * i] * 0.5f + stereo[2 * i + 1] * 0.5f;
    mono[i] = std::isfinite(mean) ? mean : 0.0f;
  }
}

// A product beyond the float range saturates at the largest finite value instead of reaching
// the host's mix as an infinity.
void PlayBack(const float* __restrict rendered, float* __restrict output, float gain,
              std::uint32_t frames) {
  for (std::uint32_t i = 0; i < 2 * frames; ++i) {
    const float sample = gain * rendered[i];
    output[i] = sample > FLT_MAX ? FLT_MAX : (sample < -FLT_MAX ? -FLT_MAX : sample);
  }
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

  if (GainsDiffer(InstanceGains(*instance), instance->builtGains)) {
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
    Downmix(input + 2 * static_cast<std::size_t>(done), instance->inputBlock + p, run);
    PlayBack(instance->outputBlock + 2 * p, output + 2 * static_cast<std::size_t>(done), gain, run);
    done += run;
    p += run;
    if (p == kBlockFrames) {
      processor->vtbl->Process(processor, 1, &inputBuffer, 1, &outputBuffer, enabled);
      p = 0;
    }
  }
  instance->blockPosition = static_cast<std::int32_t>(p);
  return 0;
}

}  // namespace veltrix
