#include "tools/ear_levels.h"

#include <algorithm>
#include <cmath>

namespace veltrix::render {
namespace {

double Decibels(double meanSquare) {
  if (meanSquare <= 0.0) return kSilenceDb;
  return std::max(kSilenceDb, 10.0 * std::log10(meanSquare));
}

}  // namespace

std::vector<EarLevel> MeasureEarLevels(const StereoAudio& audio, double windowSeconds,
                                       double stepSeconds) {
  std::vector<EarLevel> levels;
  const std::size_t frames = audio.frames();
  if (frames == 0 || audio.sampleRateHz == 0) return levels;
  const double rate = audio.sampleRateHz;
  const std::size_t window =
      std::max<std::size_t>(1, static_cast<std::size_t>(windowSeconds * rate));
  const std::size_t step = std::max<std::size_t>(1, static_cast<std::size_t>(stepSeconds * rate));
  for (std::size_t start = 0; start < frames; start += step) {
    const std::size_t end = std::min(frames, start + window);
    double left = 0.0;
    double right = 0.0;
    for (std::size_t i = start; i < end; ++i) {
      left += static_cast<double>(audio.samples[2 * i]) * audio.samples[2 * i];
      right += static_cast<double>(audio.samples[2 * i + 1]) * audio.samples[2 * i + 1];
    }
    const double count = static_cast<double>(end - start);
    levels.push_back({(static_cast<double>(start) + count / 2.0) / rate, Decibels(left / count),
                      Decibels(right / count)});
  }
  return levels;
}

}  // namespace veltrix::render
