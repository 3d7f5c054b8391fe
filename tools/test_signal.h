// The built-in input (--signal speech): speech-like bursts, so the tool needs no file to show
// what the effect does.
#pragma once

#include <cstdint>
#include <optional>

#include "tools/frame_stream.h"
#include "tools/stereo_audio.h"

namespace veltrix::render {

inline constexpr double kTestSignalSeconds = 8.0;

// Syllable-like bursts of 80 to 300 ms, each a voiced buzz with two moving formants mixed with
// broadband noise (which carries the direction cues best), with short pauses between them and
// longer ones between "phrases". The same samples on both channels; peaks near -6 dBFS. The
// same every time for a given rate.
StereoAudio MakeTestSignal(std::uint32_t sampleRateHz);

// The signal for `seconds`, its kTestSignalSeconds repeated as often as needed; it holds one
// repetition in memory whatever the length.
class TestSignalSource : public FrameSource {
 public:
  TestSignalSource(std::uint32_t sampleRateHz, double seconds);
  std::uint32_t sampleRateHz() const override { return phrase_.sampleRateHz; }
  std::optional<std::uint64_t> totalFrames() const override { return totalFrames_; }
  std::size_t Read(float* stereo, std::size_t frames) override;

 private:
  StereoAudio phrase_;
  std::uint64_t totalFrames_;
  std::uint64_t done_ = 0;
};

}  // namespace veltrix::render
