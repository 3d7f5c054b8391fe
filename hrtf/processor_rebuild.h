// Building an instance's processor, and the library-wide record of the gains last applied.
#pragma once

#include <cstdint>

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

// The gains as the instance's parameters hold them now.
GainSettings InstanceGains(const EffectInstance& instance) noexcept;

// True when any pair differs: unequal values, or one NaN against a number. Two NaNs are the
// same value here, so that a NaN gain does not rebuild on every buffer; 0 and -0 are equal.
bool GainsDiffer(const GainSettings& a, const GainSettings& b) noexcept;

// Drops the instance's processor and builds, locks and installs a new one at `sampleRateHz`.
// On failure the instance is left with no references, or only hrtfParameters when the lock
// failed. Always records the gains it used in LastAppliedGains and in the instance. Runs on
// create or on the audio thread (a gain change); never throws.
void RebuildProcessor(EffectInstance* instance, std::uint32_t sampleRateHz) noexcept;

}  // namespace veltrix
