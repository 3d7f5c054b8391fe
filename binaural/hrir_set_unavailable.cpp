// A build without the embedded measured set: no rate can be prepared, so no processor locks and
// the plug-in passes its input through.
#include "binaural/hrir_set.h"

namespace veltrix::binaural {

const HrirRateSet* AcquireHrirRateSet(std::uint32_t) noexcept { return nullptr; }

DirectionBlend BlendForDirection(float, float, float) noexcept { return DirectionBlend{}; }

}  // namespace veltrix::binaural
