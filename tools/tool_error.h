// The one way the command-line host reports a failure: an exception that main turns into one
// line on stderr and a non-zero exit status.
#pragma once

#include <stdexcept>
#include <string>

namespace veltrix::render {

// Exit statuses: 1 for a failure while running, 2 for a mistake on the command line.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;  // 128 + SIGINT, as shells report it

// A failure to report as it is; `what()` is the whole message, without a trailing newline.
class ToolError : public std::runtime_error {
 public:
  explicit ToolError(const std::string& message, int exitStatus = kExitFailure)
      : std::runtime_error(message), exitStatus_(exitStatus) {}
  int exitStatus() const noexcept { return exitStatus_; }

 private:
  int exitStatus_;
};

// A bad command line: reported like any failure, with exit status 2.
class UsageError : public ToolError {
 public:
  explicit UsageError(const std::string& message) : ToolError(message, kExitUsage) {}
};

}  // namespace veltrix::render
