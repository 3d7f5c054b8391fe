// The platform HRTF processor as the plug-in sees it: the object that HrtfApo.dll creates on
// Windows, and our portable processor everywhere else. Two COM-style interfaces, IXAPO and
// IXAPOHrtfParameters, reached through counted references, plus the packed records that cross
// the boundary. These declarations are ours; they follow the platform's binary layout exactly,
// so slot indices and record offsets are fixed and checked below.
#pragma once

#include <cstddef>
#include <cstdint>

// Calling convention of the platform's COM methods and factory. On x86-64 Windows every
// function uses the Microsoft x64 convention and `__stdcall` is accepted and ignored; on 32-bit
// Windows it matters. Elsewhere the platform default is the only one.
#if defined(_WIN32)
#define VELTRIX_PLATFORM_CALL __stdcall
#else
#define VELTRIX_PLATFORM_CALL
#endif

namespace veltrix {

// 32-bit status of the platform: negative means failure.
using HResult = std::int32_t;

inline constexpr HResult kOk = 0;
inline constexpr HResult kNotImplemented = static_cast<HResult>(0x80004001u);  // E_NOTIMPL
inline constexpr HResult kNoInterface = static_cast<HResult>(0x80004002u);     // E_NOINTERFACE
inline constexpr HResult kPointer = static_cast<HResult>(0x80004003u);         // E_POINTER
inline constexpr HResult kFail = static_cast<HResult>(0x80004005u);            // E_FAIL
inline constexpr HResult kOutOfMemory = static_cast<HResult>(0x8007000Eu);     // E_OUTOFMEMORY
inline constexpr HResult kInvalidArg = static_cast<HResult>(0x80070057u);      // E_INVALIDARG

constexpr bool Failed(HResult status) { return status < 0; }

// Interface identifier, laid out as the platform stores it.
struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16);

constexpr bool operator==(const Guid& a, const Guid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.data4[i] != b.data4[i]) return false;
  }
  return true;
}

// {00000000-0000-0000-C000-000000000046}
inline constexpr Guid kIidUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {A410B984-9839-4819-A0BE-2856AE6B3ADB}
inline constexpr Guid kIidXapo = {
    0xA410B984, 0x9839, 0x4819, {0xA0, 0xBE, 0x28, 0x56, 0xAE, 0x6B, 0x3A, 0xDB}};
// {15B3CD66-E9DE-4464-B6E6-2BC3CF63D455}
inline constexpr Guid kIidXapoHrtfParameters = {
    0x15B3CD66, 0xE9DE, 0x4464, {0xB6, 0xE6, 0x2B, 0xC3, 0xCF, 0x63, 0xD4, 0x55}};

#pragma pack(push, 1)

// Wave format of one side of a lock. Owner: the EffectInstance that locks; the platform reads it
// on the thread that calls LockForProcess (create or audio thread), and may keep the address.
struct WAVEFORMATEX {
  std::uint16_t wFormatTag;
  std::uint16_t nChannels;
  std::uint32_t nSamplesPerSec;
  std::uint32_t nAvgBytesPerSec;
  std::uint16_t nBlockAlign;
  std::uint16_t wBitsPerSample;
  std::uint16_t cbSize;
};
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(offsetof(WAVEFORMATEX, wFormatTag) == 0);
static_assert(offsetof(WAVEFORMATEX, nChannels) == 2);
static_assert(offsetof(WAVEFORMATEX, nSamplesPerSec) == 4);
static_assert(offsetof(WAVEFORMATEX, nAvgBytesPerSec) == 8);
static_assert(offsetof(WAVEFORMATEX, nBlockAlign) == 12);
static_assert(offsetof(WAVEFORMATEX, wBitsPerSample) == 14);
static_assert(offsetof(WAVEFORMATEX, cbSize) == 16);

// Distance decay of a new processor; gains in dB, distances in metres. Owner: the build that
// fills it (stack); the factory reads it during its call only.
struct HrtfDistanceDecay {
  std::uint32_t type;  // 0: natural, 20·log10(unityGainDistance / distance)
  float maxGainDb;
  float minGainDb;
  float unityGainDistanceMetres;
  float cutoffDistanceMetres;
};
static_assert(sizeof(HrtfDistanceDecay) == 20);
static_assert(offsetof(HrtfDistanceDecay, type) == 0);
static_assert(offsetof(HrtfDistanceDecay, maxGainDb) == 4);
static_assert(offsetof(HrtfDistanceDecay, minGainDb) == 8);
static_assert(offsetof(HrtfDistanceDecay, unityGainDistanceMetres) == 12);
static_assert(offsetof(HrtfDistanceDecay, cutoffDistanceMetres) == 16);

