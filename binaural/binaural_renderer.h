// The rendering of one source: block convolution with the measured responses blended for its
// direction, each ear's onset delay as a moving fractional delay, distance gain, the enabled
// fade, and the room. One per processor; used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "abi/platform_contract.h"
#include "binaural/distance_decay.h"
#include "binaural/rate_kernels.h"
#include "binaural/room_reverb.h"

namespace veltrix::binaural {

// A block that finds every shared set held renders with work buffers on its own stack, up to
// this size (the built-in responses' need at every rate: 88.3 KB at most, at 91 kHz); a rate
// that needs more gives each renderer a set of its own for that case instead.
inline constexpr int kStackScratchFloats = 23040;

// Whether idle voices skip their work, for every renderer (yes unless a test compares against
// the full path). The output is the same either way.
void SetIdleVoiceSkipping(bool enabled) noexcept;

class BinauralRenderer {
 public:
  explicit BinauralRenderer(const DistanceDecay& decay) noexcept : decay_(decay) {}

  // Sizes everything for blocks of up to kMaxBlockFrames at the kernels' rate. Allocates
  // (lock time); throws std::bad_alloc.
  void Prepare(const RateKernels& kernels);

  // Renders `frames` (at most kMaxBlockFrames) mono frames into interleaved stereo. `input`
  // may be null for silence. The position is in metres in the listener frame (+x right, +y up,
  // +z behind); the room applies from this block on. Allocates nothing, locks nothing; output
  // is finite for any input, position and room.
  void Render(const float* input, int frames, const HrtfPosition& position,
              std::int32_t environment, bool enabled, float* stereo) noexcept;

 private:
  void UpdateDirection(const HrtfPosition& position) noexcept;
  void BlendFilters(const float* direction, float* const* spectra, float* delays) noexcept;
  void ClampDelays(float* delays) const noexcept;
  bool SkipIdleBlock(int frames, float fadeStart, float fadeEnd, float* stereo) noexcept;
  void CatchUpAfterIdle() noexcept;
  float* PastSpectrum(int piece) noexcept;

  DistanceDecay decay_;
  const RateKernels* kernels_ = nullptr;
  const SplitFft* fft_ = nullptr;
  int fftSize_ = 0;
  int bins_ = 0;
  int stride_ = 0;
  int filterBins_ = 0;
  int filterStride_ = 0;
  int productTop_ = 0;   // the product's bins from here up are zero, if the set is ours still
  int lineHistory_ = 0;  // frames of each ear's delay line kept before the block
  int partitions_ = 1;   // pieces of the filters (RateKernels)
  int partitionFrames_ = 0;
  int historyFrames_ = 0;  // input frames kept: what every piece and the earlier pass read
  // A source coming back takes its delay lines' history from a transform of its own, ending
  // where the block starts, where the block's transform does not hold that much of it.
  bool earlierPass_ = false;

  std::vector<float> history_;  // the last historyFrames_ input frames
  // The work buffers are the rate's, claimed per block (RenderScratchClaim).
  bool scratchKnown_ = false;      // a set claimed since Prepare; one at this address before is not
  std::vector<float> ownScratch_;  // for a block that finds every set held, if too big to stack
  // Both ears' spectra of the filter the last block ended with, filterFloats() each. A new
  // direction's are blended into the claimed set's incoming buffer, cross-faded to, and then
  // traded for these (into the stack's or our own work buffers, then copied here, when no set
  // was free).
  std::unique_ptr<float[]> filters_;
  float* Filter(int ear) const noexcept {
    return filters_.get() + static_cast<std::size_t>(ear) * kernels_->filterFloats();
  }
  // Per ear: the last lineHistory_ frames of its delay line; the block's line is the work
  // buffers' (the ear's inverse transform). The block's input, cleaned, is the newest of
  // history_.
  std::vector<float> lineTails_[2];
  // The kept bins of the last block's input spectra for pieces 0 to partitions_ - 2, a ring whose
  // newest is at pastHead_: a block of partitionFrames_ frames needs them for pieces 1 on.
  std::vector<float> pastSpectra_;
  int pastHead_ = 0;
  bool pastValid_ = false;  // the last block was transformed

  float delayFrames_[2] = {0.0f, 0.0f};            // per ear, as the last block ended
  float direction_[3] = {0.0f, 0.0f, -1.0f};       // unit vector; a new source faces front
  float filterDirection_[3] = {0.0f, 0.0f, 0.0f};  // direction the current filters stand for
  float distanceMetres_ = 1.0f;
  float dryGain_ = 0.0f;  // gain as the last block ended
  float fade_ = 0.0f;     // enabled fade as the last block ended
  float wetGain_ = 0.0f;  // the room's feed as the last block ended
  bool started_ = false;  // a block has been rendered
  bool warm_ = false;     // the current filters and delay lines hold the last block's rendering
  // Idle voices: once the input has been silent for idleAfterFrames_ frames the convolution's
  // history and both delay lines hold only zeros, and with the room's tail gone too the whole
  // output is zero; such blocks are skipped. The filters the full path would have blended for
  // the last skipped block are blended when the voice wakes (catchUp_), so that from then on
  // it renders exactly as though it had never skipped.
  long long silentFrames_ = 0;  // input frames since the last nonzero one
  long long idleAfterFrames_ = 0;
  bool idle_ = false;                             // the last block was skipped
  bool catchUp_ = false;                          // the filters are behind the last skipped block's
  float idleDirection_[3] = {0.0f, 0.0f, -1.0f};  // the direction of the last skipped block
  std::int32_t environment_ = -1;
  RoomSettings roomSettings_{};
  RoomReverb room_;
};

}  // namespace veltrix::binaural
