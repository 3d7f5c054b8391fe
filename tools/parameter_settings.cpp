/*
 * Turns name and value pairs from the command line into index and value pairs, looking each name
 * up in the loaded library. An unknown name stops the run, while an out-of-range value only adds a
 * warning.
 */
#include "tools/parameter_settings.h"

#include <cstdio>

#include "tools/tool_error.h"

namespace veltrix::render {

std::vector<ParameterValue> ResolveParameters(
    const PluginLibrary& library, const std::vector<std::pair<std::string, float>>& given,
    std::vector<std::string>* warnings) {
  const AudioEffectDefinition& d = library.definition();
  std::vector<ParameterValue> resolved;
  for (const auto& [name, value] : given) {
    const int index = library.FindParameter(name);
    if (index < 0) {
      std::string valid;
      for (int i = 0; i < d.parameterCount; ++i) {
        valid += (i == 0 ? "" : ", ") + ParameterName(d.parameterTable[i]);
      }
      throw UsageError("unknown parameter '" + name + "'; the effect has: " + valid);
    }
    const ParameterDefinition& row = d.parameterTable[index];
    // Both limits count as inside: with a range of 0 to 1, 1 passes silently and 1.5 warns.
    if (value < row.minimum || value > row.maximum) {
      char text[256];
      std::snprintf(text, sizeof text, "%s=%g is outside its range %g to %g; passed on as given",
                    ParameterName(row).c_str(), static_cast<double>(value),
                    static_cast<double>(row.minimum), static_cast<double>(row.maximum));
      warnings->push_back(text);
    }
    // Repeated names are not merged; each adds its own entry, in the order given.
    resolved.emplace_back(index, value);
  }
  return resolved;
}

}  // namespace veltrix::render
