// Audio as the tool carries it between reading, rendering and writing: interleaved stereo
// 32-bit floats, left then right, nominal full scale +-1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace veltrix::render {

struct StereoAudio {
  std::uint32_t sampleRateHz = 0;
  std::vector<float> samples;  // frames() * 2

  std::size_t frames() const { return samples.size() / 2; }
  double seconds() const {
    return sampleRateHz == 0 ? 0.0 : static_cast<double>(frames()) / sampleRateHz;
  }
};

}  // namespace veltrix::render
