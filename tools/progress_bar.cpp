/*
 * Keeps one status line on stderr, redrawn in place with a carriage return. Update works out
 * progress from the caller's frame count and the time since construction, and draws nothing until
 * the job looks long enough. Once a line is up, only the redraw interval holds later calls back.
 * Update sets shown_ when it draws; Finish erases the line and clears it, so a second Finish, such
 * as the destructor's, does nothing.
 */
#include "tools/progress_bar.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace veltrix::render {
namespace {

// The job is timed this long before the bar decides whether it is worth showing.
constexpr double kFirstLookSeconds = 0.25;
// Jobs expected to take less than this in all never show a bar.
constexpr double kWorthShowingSeconds = 1.0;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr int kBarWidth = 30;
constexpr int kLineWidth = 79;

std::string Duration(double seconds) {
  // Adding 0.5 rounds to the nearest second: 59.6 becomes 60 and prints as 1:00.
  const long whole = static_cast<long>(seconds + 0.5);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  }
  return text;
}

}  // namespace

ProgressBar::ProgressBar(std::optional<std::uint64_t> totalFrames, std::uint32_t sampleRateHz,
                         bool enabled)
    : totalFrames_(totalFrames),
      sampleRateHz_(sampleRateHz),
      enabled_(enabled && isatty(STDERR_FILENO) == 1),
      start_(Clock::now()) {}

ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::Update(std::uint64_t framesDone) {
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  if (shown_ && now - lastDrawn_ < kRedrawInterval) return;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  if (elapsed < kFirstLookSeconds) return;
  std::string line;
  if (totalFrames_ && *totalFrames_ > 0) {
    const double fraction =
        std::min(1.0, static_cast<double>(framesDone) / static_cast<double>(*totalFrames_));
    // Takes the average speed so far as constant: 25% done after 2 s leaves 2 * 0.75 / 0.25 = 6 s.
    const double left = fraction > 0.0 ? elapsed * (1.0 - fraction) / fraction : 0.0;
    // At 60% after 0.5 s the expected total is about 0.83 s, so no bar appears.
    if (!shown_ && (fraction == 0.0 || elapsed + left < kWorthShowingSeconds)) return;
    const int filled = static_cast<int>(fraction * kBarWidth);
    line = "rendering [" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "] " +
           std::to_string(static_cast<int>(fraction * 100)) + "%  " + Duration(elapsed) +
           " elapsed, " + (fraction > 0.0 ? Duration(left) : std::string("?")) + " left";
  } else {
    if (!shown_ && elapsed < kWorthShowingSeconds) return;
    line = "rendering  " + Duration(static_cast<double>(framesDone) / sampleRateHz_) +
           " of audio done  " + Duration(elapsed) + " elapsed";
  }
  lastDrawn_ = now;
  shown_ = true;
  // Padding to the full width covers what a longer previous line left behind.
  std::fprintf(stderr, "\r%-*s", kLineWidth, line.c_str());
  std::fflush(stderr);
}

void ProgressBar::Finish() {
  if (!shown_) return;
  shown_ = false;
  std::fprintf(stderr, "\r%*s\r", kLineWidth, "");
  std::fflush(stderr);
}

}  // namespace veltrix::render
