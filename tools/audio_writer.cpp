/*
 * Chooses a container and sample format for an output name, then encodes stereo frames into it as
 * they arrive. ContainerFor and SampleFormatFor turn user input into a valid pair or a UsageError,
 * and AudioWriter takes that pair. Its bytes pass from libsndfile through a DescriptorIo to the
 * target's descriptor, and whether that can seek decides how a WAV is begun. Call Write any number
 * of times, then Finish once: the destructor also closes the file, but reports no failure.
 */
#include "tools/audio_writer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/audio_reader.h"
#include "tools/interruption.h"
#include "tools/output_target.h"
#include "tools/tool_error.h"

namespace veltrix::render {
namespace {

struct ContainerName {
  const char* extension;
  Container container;
};

// Extensions stand in lower case because ContainerFor lowers the name's before comparing.
// KnownExtensions lists them in this order.
constexpr ContainerName kContainers[] = {
    {"wav", Container::kWav},       {"flac", Container::kFlac}, {"ogg", Container::kOggVorbis},
    {"oga", Container::kOggVorbis}, {"aif", Container::kAiff},  {"aiff", Container::kAiff},
};

int SubtypeOf(SampleFormat format) {
  switch (format) {
    case SampleFormat::kPcm16:
      return SF_FORMAT_PCM_16;
    case SampleFormat::kPcm24:
      return SF_FORMAT_PCM_24;
    case SampleFormat::kFloat32:
      break;
  }
  return SF_FORMAT_FLOAT;
}

// The canonical 44-byte header of a stereo WAV whose length is not known yet: the RIFF and
// data sizes are 0xFFFFFFFF, which readers take as "until the end of the stream".
std::array<unsigned char, 44> StreamingWavHeader(std::uint32_t rateHz, SampleFormat format) {
  const std::uint32_t bits = format == SampleFormat::kPcm16   ? 16
                             : format == SampleFormat::kPcm24 ? 24
                                                              : 32;
  const std::uint32_t tag = format == SampleFormat::kFloat32 ? 3 : 1;  // IEEE float or PCM
  const std::uint32_t channels = 2;
  // Bytes per frame over both channels: 2 * 24 / 8 = 6 for 24-bit, which at 48000 Hz gives 288000
  // bytes per second below.
  const std::uint32_t blockAlign = channels * bits / 8;
  std::array<unsigned char, 44> header{};
  std::size_t at = 0;
  const auto text = [&](const char* four) {
    for (int i = 0; i < 4; ++i) header[at++] = static_cast<unsigned char>(four[i]);
  };
  // Stores the low byte first, as WAV needs on any host: 44100 (0xAC44) in 4 bytes becomes 44 AC
  // 00 00.
  const auto little = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) header[at++] = static_cast<unsigned char>(v >> (8 * i));
  };
  // The order and widths of these fields are the file layout. They add up to exactly 44 bytes, and
  // the lambdas don't check the bound, so a new field needs a larger array.
  text("RIFF");
  little(0xFFFFFFFFu, 4);
  text("WAVE");
  text("fmt ");
  little(16, 4);
  little(tag, 2);
  little(channels, 2);
  little(rateHz, 4);
  little(rateHz * blockAlign, 4);
  little(blockAlign, 2);
  little(bits, 2);
  text("data");
  little(0xFFFFFFFFu, 4);
  return header;
}

}  // namespace

Container ContainerFor(const std::string& path) {
  if (path == kStandardStreamName) return Container::kWav;
  // Only the last path component counts, so the dot in "takes.v2/out" is not read as an extension.
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, so ".flac" has no extension and becomes WAV. A trailing
  // dot, as in "out.", leaves an empty extension, which is refused below.
  if (dot == std::string::npos || dot == 0) return Container::kWav;
  std::string extension = name.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const ContainerName& known : kContainers) {
    if (extension == known.extension) return known.container;
  }
  throw UsageError("OUT '" + path + "' has the unknown extension '." + extension +
                   "'; known: " + KnownExtensions());
}

std::string KnownExtensions() {
  std::string list;
  for (const ContainerName& known : kContainers) {
    if (!list.empty()) list += ", ";
    list += std::string(".") + known.extension;
  }
  return list;
}

