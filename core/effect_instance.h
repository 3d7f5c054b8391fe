// One effect instance per audio source, and the callbacks that create, release and
// parameterise it.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "abi/host_records.h"
#include "abi/platform_contract.h"
#include "core/effect_definition.h"
#include "core/processor_rebuild.h"

namespace veltrix {

inline constexpr int kBlockFrames = 1024;  // frames per processor block

// Per-source state. Owner: the host's HostEffectState, from CreateCallback to ReleaseCallback
// (one malloc, never moved: the lock records point at its own formats). Its block state is
// touched only by that state's create, process and release calls, one at a time; `params` is
// also read and written by set and get on any thread, always as whole relaxed atomics.
struct EffectInstance {
  float params[kParameterRows];         // by ParameterIndex; stored exactly as the host gave them
  IXAPO* processor;                     // empty, or one counted reference
  IXAPOHrtfParameters* hrtfParameters;  // empty, or one counted reference on the same object
  // The processor a gain or cutoff change replaced: empty, or one counted reference, kept for
  // the next block, whose rendering fades from its output to the new processor's, then released.
  IXAPO* fadingProcessor;
  XapoLockParameters inputLock;
  XapoLockParameters outputLock;
  WAVEFORMATEX inputFormat;    // mono
  WAVEFORMATEX outputFormat;   // stereo
  std::int32_t blockPosition;  // next frame of the block being collected, 0 to 1023
  // The gains and the cutoff, as stored, that this instance's last build used; the rebuild
  // trigger compares with these.
  GainSettings builtGains;
  float builtCutoffDistanceMetres;
  float inputBlock[kBlockFrames];       // mono, collected from the host's input
  float outputBlock[2 * kBlockFrames];  // stereo interleaved, left first
  float fadingBlock[2 * kBlockFrames];  // fadingProcessor's rendering of the block, as outputBlock
};
// The instance comes from calloc, which guarantees no more than max_align_t.
static_assert(alignof(EffectInstance) <= alignof(std::max_align_t));

// Whole 32-bit relaxed accesses to a parameter value shared with set and get.
inline float LoadParam(const EffectInstance& instance, int index) {
  // atomic_ref needs a non-const object; the load does not write.
  return std::atomic_ref<float>(const_cast<float&>(instance.params[index]))
      .load(std::memory_order_relaxed);
}
inline void StoreParam(EffectInstance& instance, int index, float value) {
  std::atomic_ref<float>(instance.params[index]).store(value, std::memory_order_relaxed);
}

// The gains as the instance's parameters hold them now.
inline GainSettings InstanceGains(const EffectInstance& instance) noexcept {
  return {LoadParam(instance, kMinGain), LoadParam(instance, kMaxGain),
          LoadParam(instance, kUnityGainDist)};
}

// The rebuild trigger: a gain or the cutoff differs from the instance's last build. Two NaNs are
// equal, as in GainsDiffer. Runs on every stereo buffer.
inline bool RebuildDue(const EffectInstance& instance) noexcept {
  const float cutoff = LoadParam(instance, kCutoffDist);
  const float built = instance.builtCutoffDistanceMetres;
  return GainsDiffer(InstanceGains(instance), instance.builtGains) ||
         (!(cutoff == built) && !(std::isnan(cutoff) && std::isnan(built)));
}

// Gives a new instance its starting values: the defaults of a freshly filled parameter table.
// Returns false when that table cannot be allocated (params are then left zero).
bool LoadDefaultParameters(EffectInstance* instance) noexcept;

std::int32_t CreateCallback(HostEffectState* state) noexcept;
std::int32_t ReleaseCallback(HostEffectState* state) noexcept;
std::int32_t SetFloatParameterCallback(HostEffectState* state, std::int32_t index,
                                       float value) noexcept;
std::int32_t GetFloatParameterCallback(HostEffectState* state, std::int32_t index, float* value,
                                       char* valueText) noexcept;
std::int32_t ReservedQueryCallback(HostEffectState* state) noexcept;

}  // namespace veltrix
