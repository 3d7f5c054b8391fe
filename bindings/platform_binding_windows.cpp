// Binding for Windows: the operating system's HRTF processor from HrtfApo.dll, and our portable
// processor where that DLL or its factory is missing (server editions, compatibility layers) or
// where its processor refuses a build.
//
// A set that the game or the player chose (VELTRIX_HRTF, or a table beside the DLL) is rendered
// by our processor whatever the platform has: the platform's processor cannot take a set.
//
// The DLL is loaded at run time, not imported: a static import would make the whole plug-in
// fail to load where the DLL is missing, and the default search order would take a planted
// HrtfApo.dll from the game's folder. Only system32 is searched.
#include <windows.h>

#include "binaural/hrtf_set.h"
#include "binaural/portable_factory.h"
#include "core/processor_factory.h"

namespace veltrix {
namespace {

// Ordinal 1 of system32's HrtfApo.dll, or null when the DLL or the ordinal is missing. A found
// module stays loaded for the life of the process, so the factory and every processor it made
// stay valid; a module without the ordinal is unloaded again.
HrtfFactory LoadPlatformFactory() noexcept {
  HMODULE module = LoadLibraryExW(L"HrtfApo.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  FARPROC entry = GetProcAddress(module, MAKEINTRESOURCEA(1));
  if (entry == nullptr) {
    FreeLibrary(module);
    return nullptr;
  }
  // Through void(*)(), the one function type that converts to any other without a warning.
  return reinterpret_cast<HrtfFactory>(reinterpret_cast<void (*)()>(entry));
}

// Resolved once, by the first build (an instance's create, on the host's control thread);
// later calls, the audio thread's rebuilds included, only read the published result.
HrtfFactory PlatformFactory() noexcept {
  static const HrtfFactory factory = LoadPlatformFactory();
  return factory;
}

}  // namespace

HResult CreateHrtfProcessor(const HrtfApoInit* init, IXAPO** processor) noexcept {
  if (binaural::ActiveHrtfSetIsChosen())
    return binaural::CreatePortableHrtfProcessor(init, processor);
  if (const HrtfFactory factory = PlatformFactory(); factory != nullptr) {
    return factory(init, processor);
  }
  return binaural::CreatePortableHrtfProcessor(init, processor);
}

// The platform's processor may refuse a build (some accept only some rates): ours instead, unless
// ours was the first choice already.
HResult CreateFallbackHrtfProcessor(const HrtfApoInit* init, IXAPO** processor) noexcept {
  if (PlatformFactory() == nullptr) return kNotImplemented;
  return binaural::CreatePortableHrtfProcessor(init, processor);
}

}  // namespace veltrix
