// The room of each environment, fed by the source's mono signal and run at half its rate: a few
// early reflections and a 16-line feedback delay network behind a chain of diffusing all-passes,
// each line damping treble more than bass and its delay slowly swept, and a binaural output stage
// whose ears agree at low frequencies and not above about 1 kHz, as a diffuse field does around
// a head.
#pragma once

#include <cstdint>
#include <vector>

#include "binaural/distance_decay.h"

namespace veltrix::binaural {

struct RoomSettings {
  float rt60Seconds;             // at 500 Hz to 1 kHz; 0: no room (Outdoors)
  float trebleDecayRatio;        // decay time at 8 kHz over rt60Seconds
  float wetLevelDb;              // tail energy against the input's, source at unity gain
  float criticalDistanceMetres;  // where the direct's energy falls to the wet's
};

// Settings of environments 0 Small, 1 Medium, 2 Large, 3 Outdoors (and anything else).
RoomSettings RoomForEnvironment(std::int32_t environment) noexcept;

// The gain that feeds a source's signal to the room at `distanceMetres`. Up to the room's
// critical distance the wet level stays at its unity-distance level, so the direct-to-
// reverberant ratio falls 6 dB per doubling; beyond it the wet falls 6 dB per doubling like the
// direct. In dB: 20·log10(unity / 1 m) + min(0, 20·log10(critical / distance)), limited to
// [minGain, maxGain] as the direct is, and 0 at the cutoff and beyond (and for NaN).
float RoomInputGain(const DistanceDecay& decay, const RoomSettings& room,
                    float distanceMetres) noexcept;

class RoomReverb {
 public:
  static constexpr int kLines = 16;

  // Sizes everything for `sampleRateHz`; allocates. Starts with no room until SetRoom.
  void Prepare(std::uint32_t sampleRateHz);
  // Takes effect at the next Render: the decay at once, the output level ramped over that block.
  // Allocates nothing.
  void SetRoom(const RoomSettings& room) noexcept;

  // Adds the room's rendering of `input` (mono, `frames` frames) to `stereo` (interleaved). The
  // input is scaled by a gain going linearly from inputGainStart to inputGainEnd over the block;
  // the tail already in the room rings on whatever that gain. Once the room has been fed
  // nothing for longer than its tail needs to fall below 24-bit resolution, it holds exact zeros
  // and costs nothing until fed again. Real-time safe.
  void Render(const float* input, float inputGainStart, float inputGainEnd, float* stereo,
              int frames) noexcept;

  // True when the tail has died away and the room holds exact zeros: a block of silent input
  // adds nothing and leaves it as it is.
  bool Silent() const noexcept { return silent_; }
  // Stands for a Render of silent input while Silent(): the level reaches its target.
  void SkipSilentBlock() noexcept {
    outputGain_ = targetOutputGain_;
    started_ = true;
  }

 private:
  static constexpr int kDiffusers = 4;
  static constexpr int kReflections = 6;
  static constexpr int kMaxChunkFrames = 64;  // the longest step, at most the shortest path
  // The output stage's step, at the full rate: long, as each of its passes costs something
  // of its own. The input's gain ramp is set anew every kRampFrames, so that its rounding, and
  // all the room makes of it, does not depend on the step's length.
  static constexpr int kSubBlockFrames = 1024;
  static constexpr int kRampFrames = 256;
  static constexpr int kRamps = kSubBlockFrames / kRampFrames;
  static constexpr int kRoomFrames = kSubBlockFrames / 2 + 1;    // the same at the room's rate
  static constexpr int kModulationCellFrames = kMaxChunkFrames;  // the delays' update grid
  static constexpr int kHalfbandTaps = 8;  // odd taps on either side of the half-band's centre
  static constexpr int kDecimatorHistory = 4 * kHalfbandTaps;
  static constexpr int kMaxBoxStages = 8;
  static constexpr int kMaxTapSpacing = 8;  // the damping filters' reach, rates up to 384 kHz

