// Recording double of the platform HRTF processor. Linking recording_processor.cpp into a test
// binary defines veltrix::CreateHrtfProcessor and CreateFallbackHrtfProcessor, so the plug-in core
// builds its processors here: real objects with a reference count on each of their two interfaces,
// a log of every call with its arguments and copies of the records it was handed, switches that
// make the factory, QueryInterface or LockForProcess fail, and a rendering a test can predict
// sample for sample: left = input, right = input * -0.5.
//
// Objects are never freed: an object whose last reference went is marked dead, and ResetPlatform
// retires the objects it forgets, so a call through a dropped or stale reference is caught as a
// violation instead of being a use after free.
// Single-threaded: the log and the objects are not protected against concurrent calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "abi/platform_contract.h"

namespace veltrix::testing {

enum class CallKind {
  kFactory,
  kQueryInterface,
  kAddRef,
  kRelease,
  kLockForProcess,
  kProcess,
  kSetSourcePosition,
  kSetEnvironment,
};

// Which of the object's interfaces a call came through.
enum class Through { kProcessing, kParameters, kFactory };

// One call as the double received it. Only the fields of its kind are filled; the records are
// copies taken during the call. The platform records are packed; each copy is 8-byte aligned
// here so that its fields lie at their natural alignment and tests may bind references to them.
struct Call {
  CallKind kind;
  Through through;
  int object;      // 1, 2, ... in creation order; 0 when a factory call made no object
  HResult status;  // what the call returned (factory, QueryInterface, LockForProcess)
  // kAddRef, kRelease: the count on that interface, and on both together, after the call.
  std::uint32_t interfaceCount;
  std::uint32_t objectCount;
  // kFactory: copies of the init record's targets (zero when the pointer was null), and whether
  // it was the fallback factory.
  bool fallback;
  alignas(8) HrtfDistanceDecay decay;
  alignas(8) HrtfDirectivity directivity;
  // kQueryInterface
  Guid iid;
  // kLockForProcess: counts, the records and the formats they point to.
  std::uint32_t inputCount;
  std::uint32_t outputCount;
  alignas(8) XapoLockParameters inputLock;
  alignas(8) XapoLockParameters outputLock;
  alignas(8) WAVEFORMATEX inputFormat;
  alignas(8) WAVEFORMATEX outputFormat;
  // kProcess: the records as handed over (inputCount, outputCount above), and the flag.
  alignas(8) XapoBufferParameters inputBuffer;
  alignas(8) XapoBufferParameters outputBuffer;
  std::int32_t enabled;
  // kSetSourcePosition, kSetEnvironment
  alignas(8) HrtfPosition position;
  std::int32_t environment;
};

// What the next calls do. A negative status makes that operation fail.
struct Switches {
  HResult factoryStatus = kOk;
  // With a failing factory status, still hand out a counted reference (which the caller must
  // release).
  bool failingFactoryLeavesReference = false;
  // queryStatus and lockStatus: the platform factory's objects only.
  HResult queryStatus = kOk;
  HResult lockStatus = kOk;
  // The fallback factory makes objects (that always answer and lock) instead of refusing with
  // kNotImplemented, as a binding with its own processor besides the platform's does.
  bool fallbackAvailable = false;
};

// Clears the log and the violations, retires every object (ids start again at 1) and restores
// the default switches. Reserves room in the
// log so that calls made by the audio path do not allocate.
void ResetPlatform();

Switches& PlatformSwitches();

const std::vector<Call>& PlatformLog();
// The calls of one kind, in order.
std::vector<Call> CallsOf(CallKind kind);
std::size_t CountOf(CallKind kind);
void ClearPlatformLog();

// Objects created so far, and each one's counts.
int ObjectCount();
std::uint32_t ProcessingReferences(int object);
std::uint32_t ParameterReferences(int object);
bool ObjectAlive(int object);
// Sum of the references held on every object: 0 when nothing leaked.
std::uint32_t ReferencesHeld();
// The object behind an interface pointer, or 0 when it is not one of ours.
int ObjectOf(const IXAPO* processor);
int ObjectOf(const IXAPOHrtfParameters* parameters);

// Breaches of the contract seen so far (calls through dead objects, a count dropping below
// zero, Process on an unlocked object or with more frames than locked), one text each.
const std::vector<std::string>& PlatformViolations();

// The rendering of one block as the double computes it, for tests that predict output.
inline float RenderedLeft(float input) { return input; }
inline float RenderedRight(float input) { return input * -0.5f; }

}  // namespace veltrix::testing
