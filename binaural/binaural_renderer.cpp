#include "binaural/binaural_renderer.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

#include "binaural/dsp_kernels.h"
#include "binaural/hrir_set.h"
#include "binaural/multiply_add.h"
#include "binaural/render_scratch.h"

namespace veltrix::binaural {
namespace {

// Inputs beyond about +120 dB full scale are limited, so no internal sum can overflow.
constexpr float kInputLimit = 1048576.0f;

bool PowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

std::atomic<std::int32_t> idleVoiceSkipping{1};

// Out of line, so that the stack holds the buffers only while a block needs them.
template <class Body>
#if defined(_MSC_VER)
__declspec(noinline)
#else
__attribute__((noinline))
#endif
    void WithStackScratch(Body& body) noexcept {
  alignas(64) float scratch[kStackScratchFloats];
  body(scratch);
}

}  // namespace

void SetIdleVoiceSkipping(bool enabled) noexcept {
  idleVoiceSkipping.store(enabled ? 1 : 0, std::memory_order_relaxed);
}

void BinauralRenderer::Prepare(const RateKernels& kernels) {
  kernels_ = &kernels;
  fftSize_ = kernels.fftSize;
  bins_ = kernels.bins;
  stride_ = kernels.stride;
  filterBins_ = kernels.filterBins;
  filterStride_ = kernels.filterStride;
  productTop_ = filterBins_;
  fft_ = kernels.fft.get();
  lineHistory_ = kernels.lineHistoryFrames;
  partitions_ = kernels.partitions;
  partitionFrames_ = kernels.partitionFrames;
  // Overlap-save leaves fftSize_ - taps + 1 frames of a transform right, the block's among them.
  earlierPass_ =
      partitions_ > 1 || fftSize_ - kernels.tapCount + 1 - kMaxBlockFrames < lineHistory_;
  // The earlier pass renders the lines' history by stretches of partitionFrames_ (each piece
  // leaves at least that many frames right), the last ending where the block starts.
  const int stretches = (lineHistory_ + partitionFrames_ - 1) / partitionFrames_;
  historyFrames_ = fftSize_ + (partitions_ - 1) * partitionFrames_ +
                   (earlierPass_ ? kMaxBlockFrames + (stretches - 1) * partitionFrames_ : 0);

  history_.assign(static_cast<std::size_t>(historyFrames_), 0.0f);
  pastSpectra_.assign(static_cast<std::size_t>((partitions_ - 1) * 2 * filterStride_), 0.0f);
  pastHead_ = 0;
  pastValid_ = false;
  scratchKnown_ = false;
  if (kernels.scratchLayout.withIncoming > kStackScratchFloats) {
    ownScratch_.assign(static_cast<std::size_t>(kernels.scratchLayout.withIncoming), 0.0f);
  } else {
    ownScratch_ = {};
  }
  filters_ = RenderScratchSets::AllocateIncoming(2 * kernels.filterFloats());
  for (auto& tail : lineTails_) tail.assign(static_cast<std::size_t>(lineHistory_), 0.0f);
  // The newest rendered frame depends on the last historyFrames_ input frames at most; the delay
  // lines reach lineHistory_ frames back, rendered by blocks of up to kMaxBlockFrames.
  idleAfterFrames_ = historyFrames_ + lineHistory_ + kMaxBlockFrames;
  silentFrames_ = 0;
  idle_ = false;
  catchUp_ = false;
  room_.Prepare(kernels.sampleRateHz);
  roomSettings_ = RoomForEnvironment(kEnvironmentMedium);
  room_.SetRoom(roomSettings_);
  environment_ = kEnvironmentMedium;
  warm_ = false;
  (void)Kernels();  // chooses the kernel table now, not on the audio thread
}

void BinauralRenderer::UpdateDirection(const HrtfPosition& position) noexcept {
  const double x = position.x, y = position.y, z = position.z;
  const double distance = std::sqrt(x * x + y * y + z * z);
  if (std::isnan(distance)) return;  // keep the last direction and distance
  distanceMetres_ = static_cast<float>(distance);
  if (!(distance > 0.0) || !std::isfinite(distance)) return;  // no direction at 0 or infinity
  direction_[0] = static_cast<float>(x / distance);
  direction_[1] = static_cast<float>(y / distance);
  direction_[2] = static_cast<float>(z / distance);
}

void BinauralRenderer::BlendFilters(const float* direction, float* const* spectra,
                                    float* delays) noexcept {
  const DirectionBlend blend = BlendForDirection(direction[0], direction[1], direction[2]);
  const std::uint16_t* sources[kMaxBlendDirections];
  float weights[kMaxBlendDirections];
  const int count = std::clamp(blend.count, 0, kMaxBlendDirections);
  for (int ear = 0; ear < 2; ++ear) {
    int used = 0;
    float delay = 0.0f;
    float total = 0.0f;
    for (int i = 0; i < count; ++i) {
      const int d = blend.direction[i];
      if (d < 0 || d >= kernels_->directionCount || !(blend.weight[i] >= 0.0f)) continue;
      sources[used] = kernels_->Spectrum(d, ear);
      weights[used] = blend.weight[i];
      delay += blend.weight[i] * kernels_->onsetDelayFrames[static_cast<std::size_t>(2 * d + ear)];
      total += blend.weight[i];
      ++used;
    }
    if (used == 0 || !(total > 0.0f)) {
      // No usable blend: the first measured direction rather than silence.
      sources[0] = kernels_->Spectrum(0, ear);
      weights[0] = 1.0f;
      used = 1;
      delay = kernels_->onsetDelayFrames[static_cast<std::size_t>(ear)];
      total = 1.0f;
    }
    for (int i = 0; i < used; ++i) weights[i] *= kernels_->spectrumScale / total;
    // A triangle's three directions go through the kernels' one-pass path for four streams,
    // the fourth a weightless repeat of the first (it adds exact zeros), rather than their
    // pass per stream.
    if (used == 3) {
      sources[3] = sources[0];
      weights[3] = 0.0f;
      used = 4;
    }
    Kernels().blend(spectra[ear], sources, weights, used, kernels_->filterFloats());
    delays[ear] = delay / total;
  }
}

void BinauralRenderer::ClampDelays(float* delays) const noexcept {
  // The interpolator may not read past the newest frame: no delay below its half length.
  const float halfTaps = static_cast<float>(kernels_->delayTable->halfTaps);
  const float maxDelay = static_cast<float>(lineHistory_) - halfTaps - 1.0f;
  for (int ear = 0; ear < 2; ++ear) delays[ear] = std::clamp(delays[ear], halfTaps, maxDelay);
}

bool BinauralRenderer::SkipIdleBlock(int frames, float fadeStart, float fadeEnd,
                                     float* stereo) noexcept {
  if (silentFrames_ < idleAfterFrames_ || idleVoiceSkipping.load(std::memory_order_relaxed) == 0) {
    return false;
  }
  // Once idle the room stays silent while the input does; it is looked at only on the way in.
  if (!idle_ && !room_.Silent()) return false;
  idle_ = true;
  pastValid_ = false;
  std::memset(stereo, 0, static_cast<std::size_t>(2 * frames) * sizeof(float));
  room_.SkipSilentBlock();
  if (fadeStart == 0.0f && fadeEnd == 0.0f) {
    warm_ = false;  // as the faded-out path leaves it
    catchUp_ = false;
  } else {
    std::memcpy(idleDirection_, direction_, sizeof direction_);
    catchUp_ = true;
  }
  return true;
}

void BinauralRenderer::CatchUpAfterIdle() noexcept {
  // The full path would have left the filters and delays of the last skipped block's direction
  // as the current ones (the lines and history are zeros either way).
  catchUp_ = false;
  if (warm_ && std::memcmp(filterDirection_, idleDirection_, sizeof idleDirection_) == 0) return;
  float* spectra[2] = {Filter(0), Filter(1)};
  BlendFilters(idleDirection_, spectra, delayFrames_);
  ClampDelays(delayFrames_);
  std::memcpy(filterDirection_, idleDirection_, sizeof idleDirection_);
  warm_ = true;
}

float* BinauralRenderer::PastSpectrum(int piece) noexcept {
  const int ring = partitions_ - 1;
  const int slot = ((pastHead_ - (piece - 1)) % ring + ring) % ring;
  return pastSpectra_.data() + static_cast<std::size_t>(slot) * 2 * filterStride_;
}

void BinauralRenderer::Render(const float* input, int frames, const HrtfPosition& position,
                              std::int32_t environment, bool enabled, float* stereo) noexcept {
  if (frames <= 0) return;
  frames = std::min(frames, kMaxBlockFrames);
  const DspKernels& k = Kernels();
  const MultiplyAddFunction addProduct = MultiplyAdd();

  // The input, cleaned, goes into the convolution history whether or not it is heard. Once the
  // history holds only zeros, moving it changes nothing.
  if (silentFrames_ < historyFrames_) {
    std::memmove(history_.data(), history_.data() + frames,
                 static_cast<std::size_t>(historyFrames_ - frames) * sizeof(float));
  }
  float* const mono = history_.data() + (historyFrames_ - frames);
  std::uint32_t magnitudes = 0;  // any bit but the sign set: a nonzero frame
  if (input != nullptr) {
    magnitudes = k.clean(mono, input, kInputLimit, frames);
  } else {
    std::memset(mono, 0, static_cast<std::size_t>(frames) * sizeof(float));
  }
  int lastSound = -1;  // the block's last nonzero frame
  if (magnitudes != 0) {
    // By bits, as `magnitudes` was found: with denormals treated as zero while the processor
    // runs, a subnormal compares equal to 0 and a float test would run off the block's start.
    lastSound = frames - 1;
    while (lastSound > 0 && (std::bit_cast<std::uint32_t>(mono[lastSound]) & 0x7fffffffu) == 0) {
      --lastSound;
    }
  }
  silentFrames_ = lastSound >= 0 ? frames - 1 - lastSound : silentFrames_ + frames;

  UpdateDirection(position);
  if (environment != environment_) {
    environment_ = environment;
    roomSettings_ = RoomForEnvironment(environment);
    room_.SetRoom(roomSettings_);
  }

  const float fadeEnd = enabled ? 1.0f : 0.0f;
  const float gainEnd = DecayGain(decay_, distanceMetres_);
  // A new processor's first block starts where it is meant to be; later ones ramp.
  const float fadeStart = started_ ? fade_ : fadeEnd;
  const float gainStart = started_ ? dryGain_ : gainEnd;
  // The room's feed follows the source's distance and gains and the enabled fade; its tail
  // rings on when the feed stops.
  const float wetEnd = RoomInputGain(decay_, roomSettings_, distanceMetres_) * fadeEnd;
  const float wetStart = started_ ? wetGain_ : wetEnd;
  started_ = true;
  fade_ = fadeEnd;
  dryGain_ = gainEnd;
  wetGain_ = wetEnd;

  if (SkipIdleBlock(frames, fadeStart, fadeEnd, stereo)) return;
  idle_ = false;
  if (catchUp_) CatchUpAfterIdle();

  if (fadeStart == 0.0f && fadeEnd == 0.0f) {
    // Faded out: silence, and a fresh start (history aside) when the source comes back.
    std::memset(stereo, 0, static_cast<std::size_t>(2 * frames) * sizeof(float));
    room_.Render(mono, wetStart, wetEnd, stereo, frames);
    warm_ = false;
    pastValid_ = false;
    return;
  }

  const bool moved = !warm_ || std::memcmp(filterDirection_, direction_, sizeof direction_) != 0;
  float startDelay[2] = {delayFrames_[0], delayFrames_[1]};
  float endDelay[2] = {delayFrames_[0], delayFrames_[1]};

  // Renders both ears with the work buffers at `scratch`; `known`: they are the set this
  // renderer used last, as it left them. `claim` holds the set, if they are one.
  auto convolve = [&](float* scratch, bool known, RenderScratchClaim* claim) noexcept {
    const RenderScratchLayout& layout = kernels_->scratchLayout;
    float* const spectrum = scratch + layout.spectrum;
    float* const product = scratch + layout.product;
    float* const work = scratch + layout.work;
    float* const fadeFrom = scratch + layout.fadeFrom;
    // Both ears' filters for a new direction.
    float* const incoming = claim != nullptr ? claim->incoming() : scratch + layout.incoming;
    const int filterFloats = kernels_->filterFloats();
    if (moved) {
      float* spectra[2] = {incoming, incoming + filterFloats};
      BlendFilters(direction_, spectra, endDelay);
    }
    ClampDelays(endDelay);
    if (!warm_) std::memcpy(startDelay, endDelay, sizeof endDelay);
    if (!known) {
      // Another renderer's products may lie above our filters' bins: clear them once.
      for (float* part : {product, product + stride_}) {
        std::memset(part + filterBins_, 0,
                    static_cast<std::size_t>(bins_ - filterBins_) * sizeof(float));
      }
      productTop_ = filterBins_;
    }
    const float* const newest = history_.data() + (historyFrames_ - fftSize_);
    const int pieceFloats = 2 * filterStride_;
    const auto Forward = [this, spectrum, work](const float* samples) {
      fft_->Forward(samples, spectrum, spectrum + stride_, work);
    };
    // product = the sum over the pieces of their input spectra times `filter`'s.
    auto Multiply = [this, &k, addProduct, spectrum, product, pieceFloats](const float* filter) {
      k.multiply(product, spectrum, filter, filterBins_, stride_, filterStride_, productTop_);
      productTop_ = filterBins_;
      for (int p = 1; p < partitions_; ++p) {
        addProduct(product, stride_, PastSpectrum(p), filterStride_, filter + p * pieceFloats,
                   filterStride_, filterBins_);
      }
    };
    // Each ear's inverse transform; its last `frames` frames are the block's part of the ear's
    // delay line, whose history goes just before them.
    float* const rendered[2] = {scratch + layout.rendered,
                                scratch + layout.rendered + layout.renderedStride};
    const int kept = fftSize_ - frames;  // first sample of the block in the inverse transform
    float* const lines[2] = {rendered[0] + kept - lineHistory_, rendered[1] + kept - lineHistory_};
    if (!warm_ && earlierPass_) {
      // Coming back: each delay line's history is the filter's rendering of the frames before
      // the block, from transforms that end there, a stretch of partitionFrames_ at a time.
      for (int ear = 0; ear < 2; ++ear) {
        const float* filter = moved ? incoming + ear * filterFloats : Filter(ear);
        for (int done = 0; done < lineHistory_; done += partitionFrames_) {
          // The transform whose last frame is `done` frames before the block's first.
          const float* const window = newest - frames - done;
          for (int p = 0; p < partitions_; ++p) {
            Forward(window - p * partitionFrames_);
            if (p == 0) {
              k.multiply(product, spectrum, filter, filterBins_, stride_, filterStride_,
                         productTop_);
              productTop_ = filterBins_;
            } else {
              addProduct(product, stride_, spectrum, stride_, filter + p * pieceFloats,
                         filterStride_, filterBins_);
            }
          }
          const int count = std::min(partitionFrames_, lineHistory_ - done);
          fft_->Inverse(product, product + stride_, rendered[ear], work, fftSize_ - count);
          std::memcpy(lineTails_[ear].data() + (lineHistory_ - done - count),
                      rendered[ear] + (fftSize_ - count),
                      static_cast<std::size_t>(count) * sizeof(float));
        }
      }
    }
    if (partitions_ > 1 && !(pastValid_ && frames == partitionFrames_)) {
      // The pieces' earlier input, which the last block did not leave: transformed afresh.
      for (int p = 1; p < partitions_; ++p) {
        Forward(newest - p * partitionFrames_);
        float* past = PastSpectrum(p);
        std::memcpy(past, spectrum, static_cast<std::size_t>(filterBins_) * sizeof(float));
        std::memcpy(past + filterStride_, spectrum + stride_,
                    static_cast<std::size_t>(filterBins_) * sizeof(float));
      }
    }
    Forward(newest);

    const bool crossfade = moved && warm_;
    const int shift = PowerOfTwo(frames) ? fftSize_ / (2 * frames) : 0;
    for (int ear = 0; ear < 2; ++ear) {
      float* const out = rendered[ear];
      float* const line = lines[ear];
      // The block's frames of the transform, or from `first` on.
      const auto Inverse = [this, product, out, work, kept](int first = -1) {
        fft_->Inverse(product, product + stride_, out, work, first < 0 ? kept : first);
      };
      const float* filter = moved ? incoming + ear * filterFloats : Filter(ear);
      const float* outgoing = Filter(ear);
      bool history = true;  // the line's history is lineTails_'s
      if (crossfade && shift > 0 && partitions_ > 1) {
        // The fade applies to the pieces' sums: summed first, they fade as one filter's would.
        float* const sumOld = scratch + layout.sums;
        float* const sumNew = sumOld + pieceFloats;
        for (float* sum : {sumOld, sumNew}) {
          const float* from = sum == sumOld ? outgoing : filter;
          std::memset(sum, 0, static_cast<std::size_t>(pieceFloats) * sizeof(float));
          addProduct(sum, filterStride_, spectrum, stride_, from, filterStride_, filterBins_);
          for (int p = 1; p < partitions_; ++p) {
            addProduct(sum, filterStride_, PastSpectrum(p), filterStride_, from + p * pieceFloats,
                       filterStride_, filterBins_);
          }
        }
        k.multiplyCrossfade(product, kernels_->unitSpectrum.data(), sumOld, sumNew, work,
                            filterBins_, bins_, stride_, filterStride_, shift);
        productTop_ = std::max(productTop_, CrossfadeBins(filterBins_, bins_, shift));
        Inverse();
      } else if (crossfade && shift > 0) {
        k.multiplyCrossfade(product, spectrum, outgoing, filter, work, filterBins_, bins_, stride_,
                            filterStride_, shift);
        productTop_ = std::max(productTop_, CrossfadeBins(filterBins_, bins_, shift));
        Inverse();
      } else if (crossfade) {
        Multiply(outgoing);
        Inverse();
        std::memcpy(fadeFrom, out + kept, static_cast<std::size_t>(frames) * sizeof(float));
        Multiply(filter);
        Inverse();
        const double step = 3.14159265358979323846 / frames;
        for (int n = 0; n < frames; ++n) {
          const float w = static_cast<float>(0.5 - 0.5 * std::cos(step * (n + 1)));
          float& sample = out[kept + n];
          sample = fadeFrom[n] + w * (sample - fadeFrom[n]);
        }
      } else {
        Multiply(filter);
        if (!warm_ && !earlierPass_) {
          // Coming back: the line's history is the same filter's rendering of earlier input,
          // which the transform holds just before the block (all of it past the filter's
          // length); where the history reaches further back, zeros.
          Inverse(std::max(0, kept - lineHistory_));
          history = false;
          if (lineHistory_ > kept) {
            std::memset(line, 0, static_cast<std::size_t>(lineHistory_ - kept) * sizeof(float));
          }
        } else {
          Inverse();
        }
      }
      if (history) {
        std::memcpy(line, lineTails_[ear].data(),
                    static_cast<std::size_t>(lineHistory_) * sizeof(float));
      }
    }
    const FractionalDelayTable& table = *kernels_->delayTable;
    const float* const reads[2] = {lines[0], lines[1]};
    k.readDelayed(reads, lineHistory_, startDelay, endDelay, gainStart * fadeStart,
                  gainEnd * fadeEnd, table.rows(), table.polynomial.data(), table.phases,
                  table.halfTaps, stereo, frames);
    for (int ear = 0; ear < 2; ++ear) {
      std::memcpy(lineTails_[ear].data(), lines[ear] + frames,
                  static_cast<std::size_t>(lineHistory_) * sizeof(float));
      delayFrames_[ear] = endDelay[ear];
    }
    if (moved) {
      // The new filters become the current ones: traded with the set, or copied.
      if (claim != nullptr) {
        claim->ExchangeIncoming(filters_);
      } else {
        std::memcpy(filters_.get(), incoming,
                    static_cast<std::size_t>(2 * filterFloats) * sizeof(float));
      }
    }
    if (partitions_ > 1) {
      // This block's spectrum is the next one's for piece 1, in the slot of the piece no longer
      // needed.
      pastHead_ = (pastHead_ + 1) % (partitions_ - 1);
      float* past = pastSpectra_.data() + static_cast<std::size_t>(pastHead_) * pieceFloats;
      std::memcpy(past, spectrum, static_cast<std::size_t>(filterBins_) * sizeof(float));
      std::memcpy(past + filterStride_, spectrum + stride_,
                  static_cast<std::size_t>(filterBins_) * sizeof(float));
      pastValid_ = true;
    }
  };
  RenderScratchClaim claim(*kernels_->scratch, this);
  if (claim.data() != nullptr) {
    convolve(claim.data(), claim.sameUser() && scratchKnown_, &claim);
    scratchKnown_ = true;
  } else {
    // Every set is held by other threads: no waiting for one. The set this renderer used last
    // must be cleared again when it next gets one, as productTop_ followed these buffers.
    if (!ownScratch_.empty()) {
      convolve(ownScratch_.data(), false, nullptr);
    } else {
      // Zeroed first, as a new set is: whatever a set holds is finite.
      auto onStack = [this, &convolve](float* scratch) noexcept {
        std::memset(scratch, 0,
                    static_cast<std::size_t>(kernels_->scratchLayout.withIncoming) * sizeof(float));
        convolve(scratch, false, nullptr);
      };
      WithStackScratch(onStack);
    }
    scratchKnown_ = false;
  }
  if (moved) std::memcpy(filterDirection_, direction_, sizeof direction_);
  warm_ = true;

  room_.Render(mono, wetStart, wetEnd, stereo, frames);
}

}  // namespace veltrix::binaural