  // A sub-block's work buffers, which hold nothing from one sub-block to the next: on the
  // rendering thread's stack (14 KB), not in every instance.
  struct Work {
    // The decimator's even and odd input frames; then the box's doubling stages, boxFrames_ +
    // sub-block each; then the interpolator's even output frames.
    float box[2 * ((1 << kMaxBoxStages) + kRoomFrames)];
    // Sub-blocks of the box's mid, the reflections per ear and the room's input; then the
    // interpolator's interleaved output.
    float frames[4 * kRoomFrames];
    float* ping() noexcept { return box; }
    float* pong() noexcept { return box + (1 << kMaxBoxStages) + kRoomFrames; }
    float* boxMid() noexcept { return frames; }
    float* early(int ear) noexcept { return frames + (1 + ear) * kRoomFrames; }
    float* decimated() noexcept { return frames + 3 * kRoomFrames; }
    float* interpolated() noexcept { return frames; }
  };

  // A delay ring of `size` frames followed by a mirror of its first frames (kMaxChunkFrames; a
  // line's, lineMirrorFrames_), so that any span a step reads is contiguous. A ring moves on by
  // the frames written to it.
  struct Ring {
    int offset = 0;
    int size = 0;
    int position = 0;  // where the next frame is written
  };

  void Clear() noexcept;
  // Each line's delay over the next modulation cell, and the sweep moved on by one cell.
  void StartModulationCell() noexcept;
#if defined(__x86_64__)
  __attribute__((target("avx2"))) void StartModulationCellAvx2() noexcept;
#endif
  [[gnu::always_inline]] inline void StartModulationCellBody() noexcept;
  // The input gain at either end of each kRampFrames of a sub-block.
  struct InputRamp {
    float start[kRamps];
    float end[kRamps];
  };
  // One sub-block, in a version per instruction-set level (cpu::Active() chooses); all of them
  // inline the same body and its parts below.
  void RenderSubBlock(const float* input, const InputRamp& ramp, float outStart, float outEnd,
                      float* stereo, int frames) noexcept;
#if defined(__x86_64__)
  __attribute__((target("avx2,fma"))) void RenderSubBlockAvx2(const float* input,
                                                              const InputRamp& ramp, float outStart,
                                                              float outEnd, float* stereo,
                                                              int frames) noexcept;
#if defined(__clang__)
  __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma"), min_vector_width(512)))
#else
  __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma,prefer-vector-width=512")))
#endif
  void
  RenderSubBlockAvx512(const float* input, const InputRamp& ramp, float outStart, float outEnd,
                       float* stereo, int frames) noexcept;
#endif
  [[gnu::always_inline]] inline void RenderSubBlockBody(const float* input, const InputRamp& ramp,
                                                        float outStart, float outEnd, float* stereo,
                                                        int frames) noexcept;
  [[gnu::always_inline]] inline void RunNetwork(Work& work, int frames) noexcept;
  // Line i in this step: its earliest read (the damping filter's later tap's next frame), where
  // its new samples go, and its delay's fraction at the step's first frame.
  [[gnu::always_inline]] inline void LineStep(int i, const std::uint16_t*& from, std::uint16_t*& to,
                                              float& fraction) noexcept;
  // One step of the network through a staging copy of its reads as floats (5 KB on the stack):
  // the levels without a direct step on the half-precision rings.
  [[gnu::noinline]] void NetworkStepStaged(const float* x, float* mid, float* side,
                                           int count) noexcept;
  [[gnu::always_inline]] inline void OutputStage(Work& work, int frames) noexcept;
  [[gnu::always_inline]] inline int Decimate(Work& work, int frames) noexcept;
  [[gnu::always_inline]] inline void Interpolate(Work& work, float outStart, float outEnd,
                                                 float* stereo, int frames, int roomFrames,
                                                 int held) noexcept;
  // At the ring's position: writes `count` frames, or mirrors those written in place.
  [[gnu::always_inline]] inline void WriteRing(const Ring& ring, const float* from,
                                               int count) noexcept;
  [[gnu::always_inline]] inline void MirrorRing(const Ring& ring, int count) noexcept;
  // The frames written `delayFrames` before the ring's position, contiguous for a chunk.
  [[gnu::always_inline]] inline const float* ReadRing(const Ring& ring,
                                                      int delayFrames) const noexcept;
  [[gnu::always_inline]] static inline void AdvanceRing(Ring& ring, int count) noexcept;
  // A line's ring, in half precision: mirrors the `count` frames just written at its position.
  void MirrorLine(const Ring& ring, int count) noexcept;

