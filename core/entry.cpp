#include <atomic>

#include "abi/entry_point.h"
#include "core/effect_definition.h"

namespace veltrix {
namespace {

constexpr int kDefinitionSlots = 256;

// Library-wide, written once by the building call and read by everyone after, until the library
// is unloaded: its parameter table is freed then (see DefinitionRelease).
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

// Frees what the built definition allocated when the library is unloaded (or the process ends),
// so that loading and unloading the plug-in leaves nothing behind. The host may use the
// definition only while the library is loaded. An entry call after this finds no definition and
// builds one again.
struct DefinitionRelease {
  constexpr DefinitionRelease() = default;
  DefinitionRelease(const DefinitionRelease&) = delete;
  DefinitionRelease& operator=(const DefinitionRelease&) = delete;
  ~DefinitionRelease() {
    std::int32_t built = kBuilt;
    if (!buildState.compare_exchange_strong(built, kNotBuilt, std::memory_order_acq_rel)) return;
    definitionCount.store(0, std::memory_order_release);
    definitionPointers[0] = nullptr;
    FreeParameters(&definitionStore[0]);
  }
};
constinit DefinitionRelease definitionRelease;

}  // namespace
}  // namespace veltrix

extern "C" std::int32_t VantorGetAudioEffectDefinitions(
    veltrix::AudioEffectDefinition*** definitions) {
  veltrix::EnsureBuilt();
  if (definitions != nullptr) *definitions = veltrix::definitionPointers;
  return veltrix::definitionCount.load(std::memory_order_acquire);
}