std::optional<SampleFormat> SampleFormatFor(Container container,
                                            std::optional<SampleFormat> requested) {
  switch (container) {
    case Container::kOggVorbis:
      if (requested) throw UsageError("--format does not apply to Ogg Vorbis, which is compressed");
      return std::nullopt;
    case Container::kFlac:
      // An empty request never equals kFloat32, so it passes on to the 24-bit default.
      if (requested == SampleFormat::kFloat32) {
        throw UsageError("FLAC holds only whole-number samples: use --format pcm16 or pcm24");
      }
      return requested.value_or(SampleFormat::kPcm24);
    case Container::kWav:
    case Container::kAiff:
      break;
  }
  return requested.value_or(SampleFormat::kFloat32);
}

AudioWriter::AudioWriter(OutputTarget& target, Container container,
                         std::optional<SampleFormat> format, std::uint32_t sampleRateHz)
    : target_(target), io_(std::make_unique<DescriptorIo>(target.descriptor())) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(sampleRateHz);
  info.channels = 2;
  // SampleFormatFor gives no format for Ogg Vorbis alone, so an empty one stands for Vorbis here.
  const int subtype = format ? SubtypeOf(*format) : SF_FORMAT_VORBIS;
  const bool streaming = !io_->seekable();
  switch (container) {
    case Container::kWav:
      // A stream can't be rewound to fill in sizes, so its header is written by hand below and
      // libsndfile adds bare little-endian samples as RAW.
      info.format = (streaming ? SF_FORMAT_RAW | SF_ENDIAN_LITTLE : SF_FORMAT_RF64) | subtype;
      break;
    case Container::kFlac:
      info.format = SF_FORMAT_FLAC | subtype;
      break;
    case Container::kOggVorbis:
      info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
      break;
    case Container::kAiff:
      if (streaming) {
        throw UsageError("AIFF cannot be written to a pipe or device ('" + target.path() +
                         "'); use WAV, FLAC or Ogg Vorbis there");
      }
      info.format = SF_FORMAT_AIFF | subtype;
      break;
  }
  if (container == Container::kWav && streaming) {
    const std::array<unsigned char, 44> header =
        StreamingWavHeader(sampleRateHz, format.value_or(SampleFormat::kFloat32));
    const sf_count_t size = static_cast<sf_count_t>(header.size());
    // The header must go out before libsndfile writes any samples. Sending it through io_ counts
    // its bytes in the stream position and keeps the errno of a failure for Fail().
    if (DescriptorIo::Callbacks()->write(header.data(), size, io_.get()) != size) Fail();
  }
  file_ = sf_open_virtual(DescriptorIo::Callbacks(), SFM_WRITE, &info, io_.get());
  if (file_ == nullptr) {
    throw ToolError("cannot write '" + target.path() + "': " + sf_strerror(nullptr));
  }
  sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  if (container == Container::kWav && !streaming) {
    // This has to be set before the first samples are written.
    sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  }
}

// Closing may still write through io_, which is destroyed only after this body has run. After
// Finish, file_ is null and nothing is left to close.
AudioWriter::~AudioWriter() {
  if (file_ != nullptr) sf_close(file_);
}

// Interruption is checked first, because DescriptorIo also stops short on a signal and sets no
// errno then. Otherwise the system's errno is preferred to libsndfile's text, and file_ is still
// null if the streamed header failed.
void AudioWriter::Fail() {
  StopIfInterrupted();
  const int error = io_->lastError();
  throw ToolError("cannot write '" + target_.path() + "': " +
                  (error != 0         ? std::strerror(error)
                   : file_ != nullptr ? sf_strerror(file_)
                                      : "the write failed"));
}

void AudioWriter::Write(const float* stereo, std::size_t frames) {
  const sf_count_t count = static_cast<sf_count_t>(frames);
  if (sf_writef_float(file_, stereo, count) != count) Fail();
  StopIfInterrupted();
}

// file_ is cleared before the close, so the destructor can't close it again if this throws.
// lastError() is never reset, so an earlier failed write is caught even when sf_close returns 0.
void AudioWriter::Finish() {
  SNDFILE* file = file_;
  file_ = nullptr;
  if (sf_close(file) != 0 || io_->lastError() != 0) {
    StopIfInterrupted();
    throw ToolError("cannot write '" + target_.path() + "': the file could not be finished");
  }
  StopIfInterrupted();
}

}  // namespace veltrix::render
