// Factory of our portable binaural processor, which honours the same contract as the
// platform's HRTF object.
#pragma once

#include "abi/platform_contract.h"

namespace veltrix::binaural {

// Same contract as the platform factory (abi/platform_contract.h, HrtfFactory): reads *init
// during the call only; a non-negative status leaves one counted IXAPO reference in *processor.
// Invalid init records give kInvalidArg. Called from create or the audio thread; never throws.
HResult CreatePortableHrtfProcessor(const HrtfApoInit* init, IXAPO** processor) noexcept;

}  // namespace veltrix::binaural
