// Binding for a build without any processor: every build fails, so every instance passes its
// input through unchanged.
#include "core/processor_factory.h"

namespace veltrix {

HResult CreateHrtfProcessor(const HrtfApoInit*, IXAPO**) noexcept { return kNotImplemented; }
HResult CreateFallbackHrtfProcessor(const HrtfApoInit*, IXAPO**) noexcept {
  return kNotImplemented;
}

}  // namespace veltrix
