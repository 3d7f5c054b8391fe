/*
 * Sends output either straight to an open descriptor or into a temporary file that takes over the
 * destination's name at the end. The constructor follows links, inspects what the name refers to
 * and opens the descriptor; the caller writes through it and then calls Commit, which flushes,
 * closes and renames. The staged_ and committed_ flags tell the destructor whether a temporary
 * file is left to delete. No destructor runs for a constructor that throws, so the failure
 * branches after mkostemp clean up themselves.
 */
#include "tools/output_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/audio_reader.h"
#include "tools/interruption.h"
#include "tools/tool_error.h"

namespace veltrix::render {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows

// Keeps the trailing slash so a name can be appended directly: "out/a.wav" gives "out/", and
// "a.wav" gives an empty string.
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

}  // namespace

std::string FollowLinks(const std::string& path) {
  std::string current = path;
  // A chain of 40 links still resolves, since the last of the 41 passes finds the target; a 41st
  // link ends in ELOOP.
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat status {};
    if (lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return current;
    // The spare byte makes truncation visible: a result that fills the buffer is refused below.
    // Links that report size 0 get 256 bytes.
    std::vector<char> target(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 256) +
                             1);
    const ssize_t length = readlink(current.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
      throw ToolError("cannot write '" + path + "': its link cannot be read");
    }
    const std::string next(target.data(), static_cast<std::size_t>(length));
    // A relative target counts from the link's own directory: "out/a.wav" pointing to "b.wav"
    // becomes "out/b.wav".
    current = next.front() == '/' ? next : DirectoryOf(current) + next;
  }
  throw ToolError("cannot write '" + path + "': " + std::strerror(ELOOP));
}

OutputTarget::OutputTarget(const std::string& path) : path_(path) {
  const std::string where = "cannot write '" + path + "': ";
  if (path == kStandardStreamName) {
    descriptor_ = STDOUT_FILENO;
    ownsDescriptor_ = false;
    return;
  }
  finalPath_ = FollowLinks(path);
  struct stat status {};
  const bool exists = stat(finalPath_.c_str(), &status) == 0;
  if (exists && S_ISDIR(status.st_mode)) throw ToolError(where + "it is a directory");
  if (exists && (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode))) {
    // Straight through: never truncated, renamed or re-created.
    do {
      descriptor_ = open(finalPath_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    } while (descriptor_ < 0 && errno == EINTR && !Interrupted());
    StopIfInterrupted();
    if (descriptor_ < 0) throw ToolError(where + std::strerror(errno));
    return;
  }
  if (exists && !S_ISREG(status.st_mode)) {
    throw ToolError(where + "it is not a regular file, a FIFO or a character device");
  }
  const std::size_t slash = finalPath_.rfind('/');
  const std::string name = slash == std::string::npos ? finalPath_ : finalPath_.substr(slash + 1);
  // Same directory as the target, because rename cannot cross file systems.
  std::string pattern = DirectoryOf(finalPath_) + "." + name + ".tmp-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  descriptor_ = mkostemp(buffer.data(), O_CLOEXEC);
  if (descriptor_ < 0) throw ToolError(where + std::strerror(errno));
  temporaryPath_ = buffer.data();
  staged_ = true;
  // The replacement takes the existing file's mode and owner; a new file gets what any new
  // file would (mkstemp makes it private).
  mode_t mode = 0;
  if (exists) {
    mode = status.st_mode & 07777;
    // The owner is set before the mode, as changing it can clear set-user-ID and set-group-ID
    // bits.
    if ((status.st_uid != geteuid() || status.st_gid != getegid()) &&
        fchown(descriptor_, status.st_uid, status.st_gid) != 0) {
      const int error = errno;
      close(descriptor_);
      descriptor_ = -1;
      unlink(temporaryPath_.c_str());
      throw ToolError(where + "its owner could not be kept on the new file (" +
                      std::strerror(error) + ")");
    }
  } else {
    // umask can only be read by setting it, so the second call restores it; a mask of 022 gives
    // mode 0644.
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (fchmod(descriptor_, mode) != 0) {
    const int error = errno;
    close(descriptor_);
    descriptor_ = -1;
    unlink(temporaryPath_.c_str());
    throw ToolError(where + std::strerror(error));
  }
}

OutputTarget::~OutputTarget() {
  if (descriptor_ >= 0 && ownsDescriptor_) close(descriptor_);
  if (staged_ && !committed_) unlink(temporaryPath_.c_str());
}

void OutputTarget::Commit() {
  StopIfInterrupted();
  if (!staged_) {
    committed_ = true;
    return;
  }
  // Flushing before the rename keeps the final name from pointing at data that has not reached the
  // disk.
  const bool flushed = fsync(descriptor_) == 0;
  int error = errno;
  const int closed = close(descriptor_);
  if (closed != 0) error = errno;
  descriptor_ = -1;
  // Last point at which an interruption leaves the existing file untouched.
  StopIfInterrupted();
  if (!flushed || closed != 0 || rename(temporaryPath_.c_str(), finalPath_.c_str()) != 0) {
    if (flushed && closed == 0) error = errno;
    throw ToolError("cannot write '" + path_ + "': " + std::strerror(error));
  }
  committed_ = true;
}

}  // namespace veltrix::render
