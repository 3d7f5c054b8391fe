// The level at each ear over time, as the plot shows it, gathered while the render streams by.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/frame_stream.h"

namespace veltrix::render {

inline constexpr double kSilenceDb = -60.0;  // levels are shown from here up

struct EarLevel {
  double timeSeconds;  // centre of the window
  double leftDb;       // RMS in dB relative to full scale, at least kSilenceDb
  double rightDb;
};

// Sums of squares in short intervals (20 ms to start with). When there are more intervals than
// a plot can show, neighbours are merged and the interval doubles, so memory stays bounded
// however long the render and a long render is summarised per interval.
class EarLevelMeter : public FrameSink {
 public:
  explicit EarLevelMeter(std::uint32_t sampleRateHz);
  void Write(const float* stereo, std::size_t frames) override;

  // RMS levels over windows of at least 0.2 s, one per interval.
  std::vector<EarLevel> Levels() const;
  double seconds() const;

 private:
  struct Interval {
    double left = 0.0;
    double right = 0.0;
    std::uint64_t frames = 0;
  };
  void Merge();

  std::uint32_t sampleRateHz_;
  std::uint64_t intervalFrames_;
  std::vector<Interval> intervals_;
  std::uint64_t totalFrames_ = 0;
};

}  // namespace veltrix::render
