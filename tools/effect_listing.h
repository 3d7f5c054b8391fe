// What --list prints: the effect as a host sees it.
#pragma once

#include <string>

#include "tools/plugin_library.h"

namespace veltrix::render {

// Name, versions, flags and every parameter with range, default and description.
std::string DescribeEffect(const PluginLibrary& library);

}  // namespace veltrix::render
