#include "binaural/portable_factory.h"

namespace veltrix::binaural {

// Placeholder until the portable processor exists: no processor, so instances pass through.
HResult CreatePortableHrtfProcessor(const HrtfApoInit*, IXAPO** processor) noexcept {
  if (processor != nullptr) *processor = nullptr;
  return kNotImplemented;
}

}  // namespace veltrix::binaural
