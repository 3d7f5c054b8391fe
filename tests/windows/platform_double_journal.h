// The journal of the recording HrtfApo.dll double: every call the plug-in makes on the double's
// factory and objects, as the double saw it through the loader and the calling convention. The
// double writes it; the test host reads it through the double's one named export.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veltrix::wine_test {

enum class DoubleCall : std::uint32_t {
  kFactory = 1,
  kQueryInterface,
  kAddRef,
  kRelease,
  kLockForProcess,
  kProcess,
  kSetSourcePosition,
  kSetEnvironment,
  kDestroyed,
  kUnexpectedSlot,  // a slot the plug-in has no business calling; words[0] is its index
};

// The interface whose pointer arrived as `this`.
enum class DoubleInterface : std::uint32_t { kNone = 0, kXapo = 1, kHrtfParameters = 2 };

// Interfaces a QueryInterface asked for (words[0]).
enum class DoubleIid : std::uint32_t { kOther = 0, kUnknown = 1, kXapo = 2, kHrtfParameters = 3 };

// One call. Owner: the double (a fixed array, never freed); written on the calling thread, read
// by the test host after the calls it checks have returned.
//   kFactory:           values = max gain dB, min gain dB, 0 dB distance m, cutoff m, directivity
//                       scaling; words = decay type, directivity type, 1 if *processor was empty
//   kQueryInterface:    words = DoubleIid, 1 if the reference was written
//   kAddRef, kRelease:  refCount = the object's count afterwards
//   kLockForProcess:    words = input count, output count, input channels, output channels,
//                       input rate, output rate, input max frames, output max frames
//   kProcess:           words = input count, output count, input valid frames, input flags,
//                       enabled (all 32 bits), 1 if the output buffer was non-null;
//                       values = first and last input sample of the block
//   kSetSourcePosition: values = x, y, z
//   kSetEnvironment:    words[0] = the environment
struct DoubleEvent {
  DoubleCall call;
  DoubleInterface via;
  std::uint32_t object;  // serial number of the object, from 1; 0 for the factory
  std::int32_t refCount;
  std::uint32_t words[8];
  float values[5];
};
static_assert(sizeof(DoubleEvent) == 68);
static_assert(offsetof(DoubleEvent, words) == 16);
static_assert(offsetof(DoubleEvent, values) == 48);

// The one rate at which the double's LockForProcess refuses, as a platform processor that
// accepts only some rates does.
inline constexpr std::uint32_t kDoubleRefusedRateHz = 22050;

// What the double renders for mono input sample s: left s, right -s / 2, so that the test host
// can tell the channels apart and see the rendering arrive one block later.
constexpr float DoubleLeft(float s) { return s; }
constexpr float DoubleRight(float s) { return -0.5f * s; }

// Named export of the double (never ordinal 1): the journal so far and its length.
using DoubleJournalFn = std::uint32_t (*)(const DoubleEvent** events);
inline constexpr char kDoubleJournalExport[] = "RecordingHrtfApoJournal";

}  // namespace veltrix::wine_test
