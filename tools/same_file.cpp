/*
 * Compares the three names pairwise and throws at the first pair that meets. Resolved paths come
 * first and catch outputs that do not exist yet; device and inode then catch what paths cannot
 * show, such as hard links.
 */
#include "tools/same_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "tools/audio_reader.h"
#include "tools/output_target.h"
#include "tools/tool_error.h"

namespace veltrix::render {
namespace {

struct Named {
  const char* role;
  std::string path;
  bool input;
};

// For "-" it looks at the open stream itself, so standard output redirected into the input file is
// noticed. Nothing is returned when the status call fails, and the caller then finds no match by
// identity.
std::optional<struct stat> Identity(const Named& named) {
  struct stat status {};
  const bool found = named.path == kStandardStreamName
                         ? fstat(named.input ? STDIN_FILENO : STDOUT_FILENO, &status) == 0
                         : stat(named.path.c_str(), &status) == 0;
  if (!found) return std::nullopt;
  return status;
}

// Where a name that does not exist yet would be created: its links followed and its
// directories resolved, so that "new.wav" and "./new.wav" meet.
std::string Destination(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(FollowLinks(path), error);
  if (error) return path;
  // Resolves the part of the path that exists and tidies the rest, so the file itself need not be
  // there.
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
  return error ? absolute.string() : resolved.string();
}

bool SamePath(const Named& a, const Named& b) {
  // "-" is two different streams for IN and for an output.
  if (a.path == kStandardStreamName || b.path == kStandardStreamName) {
    // OUT and --plot both given as "-" collide, while IN and OUT as "-" do not match here and go
    // on to the identity check.
    return a.path == b.path && a.input == b.input;
  }
  return a.path == b.path || Destination(a.path) == Destination(b.path);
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
        // An inode number is unique only within its device, so both must agree.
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
