// An object's two COM-style faces: the two interface records a caller holds pointers to (each
// a vtable pointer and nothing else, as the platform reads it), each leading back to the object.
// Each face is a class derived from its interface record, so the way back from an interface
// pointer is a downcast to what the pointer really points into, not a reinterpretation.
// Owner: the object that holds the faces; written when it is made, then only read, on any
// thread.
#pragma once

#include "abi/platform_contract.h"

namespace veltrix {

template <typename Owner, typename First, typename Second>
class ComFaces {
 public:
  ComFaces(Owner* owner, decltype(First::vtbl) firstVtbl,
           decltype(Second::vtbl) secondVtbl) noexcept
      : first_{{firstVtbl}, owner}, second_{{secondVtbl}, owner} {}
  ComFaces(const ComFaces&) = delete;
  ComFaces& operator=(const ComFaces&) = delete;

  First* first() noexcept { return &first_; }
  Second* second() noexcept { return &second_; }

  // The object behind an interface pointer that one of its faces handed out.
  static Owner* OwnerOf(First* self) noexcept { return static_cast<Face<First>*>(self)->owner; }
  static Owner* OwnerOf(Second* self) noexcept { return static_cast<Face<Second>*>(self)->owner; }

  // The face that `iid` names, or null: IUnknown gives the first face too, so that the object's
  // identity is one address.
  void* Find(const Guid& iid, const Guid& firstIid, const Guid& secondIid) noexcept {
    if (iid == kIidUnknown || iid == firstIid) return first();
    if (iid == secondIid) return second();
    return nullptr;
  }

 private:
  template <typename Interface>
  struct Face : Interface {
    Owner* owner;
  };
  Face<First> first_;
  Face<Second> second_;
};

}  // namespace veltrix
