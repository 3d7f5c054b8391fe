/*
 * Converts between audio files and a StereoAudio held wholly in memory as interleaved left and
 * right floats. ReadAudioFile checks the path and the header before it decodes, then appends the
 * samples chunk by chunk. WriteWavFile sends such samples to the descriptor of a StagedFile. Both
 * hold libsndfile's file in a SndfileHandle, so a ToolError thrown midway still closes it.
 */
#include "tools/audio_file.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "tools/staged_file.h"
#include "tools/tool_error.h"

namespace veltrix::render {
namespace {

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

// Frames read or written per libsndfile call.
constexpr sf_count_t kChunkFrames = 65536;

}  // namespace

StereoAudio ReadAudioFile(const std::string& path) {
  struct stat status {};
  // A failed stat() is let through, so that sf_open reports the reason, a missing file for
  // instance.
  if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    throw ToolError("cannot read '" + path + "': it is a directory");
  }
  SF_INFO info{};
  SndfileHandle file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) {
    throw ToolError("cannot read '" + path + "': " + sf_strerror(nullptr));
  }
  if (info.channels != 1 && info.channels != 2) {
    throw ToolError("'" + path + "' has " + std::to_string(info.channels) +
                    " channels; only mono and stereo input can be rendered");
  }
  if (info.samplerate <= 0) {
    throw ToolError("'" + path + "' has no valid sample rate");
  }
  StereoAudio audio;
  audio.sampleRateHz = static_cast<std::uint32_t>(info.samplerate);
  std::vector<float> chunk(static_cast<std::size_t>(kChunkFrames * info.channels));
  while (true) {
    const sf_count_t got = sf_readf_float(file.get(), chunk.data(), kChunkFrames);
    if (got <= 0) break;
    for (sf_count_t i = 0; i < got; ++i) {
      const float left = chunk[static_cast<std::size_t>(i * info.channels)];
      // With one channel both indexes are i, so mono lands on both sides; with two, frame 3 takes
      // items 6 and 7.
      const float right = chunk[static_cast<std::size_t>(i * info.channels + info.channels - 1)];
      if (!std::isfinite(left) || !std::isfinite(right)) {
        throw ToolError("'" + path + "' holds a sample that is not a finite number at frame " +
                        std::to_string(audio.frames()));
      }
      audio.samples.push_back(left);
      audio.samples.push_back(right);
    }
  }
  // A read that returns 0 can mean the end or an error; without this check a damaged file would
  // pass as a shorter one.
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
    throw ToolError("cannot read '" + path + "': " + sf_strerror(file.get()));
  }
  return audio;
}

void WriteWavFile(StagedFile& file, const StereoAudio& audio, SampleFormat format) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(audio.sampleRateHz);
  info.channels = 2;
  info.format = SF_FORMAT_WAV | (format == SampleFormat::kPcm16   ? SF_FORMAT_PCM_16
                                 : format == SampleFormat::kPcm24 ? SF_FORMAT_PCM_24
                                                                  : SF_FORMAT_FLOAT);
  // SF_FALSE keeps sf_close from closing the descriptor, which comes from the StagedFile.
  SndfileHandle out(sf_open_fd(file.descriptor(), SFM_WRITE, &info, SF_FALSE));
  if (!out) {
    throw ToolError("cannot write '" + file.path() + "': " + sf_strerror(nullptr));
  }
  sf_command(out.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
  const std::size_t frames = audio.frames();
  for (std::size_t done = 0; done < frames;) {
    const sf_count_t count =
        static_cast<sf_count_t>(std::min<std::size_t>(frames - done, kChunkFrames));
    if (sf_writef_float(out.get(), audio.samples.data() + 2 * done, count) != count) {
      throw ToolError("cannot write '" + file.path() + "': " + sf_strerror(out.get()));
    }
    done += static_cast<std::size_t>(count);
  }
  // sf_close completes the header, so its result counts. release() gives up the handle first, or
  // its deleter would close the file a second time.
  if (sf_close(out.release()) != 0) {
    throw ToolError("cannot write '" + file.path() + "': the file could not be finished");
  }
}

}  // namespace veltrix::render
