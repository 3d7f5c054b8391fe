#include "tools/same_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "tools/audio_reader.h"
#include "tools/tool_error.h"

namespace veltrix::render {
namespace {

struct Named {
  const char* role;
  std::string path;
  bool input;
};

std::optional<struct stat> Identity(const Named& named) {
  struct stat status {};
  const bool found = named.path == kStandardStreamName
                         ? fstat(named.input ? STDIN_FILENO : STDOUT_FILENO, &status) == 0
                         : stat(named.path.c_str(), &status) == 0;
  if (!found) return std::nullopt;
  return status;
}

bool SamePath(const Named& a, const Named& b) {
  if (a.path != b.path) return false;
  // "-" is two different streams for IN and for an output.
  return a.path != kStandardStreamName || a.input == b.input;
}

}  // namespace

void CheckDistinctFiles(const std::string& inputPath, const std::string& outputPath,
                        const std::string& plotPath) {
  const Named names[] = {
      {"IN", inputPath, true}, {"OUT", outputPath, false}, {"--plot", plotPath, false}};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    for (std::size_t j = i + 1; j < std::size(names); ++j) {
      const Named& a = names[i];
      const Named& b = names[j];
      if (a.path.empty() || b.path.empty()) continue;
      bool same = SamePath(a, b);
      if (!same) {
        const std::optional<struct stat> first = Identity(a);
        const std::optional<struct stat> second = Identity(b);
        same = first && second && first->st_dev == second->st_dev &&
               first->st_ino == second->st_ino && !S_ISCHR(first->st_mode);
      }
      if (same) {
        throw UsageError(std::string(a.role) + " and " + b.role + " are the same file ('" + a.path +
                         "'" + (a.path == b.path ? "" : " and '" + b.path + "'") +
                         "); nothing was written");
      }
    }
  }
}

}  // namespace veltrix::render
