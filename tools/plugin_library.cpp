/*
 * Loads a plug-in library, checks the effect definition it offers and looks up parameters in it by
 * name. The constructor opens the library, calls its entry point and validates the first
 * definition before the object can be used, so FindParameter can walk the table without further
 * checks. definition_ points into the library's own data and is not owned here. DefaultPluginPath
 * works separately, deriving a library path from the location of the running executable.
 */
#include "tools/plugin_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <strings.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "abi/entry_point.h"
#include "tools/tool_error.h"

namespace veltrix::render {
namespace {

using EntryFn = decltype(&VantorGetAudioEffectDefinitions);

// Parameter counts above this are taken for a damaged record rather than believed.
constexpr int kMaxParameters = 256;

}  // namespace

// The length is bounded by the array, so a name that fills it without a terminating zero is still
// read correctly.
std::string ParameterName(const ParameterDefinition& row) {
  return std::string(row.name, strnlen(row.name, sizeof row.name));
}

PluginLibrary::PluginLibrary(const std::string& path) : path_(path) {
  // dlopen searches the library path for a name without a slash; a user's path is only opened.
  const std::string openPath = path.find('/') == std::string::npos ? "./" + path : path;
  if (access(openPath.c_str(), R_OK) != 0) {
    throw ToolError("cannot open plug-in library '" + path + "': " + std::strerror(errno));
  }
  // Kept mapped to the end of the process, as an engine keeps its plug-ins: the definition and
  // everything it points at stay valid for as long as the tool runs.
  handle_ = dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle_ == nullptr) {
    const char* reason = dlerror();
    throw ToolError("cannot load plug-in library '" + path +
                    "': " + (reason != nullptr ? reason : "unknown reason"));
  }
  // The destructor does not run when a constructor throws, so the handle is released in the catch
  // block.
  try {
    dlerror();
    void* symbol = dlsym(handle_, kEntryName);
    if (symbol == nullptr) {
      throw ToolError("'" + path + "' is not a Vantor audio-effect library: it has no " +
                      kEntryName + " entry");
    }
    const auto entry = reinterpret_cast<EntryFn>(symbol);
    AudioEffectDefinition** table = nullptr;
    const std::int32_t count = entry(&table);
    if (count <= 0 || table == nullptr || table[0] == nullptr) {
      throw ToolError("'" + path + "' offers no effect (" + kEntryName + " returned " +
                      std::to_string(count) + ")");
    }
    definitionCount_ = count;
    // Only the first definition is used, however many the entry reports.
    definition_ = table[0];
    const AudioEffectDefinition& d = *definition_;
    const std::string what = "'" + path + "': malformed effect definition: ";
    // Sizes are compared before the other fields are used: a record of another size may place them
    // at different offsets.
    if (d.recordSize != sizeof(AudioEffectDefinition)) {
      throw ToolError(what + "record size " + std::to_string(d.recordSize) + ", expected " +
                      std::to_string(sizeof(AudioEffectDefinition)));
    }
    // Indexing parameterTable steps by this size, so a mismatch would misread every row after the
    // first.
    if (d.parameterRecordSize != sizeof(ParameterDefinition)) {
      throw ToolError(what + "parameter record size " + std::to_string(d.parameterRecordSize) +
                      ", expected " + std::to_string(sizeof(ParameterDefinition)));
    }
    // An effect without parameters may leave the table null; a positive count may not.
    if (d.parameterCount < 0 || d.parameterCount > kMaxParameters ||
        (d.parameterCount > 0 && d.parameterTable == nullptr)) {
      throw ToolError(what + "parameter table of " + std::to_string(d.parameterCount) +
                      " rows is unusable");
    }
    if (d.onCreate == nullptr || d.onRelease == nullptr || d.onProcess == nullptr ||
        d.onSetFloatParameter == nullptr) {
      throw ToolError(what + "a create, release, process or set-parameter slot is empty");
    }
  } catch (...) {
    dlclose(handle_);
    throw;
  }
}

// Because of RTLD_NODELETE this drops the handle but leaves the library mapped.
PluginLibrary::~PluginLibrary() { dlclose(handle_); }

// Ignores case and returns the first match, or -1 when no row has the name.
int PluginLibrary::FindParameter(const std::string& name) const {
  for (int i = 0; i < definition_->parameterCount; ++i) {
    if (strcasecmp(ParameterName(definition_->parameterTable[i]).c_str(), name.c_str()) == 0) {
      return i;
    }
  }
  return -1;
}

std::string DefaultPluginPath() {
#if defined(__APPLE__)
  constexpr char kLibraryName[] = "libveltrix_spatializer.dylib";
  char executable[PATH_MAX];
  std::uint32_t size = sizeof executable;
  // Without the executable's path the bare file name is returned, which the constructor then opens
  // from the current directory.
  if (_NSGetExecutablePath(executable, &size) != 0) return kLibraryName;
  std::string directory(executable);
#else
  constexpr char kLibraryName[] = "libveltrix_spatializer.so";
  char executable[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
  if (length <= 0) return kLibraryName;
  // readlink writes no terminating zero, so the length is passed explicitly.
  std::string directory(executable, static_cast<std::size_t>(length));
#endif
  // Cuts after the last slash: "/opt/bin/veltrix-render" leaves "/opt/bin/".
  directory.resize(directory.rfind('/') + 1);
  const std::string beside = directory + kLibraryName;
  const std::string installed = directory + VELTRIX_PLUGIN_FROM_BINDIR + "/" + kLibraryName;
  // The installed location is chosen only if it exists and the one beside the executable does not;
  // with neither present, a later error names the path beside it.
  if (access(beside.c_str(), F_OK) != 0 && access(installed.c_str(), F_OK) == 0) return installed;
  return beside;
}

}  // namespace veltrix::render
