// Reading a source path from a CSV file of keyframes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/trajectory.h"

namespace veltrix::render {

inline constexpr std::size_t kMaxPathLineBytes = 4096;
inline constexpr std::size_t kMaxPathFileBytes = std::size_t{64} << 20;

// Reads lines of `time_s,x,y,z` (seconds, metres in the host frame). A UTF-8 byte-order mark,
// blank lines and lines that start with '#' are skipped; the first other line is a header, and
// skipped, only when one of its fields is not a number at all. Times must be finite and
// strictly increasing, and there must be at least one keyframe. A line longer than
// kMaxPathLineBytes or a file longer than kMaxPathFileBytes is refused. Throws ToolError
// naming the file and line.
std::vector<Keyframe> LoadPathFile(const std::string& path);

}  // namespace veltrix::render
