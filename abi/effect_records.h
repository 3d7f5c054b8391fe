// The effect definition that the host reads where it lies: one AudioEffectDefinition record
// with its table of ParameterDefinition rows, and the parameter indices.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abi/host_records.h"

namespace veltrix {

// One parameter as the host sees it. Owner: whoever built the table (the library-wide definition
// frees its rows when the library is unloaded; a throwaway table belongs to its caller). Read by
// the host on any thread.
struct ParameterDefinition {
  char name[16];      // at most 15 characters; bytes after the terminator are never written
  char auxText[16];   // always empty: only byte 0 is written
  char* description;  // the row's own heap copy
  float minimum;
  float maximum;
  float defaultValue;
  float hostFactor1;     // read only by the host; 1.0
  float hostFactor2;     // read only by the host; 1.0
  std::uint32_t unused;  // never written
};
static_assert(offsetof(ParameterDefinition, name) == 0);
static_assert(offsetof(ParameterDefinition, auxText) == 16);
static_assert(offsetof(ParameterDefinition, description) == 32);
static_assert(offsetof(ParameterDefinition, minimum) == 40);
static_assert(offsetof(ParameterDefinition, maximum) == 44);
static_assert(offsetof(ParameterDefinition, defaultValue) == 48);
static_assert(offsetof(ParameterDefinition, hostFactor1) == 52);
static_assert(offsetof(ParameterDefinition, hostFactor2) == 56);
static_assert(sizeof(ParameterDefinition) == 64);

inline constexpr std::uint64_t kEffectFlagSpatializer = 2;  // host supplies positions

// The effect as the host sees it. Owner: the library, from the entry call that builds it until the
// library is unloaded; read by the host on any thread in between.
struct AudioEffectDefinition {
  std::uint32_t recordSize;           // 136
  std::uint32_t parameterRecordSize;  // 64
  std::uint32_t interfaceVersion;     // 0x00010300
  std::uint32_t effectVersion;        // 0x00010000
  std::uint32_t auxWord;              // 0
  std::int32_t parameterCount;
  std::uint64_t flags;
  char name[32];
  CreateCallbackFn onCreate;
  ReleaseCallbackFn onRelease;
  void* spareSlotA;  // null
  ProcessCallbackFn onProcess;
  void* spareSlotB;  // null
  ParameterDefinition* parameterTable;
  SetFloatParameterCallbackFn onSetFloatParameter;
  GetFloatParameterCallbackFn onGetFloatParameter;
  ReservedQueryCallbackFn onReservedQuery;
};
static_assert(offsetof(AudioEffectDefinition, recordSize) == 0);
static_assert(offsetof(AudioEffectDefinition, parameterRecordSize) == 4);
static_assert(offsetof(AudioEffectDefinition, interfaceVersion) == 8);
static_assert(offsetof(AudioEffectDefinition, effectVersion) == 12);
static_assert(offsetof(AudioEffectDefinition, auxWord) == 16);
static_assert(offsetof(AudioEffectDefinition, parameterCount) == 20);
static_assert(offsetof(AudioEffectDefinition, flags) == 24);
static_assert(offsetof(AudioEffectDefinition, name) == 32);
static_assert(offsetof(AudioEffectDefinition, onCreate) == 64);
static_assert(offsetof(AudioEffectDefinition, onRelease) == 72);
static_assert(offsetof(AudioEffectDefinition, spareSlotA) == 80);
static_assert(offsetof(AudioEffectDefinition, onProcess) == 88);
static_assert(offsetof(AudioEffectDefinition, spareSlotB) == 96);
static_assert(offsetof(AudioEffectDefinition, parameterTable) == 104);
static_assert(offsetof(AudioEffectDefinition, onSetFloatParameter) == 112);
static_assert(offsetof(AudioEffectDefinition, onGetFloatParameter) == 120);
static_assert(offsetof(AudioEffectDefinition, onReservedQuery) == 128);
static_assert(sizeof(AudioEffectDefinition) == 136);

inline constexpr char kEffectName[] = "Veltrix Spatializer";
inline constexpr std::uint32_t kInterfaceVersion = 0x00010300;
inline constexpr std::uint32_t kEffectVersion = 0x00010000;
inline constexpr int kParameterRows = 5;

// Parameter indices, the order of the table and of EffectInstance::params.
enum ParameterIndex : std::int32_t {
  kCutoffDist = 0,
  kEnvironment = 1,
  kMinGain = 2,
  kMaxGain = 3,
  kUnityGainDist = 4,
};

}  // namespace veltrix
