// Where OUT or the plot goes, chosen by what the name is:
// - a regular file, or no file yet: written under a temporary name beside it and renamed over
//   it when complete, so it appears only when whole; an existing file keeps its mode and owner;
// - a symbolic link: followed, and its final target replaced in the same way;
// - a FIFO, a character device, or "-" (standard output): written straight through, as the
//   data comes.
#pragma once

#include <sys/types.h>

#include <string>

namespace veltrix::render {

class OutputTarget {
 public:
  // Opens the target now, so that an unwritable place fails before any work is done. A FIFO
  // waits here for its reader. Throws ToolError.
  explicit OutputTarget(const std::string& path);
  // Removes the temporary file unless Commit has succeeded.
  ~OutputTarget();
  OutputTarget(const OutputTarget&) = delete;
  OutputTarget& operator=(const OutputTarget&) = delete;

  // The name as given, for messages.
  const std::string& path() const { return path_; }
  int descriptor() const { return descriptor_; }
  // Written under a temporary name (a regular file, which can also seek).
  bool staged() const { return staged_; }
  // Finishes the output: a staged file is flushed and renamed to its final path.
  void Commit();

 private:
  std::string path_;
  std::string finalPath_;  // with links followed
  std::string temporaryPath_;
  int descriptor_ = -1;
  bool ownsDescriptor_ = true;
  bool staged_ = false;
  bool committed_ = false;
};

// The path with every symbolic link along its last component followed, so that a link's
// target, not the link, is replaced; the path itself when it is not a link. A dangling link
// gives the path it points at. Throws ToolError for a loop of links.
std::string FollowLinks(const std::string& path);

}  // namespace veltrix::render
