// Counted references on the platform's interfaces.
#pragma once

#include "abi/platform_contract.h"

namespace veltrix {

// Empties a reference field first, then releases what it held, so that nothing can reach a
// reference that is being dropped.
template <typename Interface>
void DropReference(Interface*& field) noexcept {
  Interface* held = field;
  field = nullptr;
  if (held != nullptr) held->vtbl->Release(held);
}

// Holds one counted reference and releases it on every way out of the owner's scope.
template <typename Interface>
class ScopedReference {
 public:
  ScopedReference() = default;
  ScopedReference(const ScopedReference&) = delete;
  ScopedReference& operator=(const ScopedReference&) = delete;
  ~ScopedReference() { DropReference(held_); }

  Interface** out() noexcept { return &held_; }
  Interface* get() const noexcept { return held_; }

 private:
  Interface* held_ = nullptr;
};

}  // namespace veltrix
