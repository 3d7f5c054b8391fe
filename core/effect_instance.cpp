/*
 * Keeps one heap instance per host state in `effectData`, which is null after a failed create or a
 * release. Create stores the default parameters and then builds the processor from them; set and
 * get touch only the parameter values, and release drops the references before freeing the memory.
 * The callbacks return 0 for success and 1 for failure.
 */
#include "core/effect_instance.h"

#include <cstdlib>
#include <cstring>

#include "core/counted_reference.h"

namespace veltrix {
namespace {

EffectInstance* LiveInstance(HostEffectState* state) {
  return state != nullptr ? static_cast<EffectInstance*>(state->effectData) : nullptr;
}

bool ValidIndex(std::int32_t index) { return index >= 0 && index < kParameterRows; }

}  // namespace

// Reading the defaults from a fresh table lets a new instance start with the gains last applied:
// if the latest build used a maximum gain of 6 dB, it starts at 6, not 12.
bool LoadDefaultParameters(EffectInstance* instance) noexcept {
  AudioEffectDefinition throwaway;
  std::memset(&throwaway, 0, sizeof throwaway);
  if (!DefineParameters(&throwaway)) return false;
  for (std::int32_t i = 0; i < throwaway.parameterCount && i < kParameterRows; ++i) {
    StoreParam(*instance, i, throwaway.parameterTable[i].defaultValue);
  }
  FreeParameters(&throwaway);
  return true;
}

std::int32_t CreateCallback(HostEffectState* state) noexcept {
  if (state == nullptr) return 0;
  // Every field zero: no references, silent blocks, block position 0.
  auto* instance = static_cast<EffectInstance*>(std::calloc(1, sizeof(EffectInstance)));
  if (instance == nullptr) {
    state->effectData = nullptr;
    return 1;
  }
  if (!LoadDefaultParameters(instance)) {
    std::free(instance);
    state->effectData = nullptr;
    return 1;
  }
  state->effectData = instance;
  // Must follow the defaults, which the build reads. Create still returns 0 if no processor
  // results.
  RebuildProcessor(instance, state->sampleRate);
  return 0;
}

std::int32_t ReleaseCallback(HostEffectState* state) noexcept {
  EffectInstance* instance = LiveInstance(state);
  if (instance == nullptr) return 0;
  // Both fields count a reference on the same object, so each needs its own release.
  DropReference(instance->hrtfParameters);
  DropReference(instance->processor);
  DropReference(instance->fadingProcessor);
  std::free(instance);
  // A repeated release, or a call after it, then finds no instance.
  state->effectData = nullptr;
  return 0;
}

std::int32_t SetFloatParameterCallback(HostEffectState* state, std::int32_t index,
                                       float value) noexcept {
  if (!ValidIndex(index)) return 1;
  EffectInstance* instance = LiveInstance(state);
  if (instance == nullptr) return 1;
  // Stored without clamping: a MaxGain of 20 reads back as 20, while SanitisedDecay gives the
  // processor 12.
  StoreParam(*instance, index, value);
  return 0;
}

std::int32_t GetFloatParameterCallback(HostEffectState* state, std::int32_t index, float* value,
                                       char* valueText) noexcept {
  // On failure neither output is written.
  if (!ValidIndex(index)) return 1;
  EffectInstance* instance = LiveInstance(state);
  if (instance == nullptr) return 1;
  if (value != nullptr) {
    const float stored = LoadParam(*instance, index);
    std::memcpy(value, &stored, sizeof stored);  // every bit as stored, NaN payloads included
  }
  if (valueText != nullptr) valueText[0] = '\0';
  return 0;
}

std::int32_t ReservedQueryCallback(HostEffectState*) noexcept { return 0; }

}  // namespace veltrix
