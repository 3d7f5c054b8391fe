// The work buffers of a block's rendering that hold nothing from one block to the next (the
// input's spectrum, the product, the transform's work, one inverse transform's output), shared
// by the renderers of a rate: one set per thread rendering at the moment rather than one per
// voice. A block claims a free set as it starts and gives it back as it ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "binaural/large_block.h"

namespace veltrix::binaural {

// Where each buffer starts in a set, in floats, each on a cache line of its own: the input's
// spectrum and the product (split, 2 * stride each), the transform's work (which also holds the
// cross-fade spectrum with room for its shift: the two are never needed at once), the outgoing
// filter's rendering of a block, `sumFloats` for the outgoing and incoming filters' products
// summed over a partitioned filter's pieces, and per ear (renderedStride apart) fftSize frames
// of its inverse transform, which is also the ear's delay line for the block: the block's frames
// are the transform's last, the line's history is copied in just before them (over frames the
// transform throws away; `linePadFrames` more before the transform where a long history needs
// them) and `lineReachFrames` follow for the interpolator's reach. A set's filters for a new
// direction are a buffer of their own (RenderScratchClaim::ExchangeIncoming); `incoming` is
// where the stack's and a renderer's own work buffers hold them instead, `floats` on from the
// start, `withIncoming` floats in all.
struct RenderScratchLayout {
  int spectrum, product, work, fadeFrom, sums, rendered, renderedStride, incoming, floats,
      withIncoming;
};
RenderScratchLayout LayoutRenderScratch(int fftSize, int bins, int stride, int workFloats,
                                        int maxBlockFrames, int sumFloats, int linePadFrames,
                                        int lineReachFrames, int incomingFloats) noexcept;

class RenderScratchSets {
 public:
  // `count` sets of `floats` floats, each with an incoming buffer of `incomingFloats`, zeroed.
  // Allocates; throws std::bad_alloc.
  RenderScratchSets(int count, int floats, int incomingFloats);
  // As many sets of `floats` floats as the machine runs threads at once, 2 to 64, and no more
  // than 1.5 MB of them (29 sets at 48 kHz, 15 at 96 and 192 kHz): a thread holds at most one
  // set, so every thread finds one free unless the host renders at one rate on more threads
  // than that. May make a system call.
  static int CountForThisMachine(int floats) noexcept;
  // Allocates `floats` zeroed floats in the form ExchangeIncoming trades: a renderer's filters.
  // Throws std::bad_alloc.
  static std::unique_ptr<float[]> AllocateIncoming(int floats);

  int count() const noexcept { return count_; }

 private:
  friend class RenderScratchClaim;
  // busy is 1 while a block holds the set; acquire and release order its buffer's use.
  struct alignas(64) Set {
    std::atomic<std::int32_t> busy{0};
    const void* lastUser = nullptr;  // written by the holder
    float* data = nullptr;
    // Owned by the set while no block holds it; a holder may trade it for a buffer of its own.
    std::unique_ptr<float[]> incoming;
  };
  int count_;
  std::unique_ptr<Set[]> sets_;
  // Every set's buffers in one block of their own, returned to the system with the rate.
  LargeArray<float> buffers_;
};

// One block's claim on a free set: no allocation, no lock, no wait. A set is free whenever no
// more threads than there are sets render at the rate at once; a claim that finds every set
// held at once holds none (data() is null) and the block renders with work buffers of its own.
class RenderScratchClaim {
 public:
  // `user` tells whether the set was last held by the same renderer. Looks at each set once.
  RenderScratchClaim(RenderScratchSets& sets, const void* user) noexcept;
  ~RenderScratchClaim();
  RenderScratchClaim(const RenderScratchClaim&) = delete;
  RenderScratchClaim& operator=(const RenderScratchClaim&) = delete;

  float* data() const noexcept { return data_; }  // null: every set was held
  // The set holds what `user`'s last block left in it.
  bool sameUser() const noexcept { return sameUser_; }
  // The set's buffer for a new direction's filters (null when data() is); what it holds is
  // finite and otherwise left by whoever last traded for it.
  float* incoming() const noexcept { return set_ != nullptr ? set_->incoming.get() : nullptr; }
  // Trades the set's incoming buffer for `mine`, which must come from AllocateIncoming with the
  // same size (the rate's): a new direction's filters become the holder's without a copy, and
  // the holder's last ones the set's buffer for the next block. No allocation.
  void ExchangeIncoming(std::unique_ptr<float[]>& mine) noexcept {
    if (set_ != nullptr) set_->incoming.swap(mine);
  }

 private:
  RenderScratchSets::Set* set_;
  float* data_;
  bool sameUser_;
};

}  // namespace veltrix::binaural
