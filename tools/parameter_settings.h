// Turning --param NAME=VALUE into parameter indices of the loaded definition.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/hosted_effect.h"
#include "tools/plugin_library.h"

namespace veltrix::render {

// Each name must name a parameter of the definition (case does not matter); an unknown one is
// a UsageError that lists the valid names. A value outside the parameter's range is kept, since
// the plug-in stores values as given, and a warning for it is added to `warnings`.
std::vector<ParameterValue> ResolveParameters(
    const PluginLibrary& library, const std::vector<std::pair<std::string, float>>& given,
    std::vector<std::string>* warnings);

}  // namespace veltrix::render
