// Building the effect definition and its parameter table.
#pragma once

#include <cfloat>
#include <cstdint>

#include "abi/effect_records.h"

namespace veltrix {

// A parameter's defined range, and its default in a freshly loaded library (the gains' defaults
// later follow LastAppliedGains). By ParameterIndex.
struct ParameterLimits {
  float minimum;
  float maximum;
  float loadedDefault;
};
inline constexpr ParameterLimits kParameterLimits[kParameterRows] = {
    {0.0f, 10000.0f, 999.0f},  // CutoffDist, metres
    {0.0f, 3.0f, 1.0f},        // Environment
    {-96.0f, 12.0f, -96.0f},   // MinGain, dB
    {-96.0f, 12.0f, 12.0f},    // MaxGain, dB
    {0.05f, FLT_MAX, 1.0f},    // UnityGainDist, metres
};

// Fills one row. `name` is required, `description` may be null (the name is copied instead).
// Returns false, with the row's description left null, when the text copy cannot be allocated.
bool DefineParameter(AudioEffectDefinition* definition, const char* name, float minimum,
                     float maximum, float defaultValue, float hostFactor1, float hostFactor2,
                     std::int32_t index, const char* description) noexcept;

// Allocates and fills a new five-row table for a definition whose table is not yet set, taking
// the gain defaults from LastAppliedGains now, and sets the spatializer flag. On allocation
// failure frees everything it allocated, leaves the definition's table null and returns false.
bool DefineParameters(AudioEffectDefinition* definition) noexcept;

// Frees a table built by DefineParameters: the texts, then the rows.
void FreeParameters(AudioEffectDefinition* definition) noexcept;

// Fills the whole record. Returns false (with nothing left allocated) when out of memory.
bool BuildEffectDefinition(AudioEffectDefinition* definition) noexcept;

}  // namespace veltrix
