// Sample-rate conversion in chunks, through libsoxr.
#pragma once

#include <soxr.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "tools/frame_stream.h"

namespace veltrix::render {

// `input` at `sampleRateHz`: as many frames as the input's length scaled by the rate ratio and
// rounded, however the input arrives. High quality, linear phase, so events keep their time.
class Resampler : public FrameSource {
 public:
  // Throws ToolError when libsoxr refuses the rates.
  Resampler(FrameSource& input, std::uint32_t sampleRateHz);
  ~Resampler() override;
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  std::uint32_t sampleRateHz() const override { return sampleRateHz_; }
  std::optional<std::uint64_t> totalFrames() const override;
  std::size_t Read(float* stereo, std::size_t frames) override;

 private:
  std::uint64_t Scaled(std::uint64_t inputFrames) const;

  FrameSource& input_;
  std::uint32_t sampleRateHz_;
  double ratio_;
  soxr_t soxr_ = nullptr;
  std::vector<float> inputChunk_;
  std::size_t pendingOffset_ = 0;  // frames of inputChunk_ not yet taken in
  std::size_t pendingFrames_ = 0;
  std::uint64_t inputFrames_ = 0;
  bool inputEnded_ = false;
  bool flushed_ = false;
  std::uint64_t given_ = 0;
};

}  // namespace veltrix::render
