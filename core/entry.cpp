#include <atomic>

#include "abi/entry_point.h"
#include "core/effect_definition.h"

namespace veltrix {
namespace {

constexpr int kDefinitionSlots = 256;

// Library-wide and never freed. Written once by the building call, read by everyone after.
AudioEffectDefinition definitionStore[kDefinitionSlots];
AudioEffectDefinition* definitionPointers[kDefinitionSlots];
std::atomic<std::int32_t> definitionCount{0};

// One-time build that can be retried after an allocation failure, which std::call_once cannot
// do without an exception.
enum BuildState : std::int32_t { kNotBuilt = 0, kBuilding = 1, kBuilt = 2 };
std::atomic<std::int32_t> buildState{kNotBuilt};

void EnsureBuilt() noexcept {
  for (;;) {
    std::int32_t state = buildState.load(std::memory_order_acquire);
    if (state == kBuilt) return;
    if (state == kBuilding) {
      buildState.wait(kBuilding, std::memory_order_acquire);
      continue;
    }
    if (!buildState.compare_exchange_strong(state, kBuilding, std::memory_order_acquire)) {
      continue;
    }
    const bool built = BuildEffectDefinition(&definitionStore[0]);
    if (built) {
      definitionPointers[0] = &definitionStore[0];
      definitionCount.store(1, std::memory_order_release);
    }
    buildState.store(built ? kBuilt : kNotBuilt, std::memory_order_release);
    buildState.notify_all();
    return;
  }
}

}  // namespace
}  // namespace veltrix

extern "C" std::int32_t VantorGetAudioEffectDefinitions(
    veltrix::AudioEffectDefinition*** definitions) {
  veltrix::EnsureBuilt();
  if (definitions != nullptr) *definitions = veltrix::definitionPointers;
  return veltrix::definitionCount.load(std::memory_order_acquire);
}
