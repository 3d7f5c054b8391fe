/*
 * Reads a text file of timed positions into a list of keyframes, one line at a time. A reader
 * lambda enforces the size limits and advances the line number that error messages use; the main
 * loop drops lines without data, parses the rest and checks that time moves forward. A line that
 * fails to parse is forgiven only if it is the first one with content and looks like a header.
 */
#include "tools/path_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

#include "tools/number_parsing.h"
#include "tools/tool_error.h"

namespace veltrix::render {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Whether `field` reads as a number of any kind, "nan" and "inf" included: a field like that
// is a data value gone wrong, not a column name.
bool LooksNumeric(std::string_view field) {
  const std::size_t first = field.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return false;
  const std::size_t last = field.find_last_not_of(" \t\r");
  const std::string text(field.substr(first, last - first + 1));
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  // The whole trimmed field must be consumed, so "1.5" is numeric but "1.5m" is not.
  return end == text.c_str() + text.size();
}

// One non-numeric field is enough, and an empty field counts as one: "time_s,x,y,z" is a header,
// "0,1,nan,2" is not.
bool IsHeader(std::string_view line) {
  while (true) {
    const std::size_t comma = line.find(',');
    if (!LooksNumeric(line.substr(0, comma))) return true;
    if (comma == std::string_view::npos) return false;
    line.remove_prefix(comma + 1);
  }
}

}  // namespace

std::vector<Keyframe> LoadPathFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw ToolError("cannot open path file '" + path + "': " + std::strerror(errno));
  }
  std::vector<Keyframe> keyframes;
  bool firstLineSeen = false;
  std::size_t totalBytes = 0;
  int lineNumber = 0;
  std::string line;
  const auto where = [&] { return path + ":" + std::to_string(lineNumber) + ": "; };
  // One line at a time, never more than kMaxPathLineBytes of it, so that a file without
  // newlines is refused at once instead of being read whole.
  const auto nextLine = [&]() -> bool {
    line.clear();
    ++lineNumber;
    char c = 0;
    bool any = false;
    while (file.get(c)) {
      any = true;
      if (++totalBytes > kMaxPathFileBytes) {
        throw ToolError(where() + "the file is longer than " +
                        std::to_string(kMaxPathFileBytes >> 20) + " MiB");
      }
      if (c == '\n') return true;
      // Tested before the append, so a line of exactly kMaxPathLineBytes is accepted; its newline
      // is not counted.
      if (line.size() == kMaxPathLineBytes) {
        throw ToolError(where() + "the line is longer than " + std::to_string(kMaxPathLineBytes) +
                        " bytes");
      }
      line.push_back(c);
    }
    // True for a last line without a newline, false once nothing is left to read.
    return any;
  };
  while (nextLine()) {
    if (lineNumber == 1 && line.starts_with(kByteOrderMark)) line.erase(0, kByteOrderMark.size());
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    const bool firstLine = !firstLineSeen;
    // Set before parsing, so a second header line is an error.
    firstLineSeen = true;
    const std::optional<std::vector<double>> values = ParseNumberList(line, 4, 4);
    if (!values) {
      if (firstLine && IsHeader(line)) continue;
      throw ToolError(where() + "expected time_s,x,y,z as four finite numbers, got '" + line + "'");
    }
    const Keyframe key{(*values)[0], {(*values)[1], (*values)[2], (*values)[3]}};
    if (!keyframes.empty() && key.timeSeconds <= keyframes.back().timeSeconds) {
      throw ToolError(where() + "times must increase from one keyframe to the next");
    }
    keyframes.push_back(key);
  }
  // The loop also ends on a read failure, which must not pass for the end of the file.
  if (file.bad()) throw ToolError("cannot read path file '" + path + "'");
  if (keyframes.empty()) throw ToolError("path file '" + path + "' holds no keyframes");
  return keyframes;
}

}  // namespace veltrix::render
