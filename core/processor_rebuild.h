// Building an instance's processor, and the library-wide record of the gains last applied.
#pragma once

#include <cmath>
#include <cstdint>

#include "abi/platform_contract.h"

namespace veltrix {

struct EffectInstance;

// The three gain values of a processor build; gains in dB, distance in metres.
struct GainSettings {
  float minGainDb;
  float maxGainDb;
  float unityGainDistanceMetres;
};

// LastAppliedGains: written by every build, read for new instances' defaults. Each field is a
// whole 32-bit relaxed atomic; the three are not one unit. Any thread.
GainSettings LoadLastAppliedGains() noexcept;
void StoreLastAppliedGains(const GainSettings& gains) noexcept;

// True when any pair differs: unequal values, or one NaN against a number. Two NaNs are the
// same value here, so that a NaN gain does not rebuild on every buffer; 0 and -0 are equal.
// Inline: it runs on every stereo buffer.
inline bool GainsDiffer(const GainSettings& a, const GainSettings& b) noexcept {
  const auto differ = [](float x, float y) {
    return !(x == y) && !(std::isnan(x) && std::isnan(y));
  };
  return differ(a.minGainDb, b.minGainDb) || differ(a.maxGainDb, b.maxGainDb) ||
         differ(a.unityGainDistanceMetres, b.unityGainDistanceMetres);
}

// The distance decay a processor is built with, from the values as the host stored them: each
// within its parameter's range, a NaN replaced by the parameter's default in a freshly loaded
// library, and the maximum gain raised to the minimum when it is below it. A processor refuses
// values outside these ranges, and a refused build would play the voice dry at full level. A
// cutoff at or below 0 becomes the smallest positive distance: it silences every source as 0
// does, where the processor refuses 0 itself. Any thread.
HrtfDistanceDecay SanitisedDecay(const GainSettings& gains, float cutoffDistanceMetres) noexcept;

// Builds, locks and installs a new processor at `sampleRateHz` in place of the instance's. The old
// one moves to fadingProcessor for one more block, or is dropped when there is none to fade into.
// The processor gets SanitisedDecay of the instance's values. On failure the instance is left with
// no references, or only hrtfParameters when the lock failed. Always records the gains as stored
// in LastAppliedGains, and those and the cutoff in the instance. Runs on
// create or on the audio thread (a gain change); never throws.
void RebuildProcessor(EffectInstance* instance, std::uint32_t sampleRateHz) noexcept;

}  // namespace veltrix
