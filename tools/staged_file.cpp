/*
 * Creates a temporary file next to the target, lends out its descriptor for writing, and lets
 * Commit rename it into place. The destructor closes and unlinks whatever was not committed.
 */
#include "tools/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/tool_error.h"

namespace veltrix::render {

StagedFile::StagedFile(const std::string& path) : path_(path) {
  struct stat status {};
  if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    throw ToolError("cannot write '" + path + "': it is a directory");
  }
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // For "out/a.wav" this is "out/.a.wav.tmp-XXXXXX"; sharing the directory keeps the rename within
  // one filesystem.
  temporaryPath_ = directory + "." + name + ".tmp-XXXXXX";
  // mkstemp writes the chosen name into its argument, so it needs a modifiable, terminated buffer.
  std::vector<char> pattern(temporaryPath_.begin(), temporaryPath_.end());
  pattern.push_back('\0');
  descriptor_ = mkstemp(pattern.data());
  if (descriptor_ < 0) {
    throw ToolError("cannot write '" + path + "': " + std::strerror(errno));
  }
  temporaryPath_ = pattern.data();
}

StagedFile::~StagedFile() {
  if (descriptor_ >= 0) close(descriptor_);
  if (!committed_) unlink(temporaryPath_.c_str());
}

void StagedFile::Commit() {
  // mkstemp makes the file private; a finished output gets what any new file would.
  const mode_t mask = umask(0);
  umask(mask);
  const bool written = fchmod(descriptor_, 0666 & ~mask) == 0 && fsync(descriptor_) == 0;
  const int closed = close(descriptor_);
  // Keeps the destructor from closing the descriptor again.
  descriptor_ = -1;
  if (!written || closed != 0 || rename(temporaryPath_.c_str(), path_.c_str()) != 0) {
    throw ToolError("cannot write '" + path_ + "': " + std::strerror(errno));
  }
  committed_ = true;
}

}  // namespace veltrix::render
