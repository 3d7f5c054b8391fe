/*
 * Checks the caller's init record and, when it is acceptable, builds a processor from the distance
 * decay read out of it.
 */
#include "binaural/portable_factory.h"

#include "binaural/distance_decay.h"
#include "binaural/portable_processor.h"

namespace veltrix::binaural {
namespace {

// Omnidirectional (type 0) with scaling 1 is the only directivity; a null record means that.
bool ValidDirectivity(const HrtfDirectivity* directivity) {
  return directivity == nullptr || (directivity->type == 0 && directivity->scaling == 1.0f);
}

}  // namespace

HResult CreatePortableHrtfProcessor(const HrtfApoInit* init, IXAPO** processor) noexcept {
  if (processor == nullptr) return kPointer;
  *processor = nullptr;
  // The result is already null here, so each failure below leaves the caller a null pointer, not a
  // stale one.
  if (init == nullptr) return kInvalidArg;
  DistanceDecay decay;
  if (!ReadDistanceDecay(init->distanceDecay, &decay)) return kInvalidArg;
  if (!ValidDirectivity(init->directivity)) return kInvalidArg;
  // The object is born with one reference, which passes to the caller.
  IXAPO* created = NewPortableProcessor(decay);
  if (created == nullptr) return kOutOfMemory;
  *processor = created;
  return kOk;
}

}  // namespace veltrix::binaural
