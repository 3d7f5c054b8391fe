// The platform binding: the one place where the plug-in reaches a processor factory. Each build
// links exactly one definition of it (the platform's DLL on Windows, our portable processor
// elsewhere, or a test's double), so the rest of the plug-in never knows which it got.
#pragma once

#include "abi/platform_contract.h"

namespace veltrix {

// Creates a processor from `init` (read during the call only) and stores one counted IXAPO
// reference in *processor. A negative status means no usable processor; the caller still
// releases whatever the call left in *processor. Called from create and from the audio thread
// (a rebuild); never throws.
HResult CreateHrtfProcessor(const HrtfApoInit* init, IXAPO** processor) noexcept;

// The processor a build falls back to when CreateHrtfProcessor's is refused (its factory,
// QueryInterface or LockForProcess fails), as for CreateHrtfProcessor: our portable processor
// where the binding's first choice is the platform's, kNotImplemented where there is nothing
// else to try.
HResult CreateFallbackHrtfProcessor(const HrtfApoInit* init, IXAPO** processor) noexcept;

}  // namespace veltrix
