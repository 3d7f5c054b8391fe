// The room of each environment: a small feedback delay network (eight lines, Hadamard mixing)
// fed by the source's mono signal. Its level does not depend on the source distance, so the
// direct-to-reverberant ratio falls with the direct sound's 6 dB per doubling of distance.
#pragma once

#include <cstdint>
#include <vector>

namespace veltrix::binaural {

struct RoomSettings {
  float rt60Seconds;  // 0: no room (Outdoors)
  float wetLevelDb;   // tail energy relative to the input's, in dB
};

// Settings of environments 0 Small, 1 Medium, 2 Large, 3 Outdoors.
RoomSettings RoomForEnvironment(std::int32_t environment) noexcept;

class RoomReverb {
 public:
  static constexpr int kLines = 8;

  // Sizes the lines for `sampleRateHz`; allocates. Starts with no room until SetRoom.
  void Prepare(std::uint32_t sampleRateHz);
  // Takes effect at the next Render: the decay at once, the level ramped over that block.
  void SetRoom(const RoomSettings& room) noexcept;

  // Adds the room's stereo rendering of `input` (mono, `frames` frames) to `stereo`
  // (interleaved). Input and output are both scaled by the fade that goes linearly from
  // fadeStart to fadeEnd over the block (the source's enabled fade). Real-time safe.
  void Render(const float* input, float fadeStart, float fadeEnd, float* stereo,
              int frames) noexcept;

  // True when the tail has died away: every sample the network can still read is zero, so a
  // block of silent input adds nothing and leaves it as it is. Real-time safe; stops at the
  // first sample still ringing.
  bool Silent() const noexcept;
  // Stands for a Render of silent input while Silent(): the level reaches its target.
  void SkipSilentBlock() noexcept { outputGain_ = targetOutputGain_; }

 private:
  void Clear() noexcept;

  std::uint32_t sampleRateHz_ = 0;
  int delayFrames_[kLines] = {};
  float lineGain_[kLines] = {};  // per pass, so that every line decays at the same rate
  int chunkFrames_ = 0;          // at most the shortest line, so a chunk never reads itself
  int lineSize_ = 0;             // power of two
  int writeIndex_ = 0;
  std::vector<float> lines_;  // kLines x lineSize_
  float outputGain_ = 0.0f;   // the level reached at the end of the last block
  float targetOutputGain_ = 0.0f;
  bool silent_ = true;  // the lines hold only zeros
};

}  // namespace veltrix::binaural
