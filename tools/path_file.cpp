#include "tools/path_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "tools/number_parsing.h"
#include "tools/tool_error.h"

namespace veltrix::render {

std::vector<Keyframe> LoadPathFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) {
    throw ToolError("cannot open path file '" + path + "': " + std::strerror(errno));
  }
  std::vector<Keyframe> keyframes;
  std::string line;
  int lineNumber = 0;
  bool headerSeen = false;
  while (std::getline(file, line)) {
    ++lineNumber;
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    const std::optional<std::vector<double>> values = ParseNumberList(line, 4, 4);
    const std::string where = path + ":" + std::to_string(lineNumber) + ": ";
    if (!values) {
      if (keyframes.empty() && !headerSeen) {
        headerSeen = true;
        continue;
      }
      throw ToolError(where + "expected time_s,x,y,z as four numbers, got '" + line + "'");
    }
    const Keyframe key{(*values)[0], {(*values)[1], (*values)[2], (*values)[3]}};
    if (!keyframes.empty() && key.timeSeconds <= keyframes.back().timeSeconds) {
      throw ToolError(where + "times must increase from one keyframe to the next");
    }
    keyframes.push_back(key);
  }
  if (file.bad()) throw ToolError("cannot read path file '" + path + "'");
  if (keyframes.empty()) throw ToolError("path file '" + path + "' holds no keyframes");
  return keyframes;
}

}  // namespace veltrix::render
