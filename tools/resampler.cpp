/*
 * Pulls stereo frames from an input source in chunks and pushes them through one soxr stream.
 * While input lasts, Read feeds the current chunk and returns what comes out. Once the input
 * returns zero frames, it drains the resampler and cuts or pads the output to the length that the
 * frames actually read call for.
 */
#include "tools/resampler.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "tools/tool_error.h"

namespace veltrix::render {
namespace {

constexpr std::size_t kInputChunkFrames = 8192;

}  // namespace

Resampler::Resampler(FrameSource& input, std::uint32_t sampleRateHz)
    : input_(input),
      sampleRateHz_(sampleRateHz),
      ratio_(static_cast<double>(sampleRateHz) / input.sampleRateHz()),
      inputChunk_(2 * kInputChunkFrames) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_LINEAR_PHASE);
  soxr_error_t error = nullptr;
  soxr_ = soxr_create(input.sampleRateHz(), sampleRateHz, 2, &error, &io, &quality, nullptr);
  if (error != nullptr || soxr_ == nullptr) {
    throw ToolError("cannot resample from " + std::to_string(input.sampleRateHz()) + " Hz to " +
                    std::to_string(sampleRateHz) + " Hz: " + (error ? error : "no resampler"));
  }
}

Resampler::~Resampler() { soxr_delete(soxr_); }

// Rounds to the nearest frame: 1000 frames from 44100 Hz to 48000 Hz give 1088.4, so 1088.
std::uint64_t Resampler::Scaled(std::uint64_t inputFrames) const {
  return static_cast<std::uint64_t>(std::llround(static_cast<double>(inputFrames) * ratio_));
}

std::optional<std::uint64_t> Resampler::totalFrames() const {
  const std::optional<std::uint64_t> total = input_.totalFrames();
  if (!total) return std::nullopt;
  return Scaled(*total);
}

std::size_t Resampler::Read(float* stereo, std::size_t frames) {
  std::size_t made = 0;
  // The resampler can take in a whole chunk before it produces a frame, so this repeats until
  // there is output; returning 0 early would look like the end.
  while (made == 0 && frames > 0) {
    if (inputEnded_) {
      // The length is known: the resampler's tail up to it, then silence if it fell short.
      const std::uint64_t target = Scaled(inputFrames_);
      if (given_ >= target) return 0;
      // With a target of 1088 and 1000 given, a request for 512 is cut to 88.
      const std::size_t wanted =
          static_cast<std::size_t>(std::min<std::uint64_t>(frames, target - given_));
      if (!flushed_) {
        // A null input tells soxr that no more is coming, so it releases what it still holds.
        const soxr_error_t error = soxr_process(soxr_, nullptr, 0, nullptr, stereo, wanted, &made);
        if (error != nullptr) throw ToolError(std::string("cannot resample: ") + error);
        if (made == 0) flushed_ = true;
      }
      if (flushed_) {
        std::fill_n(stereo, 2 * wanted, 0.0f);
        made = wanted;
      }
      break;
    }
    if (pendingFrames_ == 0) {
      pendingFrames_ = input_.Read(inputChunk_.data(), kInputChunkFrames);
      pendingOffset_ = 0;
      if (pendingFrames_ == 0) {
        inputEnded_ = true;
        continue;
      }
      inputFrames_ += pendingFrames_;
    }
    // What the output has no room for stays inside the resampler or in the chunk until the
    // next call.
    std::size_t used = 0;
    const soxr_error_t error = soxr_process(soxr_, inputChunk_.data() + 2 * pendingOffset_,
                                            pendingFrames_, &used, stereo, frames, &made);
    if (error != nullptr) throw ToolError(std::string("cannot resample: ") + error);
    pendingOffset_ += used;
    pendingFrames_ -= used;
  }
  given_ += made;
  return made;
}

}  // namespace veltrix::render