// Directivity of the source. Owner: the build (stack); read by the factory during its call.
struct HrtfDirectivity {
  std::uint32_t type;  // 0: omnidirectional
  float scaling;
};
static_assert(sizeof(HrtfDirectivity) == 8);
static_assert(offsetof(HrtfDirectivity, type) == 0);
static_assert(offsetof(HrtfDirectivity, scaling) == 4);

// Init record of the factory. Owner: the build (stack); read by the factory during its call.
struct HrtfApoInit {
  HrtfDistanceDecay* distanceDecay;
  HrtfDirectivity* directivity;
};
static_assert(sizeof(HrtfApoInit) == 16);
static_assert(offsetof(HrtfApoInit, distanceDecay) == 0);
static_assert(offsetof(HrtfApoInit, directivity) == 8);

// One side of LockForProcess. Owner: the EffectInstance; read by the platform during the lock.
struct XapoLockParameters {
  const WAVEFORMATEX* format;
  std::uint32_t maxFrameCount;
};
static_assert(sizeof(XapoLockParameters) == 12);
static_assert(offsetof(XapoLockParameters, format) == 0);
static_assert(offsetof(XapoLockParameters, maxFrameCount) == 8);

// One side of Process. Owner: ProcessCallback (stack, audio thread); read during Process.
struct XapoBufferParameters {
  void* buffer;  // interleaved 32-bit floats
  std::uint32_t flags;
  std::uint32_t validFrameCount;
};
static_assert(sizeof(XapoBufferParameters) == 16);
static_assert(offsetof(XapoBufferParameters, buffer) == 0);
static_assert(offsetof(XapoBufferParameters, flags) == 8);
static_assert(offsetof(XapoBufferParameters, validFrameCount) == 12);

// Source position in metres relative to the listener, in the platform's right-handed frame:
// +x right, +y up, +z behind (so -z is in front). Owner: caller (stack, audio thread).
struct HrtfPosition {
  float x;
  float y;
  float z;
};
static_assert(sizeof(HrtfPosition) == 12);
static_assert(offsetof(HrtfPosition, x) == 0);
static_assert(offsetof(HrtfPosition, y) == 4);
static_assert(offsetof(HrtfPosition, z) == 8);

#pragma pack(pop)

inline constexpr std::uint32_t kBufferSilent = 0;  // buffer flags
inline constexpr std::uint32_t kBufferValid = 1;

// Environment of the HRTF processor's room model.
enum HrtfEnvironment : std::int32_t {
  kEnvironmentSmall = 0,
  kEnvironmentMedium = 1,  // a new processor's environment
  kEnvironmentLarge = 2,
  kEnvironmentOutdoors = 3,
};

struct IXAPO;
struct IXAPOHrtfParameters;

// A slot the plug-in never calls; it is declared only so that later slot indices hold.
using UnusedSlot = void*;

