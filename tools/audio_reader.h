// Reading IN in chunks through libsndfile: a file, or "-" for standard input.
#pragma once

#include <sndfile.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/descriptor_io.h"
#include "tools/frame_stream.h"

namespace veltrix::render {

inline constexpr char kStandardStreamName[] = "-";

class AudioReader : public FrameSource {
 public:
  // Opens any format libsndfile reads, from a file, a pipe or standard input ("-"). A mono
  // input feeds both channels; other channel counts are refused. Throws ToolError.
  explicit AudioReader(const std::string& path);
  ~AudioReader() override;
  AudioReader(const AudioReader&) = delete;
  AudioReader& operator=(const AudioReader&) = delete;

  std::uint32_t sampleRateHz() const override { return sampleRateHz_; }
  std::optional<std::uint64_t> totalFrames() const override { return declaredFrames_; }
  // Throws ToolError for a read error, a sample that is not a finite number or an
  // interruption.
  std::size_t Read(float* stereo, std::size_t frames) override;

  // Frames given so far.
  std::uint64_t framesRead() const { return framesRead_; }
  // After the end: the frames the header declared when fewer came, with what was read, as a
  // warning's text; empty when the input was complete or declared no length.
  std::string ShortReadWarning() const;

 private:
  void Refill();

  std::string path_;
  int descriptor_ = -1;
  bool ownsDescriptor_ = false;
  std::unique_ptr<DescriptorIo> io_;
  SNDFILE* file_ = nullptr;
  int channels_ = 0;
  std::uint32_t sampleRateHz_ = 0;
  std::optional<std::uint64_t> declaredFrames_;
  std::uint64_t framesRead_ = 0;
  bool ended_ = false;
  std::string endReason_;  // the read error that ended a damaged input early
  // Frames as libsndfile gives them, and the same as stereo, ready from readyOffset_ on.
  std::vector<float> raw_;
  std::vector<float> ready_;
  std::size_t readyOffset_ = 0;
  std::size_t readyFrames_ = 0;
};

}  // namespace veltrix::render
