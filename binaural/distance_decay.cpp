/*
 * Checks a caller's decay record into a DistanceDecay, from which DecayGain then computes a linear
 * gain for a distance. DecayGain tests no limits itself and relies on the ranges enforced here.
 */
#include "binaural/distance_decay.h"

#include <cfloat>
#include <cmath>

namespace veltrix::binaural {
namespace {

bool Within(float value, float low, float high) { return value >= low && value <= high; }

}  // namespace

bool ReadDistanceDecay(const HrtfDistanceDecay* record, DistanceDecay* decay) noexcept {
  if (record == nullptr) {
    *decay = DistanceDecay{};
    return true;
  }
  // Every comparison is false for NaN, so NaN fails each test below.
  if (record->type != 0) return false;
  if (!Within(record->maxGainDb, -96.0f, 12.0f)) return false;
  if (!Within(record->minGainDb, -96.0f, 12.0f)) return false;
  // Equal limits pass and give a constant gain up to the cutoff.
  if (!(record->minGainDb <= record->maxGainDb)) return false;
  if (!Within(record->unityGainDistanceMetres, 0.05f, FLT_MAX)) return false;
  if (!(record->cutoffDistanceMetres > 0.0f)) return false;
  // Copied only once every test has passed, so a rejected record leaves *decay untouched.
  decay->maxGainDb = record->maxGainDb;
  decay->minGainDb = record->minGainDb;
  decay->unityGainDistanceMetres = record->unityGainDistanceMetres;
  decay->cutoffDistanceMetres = record->cutoffDistanceMetres;
  return true;
}

float DecayGain(const DistanceDecay& decay, float distanceMetres) noexcept {
  // The negated comparison also sends NaN here.
  if (!(distanceMetres < decay.cutoffDistanceMetres)) return 0.0f;
  double gainDb = decay.maxGainDb;
  if (distanceMetres > 0.0f) {
    gainDb = 20.0 * std::log10(static_cast<double>(decay.unityGainDistanceMetres) /
                               static_cast<double>(distanceMetres));
    // With the default limits and unity at 1 m, 2 m gives about -6 dB, a gain of 0.5; 0.1 m gives
    // 20 dB, held to 12, a gain of about 3.98.
    gainDb = std::fmin(std::fmax(gainDb, decay.minGainDb), decay.maxGainDb);
  }
  return static_cast<float>(std::pow(10.0, gainDb / 20.0));
}

}  // namespace veltrix::binaural
