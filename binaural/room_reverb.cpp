#include "binaural/room_reverb.h"

#include <algorithm>
#include <cmath>

namespace veltrix::binaural {
namespace {

// Line lengths at 48 kHz: mutually prime, 13 to 24 ms, scaled with the rate.
constexpr int kDelays48k[RoomReverb::kLines] = {631, 701, 769, 853, 929, 997, 1069, 1151};
constexpr int kMaxChunkFrames = 64;
constexpr float kInvSqrt8 = 0.35355339f;

// The network's loop over the block, in chunks no longer than the shortest line, each chunk's
// samples processed line by line so that the loops run over contiguous arrays.
struct Lines {
  float* data;
  int size;  // per line, a power of two
  int writeIndex;
  int chunkFrames;
  const int* delayFrames;
  const float* gain;
};

static inline __attribute__((always_inline)) void RenderLinesBody(Lines& l, const float* input,
                                                                  float fadeStart, float fadeEnd,
                                                                  float gainStart, float gainEnd,
                                                                  float* stereo, int frames) {
  constexpr int kLines = RoomReverb::kLines;
  const int mask = l.size - 1;
  const float inv = 1.0f / static_cast<float>(frames);
  float v[kLines][kMaxChunkFrames];
  float in[kMaxChunkFrames];
  float ramp[kMaxChunkFrames];
  for (int start = 0; start < frames; start += l.chunkFrames) {
    const int count = std::min(l.chunkFrames, frames - start);
    for (int t = 0; t < count; ++t) {
      const float position = static_cast<float>(start + t + 1) * inv;
      const float fade = fadeStart + (fadeEnd - fadeStart) * position;
      ramp[t] = (gainStart + (gainEnd - gainStart) * position) * fade * kInvSqrt8;
      in[t] = input[start + t] * fade * kInvSqrt8;
    }
    for (int i = 0; i < kLines; ++i) {
      // The chunk read from each line, in at most two contiguous pieces of the ring.
      const float* line = l.data + static_cast<std::size_t>(i) * l.size;
      const float g = l.gain[i];
      const int read = (l.writeIndex - l.delayFrames[i]) & mask;
      const int head = std::min(count, l.size - read);
      float* __restrict to = v[i];
      const float* __restrict from = line + read;
      for (int t = 0; t < head; ++t) to[t] = g * from[t];
      for (int t = head; t < count; ++t) to[t] = g * line[t - head];
    }
    // Outputs: two orthogonal sign patterns, one per ear.
    float* __restrict out = stereo + 2 * start;
    for (int t = 0; t < count; ++t) {
      const float left =
          v[0][t] - v[1][t] + v[2][t] - v[3][t] + v[4][t] - v[5][t] + v[6][t] - v[7][t];
      const float right =
          v[0][t] + v[1][t] - v[2][t] - v[3][t] + v[4][t] + v[5][t] - v[6][t] - v[7][t];
      out[2 * t] += ramp[t] * left;
      out[2 * t + 1] += ramp[t] * right;
    }
    // Unitary Hadamard mix (fast Walsh-Hadamard, scaled by 1/sqrt(8)) back into the lines.
    for (int span = 1; span < kLines; span *= 2) {
      for (int i = 0; i < kLines; i += 2 * span) {
        for (int k = i; k < i + span; ++k) {
          float* __restrict a = v[k];
          float* __restrict b = v[k + span];
          for (int t = 0; t < count; ++t) {
            const float x = a[t], y = b[t];
            a[t] = x + y;
            b[t] = x - y;
          }
        }
      }
    }
    const int head = std::min(count, l.size - l.writeIndex);
    for (int i = 0; i < kLines; ++i) {
      float* __restrict line = l.data + static_cast<std::size_t>(i) * l.size;
      const float* __restrict mixed = v[i];
      for (int t = 0; t < head; ++t) line[l.writeIndex + t] = mixed[t] * kInvSqrt8 + in[t];
      for (int t = head; t < count; ++t) line[t - head] = mixed[t] * kInvSqrt8 + in[t];
    }
    l.writeIndex = (l.writeIndex + count) & mask;
  }
}

using RenderLinesFn = void (*)(Lines&, const float*, float, float, float, float, float*, int);

void RenderLinesBase(Lines& l, const float* input, float fadeStart, float fadeEnd, float gainStart,
                     float gainEnd, float* stereo, int frames) {
  RenderLinesBody(l, input, fadeStart, fadeEnd, gainStart, gainEnd, stereo, frames);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2,fma"))) void RenderLinesAvx2(Lines& l, const float* input,
                                                         float fadeStart, float fadeEnd,
                                                         float gainStart, float gainEnd,
                                                         float* stereo, int frames) {
  RenderLinesBody(l, input, fadeStart, fadeEnd, gainStart, gainEnd, stereo, frames);
}

RenderLinesFn ChooseRenderLines() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? RenderLinesAvx2
                                                                         : RenderLinesBase;
}
#else
RenderLinesFn ChooseRenderLines() { return RenderLinesBase; }
#endif

// Chosen while the library loads, before any room renders.
const RenderLinesFn renderLines = ChooseRenderLines();

}  // namespace

