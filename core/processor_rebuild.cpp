#include "core/processor_rebuild.h"

#include <atomic>
#include <cfloat>
#include <cmath>

#include "core/counted_reference.h"
#include "core/effect_definition.h"
#include "core/effect_instance.h"
#include "core/processor_factory.h"

namespace veltrix {
namespace {

// LastAppliedGains, as the library is loaded: maximum gain 12 dB, 0 dB at 1 m, minimum -96 dB.
struct LastAppliedGainsRecord {
  std::atomic<float> maxGainDb{12.0f};
  std::atomic<float> unityGainDistanceMetres{1.0f};
  std::atomic<float> minGainDb{-96.0f};
};
static_assert(std::atomic<float>::is_always_lock_free);
LastAppliedGainsRecord lastAppliedGains;

void FillFormat(WAVEFORMATEX& format, std::uint16_t channels, std::uint32_t sampleRateHz) {
  // 16-bit PCM as the platform expects the lock to say, although the buffers carry floats.
  format.wFormatTag = 1;
  format.nChannels = channels;
  format.nSamplesPerSec = sampleRateHz;
  format.nAvgBytesPerSec = sampleRateHz * 2u * channels;
  format.nBlockAlign = static_cast<std::uint16_t>(2 * channels);
  format.wBitsPerSample = 16;
  format.cbSize = 0;
}

// A parameter's value within its range; NaN as its loaded default.
float WithinRange(float value, int index) {
  const ParameterLimits& limits = kParameterLimits[index];
  if (std::isnan(value)) return limits.loadedDefault;
  return value < limits.minimum ? limits.minimum
                                : (value > limits.maximum ? limits.maximum : value);
}

// Obtains the parameter interface of a new processor, locks it and installs it in the instance.
// False when any step fails: the instance then holds at most the parameter reference.
bool Install(EffectInstance* instance, IXAPO* processor, std::uint32_t sampleRateHz) {
  void* parameters = nullptr;
  const HResult queried =
      processor->vtbl->QueryInterface(processor, &kIidXapoHrtfParameters, &parameters);
  instance->hrtfParameters = static_cast<IXAPOHrtfParameters*>(parameters);
  if (Failed(queried)) {
    DropReference(instance->hrtfParameters);
    return false;
  }
  if (instance->hrtfParameters == nullptr) return false;
  FillFormat(instance->inputFormat, 1, sampleRateHz);
  FillFormat(instance->outputFormat, 2, sampleRateHz);
  instance->inputLock.format = &instance->inputFormat;
  instance->inputLock.maxFrameCount = kBlockFrames;
  instance->outputLock.format = &instance->outputFormat;
  instance->outputLock.maxFrameCount = kBlockFrames;
  if (Failed(processor->vtbl->LockForProcess(processor, 1, &instance->inputLock, 1,
                                             &instance->outputLock))) {
    return false;
  }
  processor->vtbl->AddRef(processor);
  instance->processor = processor;
  return true;
}

}  // namespace

HrtfDistanceDecay SanitisedDecay(const GainSettings& gains, float cutoffDistanceMetres) noexcept {
  HrtfDistanceDecay decay{};
  decay.type = 0;
  decay.minGainDb = WithinRange(gains.minGainDb, kMinGain);
  decay.maxGainDb = WithinRange(gains.maxGainDb, kMaxGain);
  if (decay.maxGainDb < decay.minGainDb) decay.maxGainDb = decay.minGainDb;
  decay.unityGainDistanceMetres = WithinRange(gains.unityGainDistanceMetres, kUnityGainDist);
  const float cutoff = WithinRange(cutoffDistanceMetres, kCutoffDist);
  decay.cutoffDistanceMetres = cutoff > 0.0f ? cutoff : FLT_MIN;
  return decay;
}

GainSettings LoadLastAppliedGains() noexcept {
  return {lastAppliedGains.minGainDb.load(std::memory_order_relaxed),
          lastAppliedGains.maxGainDb.load(std::memory_order_relaxed),
          lastAppliedGains.unityGainDistanceMetres.load(std::memory_order_relaxed)};
}

void StoreLastAppliedGains(const GainSettings& gains) noexcept {
  lastAppliedGains.minGainDb.store(gains.minGainDb, std::memory_order_relaxed);
  lastAppliedGains.maxGainDb.store(gains.maxGainDb, std::memory_order_relaxed);
  lastAppliedGains.unityGainDistanceMetres.store(gains.unityGainDistanceMetres,
                                                 std::memory_order_relaxed);
}

void RebuildProcessor(EffectInstance* instance, std::uint32_t sampleRateHz) noexcept {
  // A new processor starts with no history and an empty room: the old one renders one more
  // block, faded out under the new one's. One that has not rendered since the last rebuild has
  // nothing to hand over, and the processor fading out since then keeps fading.
  if (instance->fadingProcessor == nullptr) {
    instance->fadingProcessor = instance->processor;
    instance->processor = nullptr;
  } else {
    DropReference(instance->processor);
  }
  DropReference(instance->hrtfParameters);

  HrtfDirectivity directivity{};
  directivity.type = 0;
  directivity.scaling = 1.0f;

  const GainSettings gains = InstanceGains(*instance);
  const float cutoffDistanceMetres = LoadParam(*instance, kCutoffDist);
  HrtfDistanceDecay decay = SanitisedDecay(gains, cutoffDistanceMetres);

  HrtfApoInit init{};
  init.distanceDecay = &decay;
  init.directivity = &directivity;

  {
    ScopedReference<IXAPO> created;
    const bool complete = !Failed(CreateHrtfProcessor(&init, created.out())) &&
                          created.get() != nullptr &&
                          Install(instance, created.get(), sampleRateHz);
    if (!complete) {
      // A refused platform processor (some accept only some rates) would leave the voice dry:
      // ours instead, where the binding has it. The refused object goes once ours exists.
      ScopedReference<IXAPO> fallback;
      if (!Failed(CreateFallbackHrtfProcessor(&init, fallback.out())) &&
          fallback.get() != nullptr) {
        DropReference(instance->hrtfParameters);
        Install(instance, fallback.get(), sampleRateHz);
      }
    }
    // Nothing to fade into: the voice passes through from the next buffer.
    if (instance->processor == nullptr) DropReference(instance->fadingProcessor);
    StoreLastAppliedGains(gains);
    instance->builtGains = gains;
    instance->builtCutoffDistanceMetres = cutoffDistanceMetres;
  }
}

}  // namespace veltrix
