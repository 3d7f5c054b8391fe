// The library's only export.
#pragma once

#include <cstdint>

#include "abi/effect_records.h"

#if defined(_WIN32)
#define VELTRIX_EXPORT __declspec(dllexport)
#else
#define VELTRIX_EXPORT __attribute__((visibility("default")))
#endif

// Stores the address of the table of definition pointers in *definitions and returns how many
// there are: 1, or 0 in the one case that the definition could not be allocated (the next call
// tries again). Any thread, any number of times, concurrently too: the first call builds the
// definition and the others wait for it.
extern "C" VELTRIX_EXPORT std::int32_t VantorGetAudioEffectDefinitions(
    veltrix::AudioEffectDefinition*** definitions);
