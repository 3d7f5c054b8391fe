// The stages of a render pass audio along in chunks, so that memory does not grow with the
// input's length: interleaved stereo 32-bit floats, left then right, nominal full scale +-1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace veltrix::render {

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual std::uint32_t sampleRateHz() const = 0;
  // How many frames the source will give in all, when that is known beforehand.
  virtual std::optional<std::uint64_t> totalFrames() const = 0;
  // Fills up to `frames` stereo frames into `stereo`; returns how many, 0 only at the end.
  // Throws ToolError.
  virtual std::size_t Read(float* stereo, std::size_t frames) = 0;
};

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Takes `frames` stereo frames. Throws ToolError.
  virtual void Write(const float* stereo, std::size_t frames) = 0;
};

}  // namespace veltrix::render
