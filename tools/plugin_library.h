// Loading the plug-in library at run time and finding its effect, as the engine does: dlopen,
// the one exported entry, then nothing but the definition it hands out.
#pragma once

#include <string>

#include "abi/effect_records.h"

namespace veltrix::render {

inline constexpr char kEntryName[] = "VantorGetAudioEffectDefinitions";

// The library, kept loaded for the object's life, and its first effect definition.
class PluginLibrary {
 public:
  // Opens `path` (only ever as a path: a bare file name is taken relative to the current
  // directory, never searched for), calls the entry and checks the definition's record sizes,
  // name, parameter table and callback slots. Throws ToolError with a one-line reason.
  explicit PluginLibrary(const std::string& path);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  const std::string& path() const { return path_; }
  // The first definition the entry returned; owned by the library and valid while it is loaded.
  const AudioEffectDefinition& definition() const { return *definition_; }
  int definitionCount() const { return definitionCount_; }
  // Index of the parameter called `name` (compared without regard to case), or -1.
  int FindParameter(const std::string& name) const;

 private:
  std::string path_;
  void* handle_ = nullptr;
  const AudioEffectDefinition* definition_ = nullptr;
  int definitionCount_ = 0;
};

// The default library: libveltrix_spatializer.so (.dylib on macOS) in the directory of the
// running executable.
std::string DefaultPluginPath();

// The parameter's name as a string, however its 16-byte field is filled.
std::string ParameterName(const ParameterDefinition& row);

}  // namespace veltrix::render
