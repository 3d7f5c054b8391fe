// Our portable HRTF processor: one object behind the platform's IXAPO and IXAPOHrtfParameters
// interfaces, with one reference count shared by both.
#pragma once

#include "abi/platform_contract.h"
#include "binaural/distance_decay.h"

namespace veltrix::binaural {

// A new processor with the given decay and one counted reference, returned through its IXAPO
// interface; null when out of memory. Unlocked: Process writes silence until LockForProcess.
IXAPO* NewPortableProcessor(const DistanceDecay& decay) noexcept;

}  // namespace veltrix::binaural
