// Reading a source path from a CSV file of keyframes.
#pragma once

#include <string>
#include <vector>

#include "tools/trajectory.h"

namespace veltrix::render {

// Reads lines of `time_s,x,y,z` (seconds, metres in the host frame). Blank lines, lines that
// start with '#', and one header line before the first keyframe are skipped. Times must be
// finite and strictly increasing, and there must be at least one keyframe. Throws ToolError
// naming the file and line otherwise.
std::vector<Keyframe> LoadPathFile(const std::string& path);

}  // namespace veltrix::render
