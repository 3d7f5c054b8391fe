// A progress bar on stderr for renders that take a while. It appears only when stderr is a
// terminal and the work has already taken about a second, and it erases itself at the end.
#pragma once

#include <chrono>
#include <cstddef>

namespace veltrix::render {

class ProgressBar {
 public:
  explicit ProgressBar(std::size_t total);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Update(std::size_t done);
  // Erases the bar if it was shown.
  void Finish();

 private:
  using Clock = std::chrono::steady_clock;
  std::size_t total_;
  bool terminal_;
  bool shown_ = false;
  Clock::time_point start_;
  Clock::time_point lastDrawn_;
};

}  // namespace veltrix::render
