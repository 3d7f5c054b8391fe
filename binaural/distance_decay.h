// The natural distance decay of a source: gain against distance, its limits and its cutoff.
#pragma once

#include "abi/platform_contract.h"

namespace veltrix::binaural {

// A validated decay. Gains in dB, distances in metres.
struct DistanceDecay {
  float maxGainDb = 12.0f;
  float minGainDb = -96.0f;
  float unityGainDistanceMetres = 1.0f;
  float cutoffDistanceMetres = 3.402823466e+38f;  // FLT_MAX: no cutoff
};

// Checks a factory's decay record against the documented ranges: natural type (0); both gains
// within -96..12 dB with min <= max; unity gain distance within 0.05..FLT_MAX; cutoff above 0;
// no NaN. A null record stands for the defaults above. Returns false for anything else.
bool ReadDistanceDecay(const HrtfDistanceDecay* record, DistanceDecay* decay) noexcept;

// Linear gain at `distanceMetres`: 20·log10(unity / distance) dB limited to [min, max], and 0
// at the cutoff distance and beyond. Distance 0 gives the maximum gain; NaN gives 0 (silence).
float DecayGain(const DistanceDecay& decay, float distanceMetres) noexcept;

}  // namespace veltrix::binaural
