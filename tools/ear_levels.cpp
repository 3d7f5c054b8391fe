/*
 * Measures the loudness of each ear over time in bounded memory, whatever the length of the audio.
 * Write adds squared samples to the current interval, and Merge halves the resolution once the
 * interval limit is reached. Levels then averages sliding windows of these sums into decibels, and
 * can be called at any point as it changes nothing.
 */
#include "tools/ear_levels.h"

#include <algorithm>
#include <cmath>

namespace veltrix::render {
namespace {

constexpr double kFirstIntervalSeconds = 0.02;
constexpr double kWindowSeconds = 0.2;
constexpr std::size_t kMaxIntervals = 2048;

// A mean square of 0.01 gives -20 dB. Zero is caught first, as its logarithm is minus infinity.
double Decibels(double meanSquare) {
  if (meanSquare <= 0.0) return kSilenceDb;
  return std::max(kSilenceDb, 10.0 * std::log10(meanSquare));
}

}  // namespace

EarLevelMeter::EarLevelMeter(std::uint32_t sampleRateHz)
    : sampleRateHz_(sampleRateHz),
      intervalFrames_(std::max<std::uint64_t>(
          1, static_cast<std::uint64_t>(kFirstIntervalSeconds * sampleRateHz))) {}

// Adds neighbours in pairs: 2048 full intervals become 1024 of twice the length, with no energy
// lost.
void EarLevelMeter::Merge() {
  std::vector<Interval> merged;
  for (std::size_t i = 0; i < intervals_.size(); i += 2) {
    Interval sum = intervals_[i];
    if (i + 1 < intervals_.size()) {
      sum.left += intervals_[i + 1].left;
      sum.right += intervals_[i + 1].right;
      sum.frames += intervals_[i + 1].frames;
    }
    merged.push_back(sum);
  }
  intervals_ = std::move(merged);
  intervalFrames_ *= 2;
}

void EarLevelMeter::Write(const float* stereo, std::size_t frames) {
  for (std::size_t i = 0; i < frames; ++i) {
    if (intervals_.empty() || intervals_.back().frames == intervalFrames_) {
      if (intervals_.size() == kMaxIntervals) Merge();
      // Checked again because merging an odd count would leave a half-full last interval to go on
      // filling. With an even limit the last one is full and a new one starts.
      if (intervals_.empty() || intervals_.back().frames == intervalFrames_) {
        intervals_.emplace_back();
      }
    }
    Interval& interval = intervals_.back();
    interval.left += static_cast<double>(stereo[2 * i]) * stereo[2 * i];
    interval.right += static_cast<double>(stereo[2 * i + 1]) * stereo[2 * i + 1];
    ++interval.frames;
  }
  totalFrames_ += frames;
}

double EarLevelMeter::seconds() const { return static_cast<double>(totalFrames_) / sampleRateHz_; }

std::vector<EarLevel> EarLevelMeter::Levels() const {
  std::vector<EarLevel> levels;
  // Intervals per window, rounded up: 9600 / 960 = 10 at first, and 1 once merging has made them
  // longer than the window.
  const std::size_t window = std::max<std::size_t>(
      1, static_cast<std::size_t>(
             std::ceil(kWindowSeconds * sampleRateHz_ / static_cast<double>(intervalFrames_))));
  std::uint64_t start = 0;
  for (std::size_t i = 0; i < intervals_.size(); ++i) {
    const std::size_t end = std::min(intervals_.size(), i + window);
    Interval sum;
    for (std::size_t j = i; j < end; ++j) {
      sum.left += intervals_[j].left;
      sum.right += intervals_[j].right;
      sum.frames += intervals_[j].frames;
    }
    const double count = static_cast<double>(sum.frames);
    // The time is the middle of the window, which gets shorter near the end of the audio.
    levels.push_back({(static_cast<double>(start) + count / 2.0) / sampleRateHz_,
                      Decibels(sum.left / count), Decibels(sum.right / count)});
    start += intervals_[i].frames;
  }
  return levels;
}

}  // namespace veltrix::render
