// Binding for platforms without HrtfApo.dll: our portable processor.
#include "binaural/portable_factory.h"
#include "core/processor_factory.h"

namespace veltrix {

HResult CreateHrtfProcessor(const HrtfApoInit* init, IXAPO** processor) noexcept {
  return binaural::CreatePortableHrtfProcessor(init, processor);
}

// The portable processor is already the first choice.
HResult CreateFallbackHrtfProcessor(const HrtfApoInit*, IXAPO**) noexcept {
  return kNotImplemented;
}

}  // namespace veltrix