  std::uint32_t sampleRateHz_ = 0;
  std::vector<float> memory_;  // every ring but the lines', then the output stage's buffers
  // The lines' rings, IEEE half precision: most of the room's memory. Each pass through a line
  // rounds a sample to 11 significant bits, about 66 dB below it.
  std::vector<std::uint16_t> lineMemory_;
  Ring input_;  // the scaled input, for the reflections and the low-pass
  Ring diffuser_[kDiffusers];
  Ring line_[kLines];
  int lineMirrorFrames_ = 0;  // a chunk and the damping filter's reach past it
  int diffuserFrames_[kDiffusers] = {};
  int lineFrames_[kLines] = {};
  int reflectionFrames_[kReflections] = {};
  float reflectionGain_[kReflections][2] = {};
  int tapSpacing_ = 1;           // frames between the damping filters' taps
  int chunkFrames_ = 0;          // the network's step
  int diffuserChunkFrames_ = 0;  // the diffusers' step

  // Per line: the damping filter's taps at the delay and tapSpacing_ later, the line's loss
  // included.
  float nowTap_[kLines] = {};
  float laterTap_[kLines] = {};
  float diffuserDecay_[kDiffusers] = {};  // per pass through each diffuser

  // The lines' delay sweep, in the room's frames: its depth either side of each line's read;
  // per line its phase (2^32 a turn) and step per cell, and over the current cell the delay's
  // whole frames, its fraction at the cell's start and that fraction's change per frame.
  float modulationFrames_ = 0.0f;
  std::uint32_t modulationPhase_[kLines] = {};
  std::uint32_t modulationStep_[kLines] = {};
  double modulationDelay_[kLines] = {};  // where the last cell left each line's delay
  int modulationBase_[kLines] = {};
  float modulationFraction_[kLines] = {};
  float modulationSlope_[kLines] = {};
  int cellFrame_ = 0;  // frames of the current cell already run

  // Output stage: box low-pass of boxFrames_ (a power of two) by repeated doubling.
  int boxStages_ = 0;
  int boxFrames_ = 0;
  float* mid_ = nullptr;     // boxFrames_ history + sub-block: the network's first output
  float* side_ = nullptr;    // likewise, its second (orthogonal) output
  float* scaled_ = nullptr;  // history, unpaired frame, sub-block: the input times its gain
  float* up_ =
      nullptr;  // the room's output, both ears interleaved: interpolator history + sub-block
  float* heldFrame_ = nullptr;  // the output frame held for the next call (two floats)
  int pendingInput_ = 0;        // input frames waiting for their pair (0 or 1)
  double halfband_[kHalfbandTaps] = {};
  float halfbandTap_[kHalfbandTaps] = {};

  float outputGain_ = 0.0f;  // the level reached at the end of the last block
  float targetOutputGain_ = 0.0f;
  bool started_ = false;  // a block has been rendered since Prepare
  bool silent_ = true;    // every ring and history holds only zeros
  int quietFrames_ = 0;   // frames since the last input or output above the floor
  int flushFrames_ = 0;   // quiet frames after which the room is cleared
};

}  // namespace veltrix::binaural
