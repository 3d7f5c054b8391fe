// An output file that appears only when it is complete: written under a temporary name beside
// its final path and renamed over it at the end, or removed when anything fails first.
#pragma once

#include <string>

namespace veltrix::render {

class StagedFile {
 public:
  // Creates the temporary file beside `path` now, so that an unwritable place fails before
  // any work is done. Throws ToolError.
  explicit StagedFile(const std::string& path);
  // Removes the temporary file unless Commit has succeeded.
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  const std::string& path() const { return path_; }
  // Open descriptor of the temporary file, for writing.
  int descriptor() const { return descriptor_; }
  // Flushes, gives the file the usual permissions and renames it to its final path.
  void Commit();

 private:
  std::string path_;
  std::string temporaryPath_;
  int descriptor_ = -1;
  bool committed_ = false;
};

}  // namespace veltrix::render
