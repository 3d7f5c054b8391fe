// Writing OUT in chunks through libsndfile, in the container its name's extension chooses.
#pragma once

#include <sndfile.h>

#include <memory>
#include <optional>
#include <string>

#include "tools/descriptor_io.h"
#include "tools/frame_stream.h"

namespace veltrix::render {

class OutputTarget;

enum class Container { kWav, kFlac, kOggVorbis, kAiff };
enum class SampleFormat { kFloat32, kPcm16, kPcm24 };

// The container for OUT's name: by its extension (any case); WAV for "-" and for a name
// without one. Throws UsageError for an extension it does not know, listing those it knows.
Container ContainerFor(const std::string& path);

// The sample format for `container`: `requested` if the container holds it, otherwise a
// UsageError; when nothing is requested, float for WAV and AIFF and 24-bit for FLAC. Ogg
// Vorbis is compressed and takes no sample format.
std::optional<SampleFormat> SampleFormatFor(Container container,
                                            std::optional<SampleFormat> requested);

// "wav, flac, ogg, aif, aiff" and such, for help and errors.
std::string KnownExtensions();

class AudioWriter : public FrameSink {
 public:
  // Starts a stereo file in `target`. A seekable WAV starts as RF64 and is made a plain WAV
  // at the end when it stays below 4 GB; a WAV streamed to a pipe or device gets a header with
  // unknown sizes, as streaming tools write it. AIFF cannot be streamed. PCM clips at full
  // scale. Throws ToolError.
  AudioWriter(OutputTarget& target, Container container, std::optional<SampleFormat> format,
              std::uint32_t sampleRateHz);
  ~AudioWriter() override;
  AudioWriter(const AudioWriter&) = delete;
  AudioWriter& operator=(const AudioWriter&) = delete;

  void Write(const float* stereo, std::size_t frames) override;
  // Writes what libsndfile still holds and the final header. Throws ToolError.
  void Finish();

 private:
  [[noreturn]] void Fail();

  OutputTarget& target_;
  std::unique_ptr<DescriptorIo> io_;
  SNDFILE* file_ = nullptr;
};

}  // namespace veltrix::render
