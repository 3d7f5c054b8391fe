// A progress bar on stderr over the whole job (read, resample, render, write), with the time
// spent and the time left. It appears only when stderr is a terminal and the job is going to
// take more than about a second, and it erases itself at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace veltrix::render {

class ProgressBar {
 public:
  // `totalFrames`: how many input frames the job reads, when known; without it the bar shows
  // how much audio has been done. A disabled bar never draws.
  ProgressBar(std::optional<std::uint64_t> totalFrames, std::uint32_t sampleRateHz, bool enabled);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Update(std::uint64_t framesDone);
  // Erases the bar if it was shown.
  void Finish();

 private:
  using Clock = std::chrono::steady_clock;
  std::optional<std::uint64_t> totalFrames_;
  std::uint32_t sampleRateHz_;
  bool enabled_;
  bool shown_ = false;
  Clock::time_point start_;
  Clock::time_point lastDrawn_;
};

}  // namespace veltrix::render
