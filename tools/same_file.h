// IN, OUT and the plot must be three different files: writing one over another would destroy
// the input or the rendering.
#pragma once

#include <string>

namespace veltrix::render {

// Refuses, with a UsageError, any two of the names that are the same path or name the same
// file (the same device and inode, links followed; "-" is standard input for IN and standard
// output for the others). An empty name is not given. Two streams on one character device
// (a terminal, /dev/null) are not the same data and pass.
void CheckDistinctFiles(const std::string& inputPath, const std::string& outputPath,
                        const std::string& plotPath);

}  // namespace veltrix::render
