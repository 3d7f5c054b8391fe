/*
 * Reads an HRTF table whole, validates it, and puts its path into the process environment for the
 * plug-in. Each failure on the way throws before the environment is touched.
 */
#include "tools/hrtf_choice.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "abi/hrtf_table_format.h"
#include "tools/tool_error.h"

namespace veltrix::render {

void ChooseHrtfSet(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    throw ToolError("cannot open --hrtf " + path + ": " + std::strerror(errno));
  }
  // One byte more than the largest table: enough to tell an oversized file.
  namespace format = hrtf_table;
  std::vector<unsigned char> bytes(
      format::LayoutFor(format::kMaxDirectionCount, format::kMaxTapCount).fileBytes + 1);
  // A short count is normal here, as the buffer is larger than a table can be; ferror tells a
  // failed read from the end of the file.
  const std::size_t size = std::fread(bytes.data(), 1, bytes.size(), file);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) throw ToolError("cannot read --hrtf " + path);
  // The validator returns null for a good table and otherwise the reason.
  if (const char* why = format::ValidateHrtfTable(bytes.data(), size)) {
    throw ToolError("--hrtf " + path + " is not a usable HRTF table: " + why);
  }
  if (setenv("VELTRIX_HRTF", path.c_str(), 1) != 0) {
    throw ToolError("cannot pass --hrtf " + path + " to the plug-in");
  }
}

}  // namespace veltrix::render