RoomSettings RoomForEnvironment(std::int32_t environment) noexcept {
  switch (environment) {
    case 0:
      return {0.35f, -16.0f};  // Small
    case 1:
      return {0.7f, -14.0f};  // Medium
    case 2:
      return {1.6f, -12.0f};  // Large
    default:
      return {0.0f, 0.0f};  // Outdoors: no tail
  }
}

void RoomReverb::Prepare(std::uint32_t sampleRateHz) {
  sampleRateHz_ = sampleRateHz;
  int longest = 0;
  int shortest = 1 << 30;
  for (int i = 0; i < kLines; ++i) {
    delayFrames_[i] =
        std::max(16, static_cast<int>(std::lround(kDelays48k[i] * (sampleRateHz / 48000.0))));
    longest = std::max(longest, delayFrames_[i]);
    shortest = std::min(shortest, delayFrames_[i]);
  }
  chunkFrames_ = std::min(kMaxChunkFrames, shortest);
  lineSize_ = 1;
  while (lineSize_ < longest + kMaxChunkFrames) lineSize_ *= 2;
  lines_.assign(static_cast<std::size_t>(kLines) * lineSize_, 0.0f);
  writeIndex_ = 0;
  outputGain_ = targetOutputGain_ = 0.0f;
  silent_ = true;
}

void RoomReverb::SetRoom(const RoomSettings& room) noexcept {
  if (!(room.rt60Seconds > 0.0f) || sampleRateHz_ == 0) {
    targetOutputGain_ = 0.0f;
    return;
  }
  // Each pass through line i loses 60 dB * d_i / (rt60 * rate), so all decay alike.
  double meanLoopGainSquared = 0.0;
  for (int i = 0; i < kLines; ++i) {
    const double dbPerPass = -60.0 * delayFrames_[i] / (room.rt60Seconds * sampleRateHz_);
    lineGain_[i] = static_cast<float>(std::pow(10.0, dbPerPass / 20.0));
    meanLoopGainSquared += static_cast<double>(lineGain_[i]) * lineGain_[i] / kLines;
  }
  // With unit-norm input and output vectors and a unitary mix, an impulse leaves about
  // 1 / (kLines (1 - g^2)) of its energy at each output; scale that to the wanted level.
  const double tailEnergy = 1.0 / (kLines * (1.0 - meanLoopGainSquared));
  targetOutputGain_ =
      static_cast<float>(std::pow(10.0, room.wetLevelDb / 20.0) / std::sqrt(tailEnergy));
}

void RoomReverb::Clear() noexcept {
  std::fill(lines_.begin(), lines_.end(), 0.0f);
  silent_ = true;
}

bool RoomReverb::Silent() const noexcept {
  if (silent_) return true;
  const int mask = lineSize_ - 1;
  for (int i = 0; i < kLines; ++i) {
    // The next chunk reads from delayFrames_[i] back, and no chunk is longer than the shortest
    // line: zeros there stay zeros while the input is silent.
    const float* line = lines_.data() + static_cast<std::size_t>(i) * lineSize_;
    for (int t = writeIndex_ - delayFrames_[i]; t < writeIndex_; ++t) {
      if (line[t & mask] != 0.0f) return false;
    }
  }
  return true;
}

void RoomReverb::Render(const float* input, float fadeStart, float fadeEnd, float* stereo,
                        int frames) noexcept {
  if (lines_.empty() || frames <= 0) return;
  const float gainStart = outputGain_;
  const float gainEnd = targetOutputGain_;
  outputGain_ = targetOutputGain_;
  if (gainStart == 0.0f && gainEnd == 0.0f) {
    // No room: nothing is heard, and the lines start empty when a room comes back.
    if (!silent_) Clear();
    return;
  }
  silent_ = false;
  Lines lines{lines_.data(), lineSize_, writeIndex_, chunkFrames_, delayFrames_, lineGain_};
  renderLines(lines, input, fadeStart, fadeEnd, gainStart, gainEnd, stereo, frames);
  writeIndex_ = lines.writeIndex;
}

}  // namespace veltrix::binaural
