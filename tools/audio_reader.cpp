#include "tools/audio_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "tools/interruption.h"
#include "tools/tool_error.h"

namespace veltrix::render {
namespace {

// Frames taken from libsndfile at a time, whatever the renderer asks for.
constexpr std::size_t kChunkFrames = 8192;
// More frames than any header declares in earnest (265 days at 48 kHz).
constexpr sf_count_t kMostDeclarableFrames = sf_count_t{1} << 40;

// Whether the header says its length is unknown, as a WAV streamed to a pipe does: sizes of
// 0xFFFFFFFF, which readers take as "until the end of the stream".
bool LengthLeftOpen(SNDFILE* file) {
  char log[8192] = {};
  sf_command(file, SFC_GET_LOG_INFO, log, sizeof log);
  return std::strstr(log, "RIFF : 4294967295") != nullptr ||
         std::strstr(log, "data : 4294967295") != nullptr;
}

// The length a header declares for its data, when libsndfile found less in the file and cut
// its frame count to what is there: its log then reads "data : DECLARED (should be FOUND)"
// (WAV, RF64, W64) or "SSND : ..." (AIFF). Returns DECLARED / FOUND, or nothing.
std::optional<double> DeclaredShare(SNDFILE* file) {
  char log[8192] = {};
  sf_command(file, SFC_GET_LOG_INFO, log, sizeof log);
  for (const char* chunk : {"\ndata : ", "\nSSND : "}) {
    const char* at = std::strstr(log, chunk);
    if (at == nullptr) continue;
    unsigned long long declared = 0;
    unsigned long long found = 0;
    if (std::sscanf(at + std::strlen(chunk), "%llu (should be %llu)", &declared, &found) == 2 &&
        found > 0 && declared > found) {
      return static_cast<double>(declared) / static_cast<double>(found);
    }
  }
  return std::nullopt;
}

}  // namespace

AudioReader::AudioReader(const std::string& path) : path_(path) {
  const std::string where = "cannot read '" + path + "': ";
  if (path == kStandardStreamName) {
    descriptor_ = STDIN_FILENO;
  } else {
    do {
      descriptor_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (descriptor_ < 0 && errno == EINTR && !Interrupted());
    StopIfInterrupted();
    if (descriptor_ < 0) throw ToolError(where + std::strerror(errno));
    ownsDescriptor_ = true;
  }
  struct stat status {};
  if (fstat(descriptor_, &status) == 0 && S_ISDIR(status.st_mode)) {
    if (ownsDescriptor_) close(descriptor_);
    throw ToolError(where + "it is a directory");
  }
  io_ = std::make_unique<DescriptorIo>(descriptor_);
  SF_INFO info{};
  file_ = sf_open_virtual(DescriptorIo::Callbacks(), SFM_READ, &info, io_.get());
  if (file_ == nullptr) {
    const std::string reason = sf_strerror(nullptr);
    if (ownsDescriptor_) close(descriptor_);
    StopIfInterrupted();
    throw ToolError(where + reason);
  }
  const auto fail = [&](const std::string& message) {
    sf_close(file_);
    if (ownsDescriptor_) close(descriptor_);
    throw ToolError(message);
  };
  if (info.channels != 1 && info.channels != 2) {
    fail("'" + path + "' has " + std::to_string(info.channels) +
         " channels; only mono and stereo input can be rendered");
  }
  if (info.samplerate <= 0) fail("'" + path + "' has no valid sample rate");
  channels_ = info.channels;
  sampleRateHz_ = static_cast<std::uint32_t>(info.samplerate);
  // libsndfile says SF_COUNT_MAX, or a count worked out from a stream's unknown length, when
  // the length is not known.
  if (info.frames >= 0 && info.frames < kMostDeclarableFrames && !LengthLeftOpen(file_)) {
    double frames = static_cast<double>(info.frames);
    if (const auto share = DeclaredShare(file_)) frames = std::round(frames * *share);
    declaredFrames_ = static_cast<std::uint64_t>(frames);
  }
}

AudioReader::~AudioReader() {
  if (file_ != nullptr) sf_close(file_);
  if (ownsDescriptor_) close(descriptor_);
}

void AudioReader::Refill() {
  raw_.resize(kChunkFrames * static_cast<std::size_t>(channels_));
  const sf_count_t got = sf_readf_float(file_, raw_.data(), static_cast<sf_count_t>(kChunkFrames));
  StopIfInterrupted();
  readyFrames_ = 0;
  readyOffset_ = 0;
  if (got <= 0) {
    ended_ = true;
    std::string reason;
    if (sf_error(file_) != SF_ERR_NO_ERROR) reason = sf_strerror(file_);
    if (io_->lastError() != 0) reason = std::strerror(io_->lastError());
    if (reason.empty()) return;
    // Damage after some audio ends the input early, as a cut file does; the warning says so.
    if (framesRead_ > 0 && declaredFrames_ && framesRead_ < *declaredFrames_) {
      endReason_ = reason;
      return;
    }
    throw ToolError("cannot read '" + path_ + "': " + reason);
  }
  const std::size_t count = static_cast<std::size_t>(got);
  ready_.resize(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    const float left = raw_[i * channels_];
    const float right = raw_[i * channels_ + channels_ - 1];
    if (!std::isfinite(left) || !std::isfinite(right)) {
      throw ToolError("'" + path_ + "' holds a sample that is not a finite number at frame " +
                      std::to_string(framesRead_ + i));
    }
    ready_[2 * i] = left;
    ready_[2 * i + 1] = right;
  }
  readyFrames_ = count;
}

std::size_t AudioReader::Read(float* stereo, std::size_t frames) {
  if (readyOffset_ == readyFrames_ && !ended_) Refill();
  const std::size_t count = std::min(frames, readyFrames_ - readyOffset_);
  std::copy_n(ready_.begin() + static_cast<std::ptrdiff_t>(2 * readyOffset_), 2 * count, stereo);
  readyOffset_ += count;
  framesRead_ += count;
  return count;
}

std::string AudioReader::ShortReadWarning() const {
  if (!declaredFrames_ || framesRead_ >= *declaredFrames_) return "";
  return "'" + path_ + "' ended early: " + std::to_string(framesRead_) + " frames read of the " +
         std::to_string(*declaredFrames_) + " its header declares" +
         (endReason_.empty() ? "" : " (" + endReason_ + ")") + "; the render is that much shorter";
}

}  // namespace veltrix::render