// Processing interface. Every slot is called with the object's own IXAPO pointer as `self`.
// The plug-in calls slots 0-2 on any thread it runs callbacks on, 8 from create or the audio
// thread (rebuild), and 10 from the audio thread only.
struct IXAPOVtbl {
  // Slot 0. Writes a new counted reference on the interface `iid` names to *object and returns
  // a non-negative status, or writes null and returns a negative one (E_NOINTERFACE).
  HResult(VELTRIX_PLATFORM_CALL* QueryInterface)(IXAPO* self, const Guid* iid, void** object);
  // Slot 1. Adds a counted reference; returns the new count, which callers do not examine.
  std::uint32_t(VELTRIX_PLATFORM_CALL* AddRef)(IXAPO* self);
  // Slot 2. Drops a counted reference; the object dies with its last reference on either
  // interface. The result is not examined.
  std::uint32_t(VELTRIX_PLATFORM_CALL* Release)(IXAPO* self);
  UnusedSlot GetRegistrationProperties;  // slot 3
  UnusedSlot IsInputFormatSupported;     // slot 4
  UnusedSlot IsOutputFormatSupported;    // slot 5
  UnusedSlot Initialize;                 // slot 6
  UnusedSlot Reset;                      // slot 7
  // Slot 8. Fixes the formats and the maximum frame count of every later Process call. The
  // records are read during the call; a negative status leaves the object unlocked.
  HResult(VELTRIX_PLATFORM_CALL* LockForProcess)(IXAPO* self, std::uint32_t inputCount,
                                                 const XapoLockParameters* input,
                                                 std::uint32_t outputCount,
                                                 const XapoLockParameters* output);
  UnusedSlot UnlockForProcess;  // slot 9
  // Slot 10. Renders one block: input->validFrameCount mono frames in, as many interleaved
  // stereo frames out, written to output->buffer whatever `enabled` says. `enabled` is 0 when
  // the source is beyond its cutoff distance. Real-time: no allocation, lock or system call.
  void(VELTRIX_PLATFORM_CALL* Process)(IXAPO* self, std::uint32_t inputCount,
                                       const XapoBufferParameters* input, std::uint32_t outputCount,
                                       XapoBufferParameters* output, std::int32_t enabled);
  UnusedSlot CalcInputFrames;   // slot 11
  UnusedSlot CalcOutputFrames;  // slot 12
};
static_assert(offsetof(IXAPOVtbl, QueryInterface) == 0 * sizeof(void*));
static_assert(offsetof(IXAPOVtbl, AddRef) == 1 * sizeof(void*));
static_assert(offsetof(IXAPOVtbl, Release) == 2 * sizeof(void*));
static_assert(offsetof(IXAPOVtbl, LockForProcess) == 8 * sizeof(void*));
static_assert(offsetof(IXAPOVtbl, Process) == 10 * sizeof(void*));
static_assert(sizeof(IXAPOVtbl) == 13 * sizeof(void*));

struct IXAPO {
  const IXAPOVtbl* vtbl;
};

// HRTF parameter interface of the same object. Called from create and the audio thread.
struct IXAPOHrtfParametersVtbl {
  // Slots 0-2: as in IXAPOVtbl, with this interface's pointer as `self`.
  HResult(VELTRIX_PLATFORM_CALL* QueryInterface)(IXAPOHrtfParameters* self, const Guid* iid,
                                                 void** object);
  std::uint32_t(VELTRIX_PLATFORM_CALL* AddRef)(IXAPOHrtfParameters* self);
  std::uint32_t(VELTRIX_PLATFORM_CALL* Release)(IXAPOHrtfParameters* self);
  // Slot 3. Later blocks render from this position; the record is read during the call.
  HResult(VELTRIX_PLATFORM_CALL* SetSourcePosition)(IXAPOHrtfParameters* self,
                                                    const HrtfPosition* position);
  UnusedSlot SetSourceOrientation;  // slot 4
  UnusedSlot SetSourceGain;         // slot 5
  // Slot 6. Later blocks render in this room; 0 to 3, see HrtfEnvironment.
  HResult(VELTRIX_PLATFORM_CALL* SetEnvironment)(IXAPOHrtfParameters* self,
                                                 std::int32_t environment);
};
static_assert(offsetof(IXAPOHrtfParametersVtbl, QueryInterface) == 0 * sizeof(void*));
static_assert(offsetof(IXAPOHrtfParametersVtbl, AddRef) == 1 * sizeof(void*));
static_assert(offsetof(IXAPOHrtfParametersVtbl, Release) == 2 * sizeof(void*));
static_assert(offsetof(IXAPOHrtfParametersVtbl, SetSourcePosition) == 3 * sizeof(void*));
static_assert(offsetof(IXAPOHrtfParametersVtbl, SetEnvironment) == 6 * sizeof(void*));
static_assert(sizeof(IXAPOHrtfParametersVtbl) == 7 * sizeof(void*));

struct IXAPOHrtfParameters {
  const IXAPOHrtfParametersVtbl* vtbl;
};

// The factory (ordinal 1 of HrtfApo.dll). Reads *init during the call only. A non-negative
// status leaves one counted reference in *processor; a failing factory may still leave one
// there, which the caller releases.
using HrtfFactory = HResult(VELTRIX_PLATFORM_CALL*)(const HrtfApoInit* init, IXAPO** processor);

}  // namespace veltrix
