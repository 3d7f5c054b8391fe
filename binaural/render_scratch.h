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
// cross-fade spectrum with room for its shift: the two are never needed at once), fftSize frames
// of one inverse transform, the outgoing filter's rendering of a block, `sumFloats` for the
// outgoing and incoming filters' products summed over a partitioned filter's pieces, each ear's
// delay line for the block (`lineFloats` each, lineStride apart: its history, the block and the
// interpolator's reach), and both ears' filters for a new direction (`incomingFloats`).
struct RenderScratchLayout {
  int spectrum, product, work, rendered, fadeFrom, sums, line, lineStride, incoming, floats;
};
RenderScratchLayout LayoutRenderScratch(int fftSize, int bins, int stride, int workFloats,
                                        int maxBlockFrames, int sumFloats, int lineFloats,
                                        int incomingFloats) noexcept;

class RenderScratchSets {
 public:
  // `count` sets of `floats` floats. Allocates; throws std::bad_alloc.
  RenderScratchSets(int count, int floats);
  // As many sets of `floats` floats as the machine runs threads at once, 2 to 64, and no more
  // than 1.5 MB of them (29 sets at 48 kHz, 15 at 96 and 192 kHz): a thread holds at most one
  // set, so every thread finds one free unless the host renders at one rate on more threads
  // than that. May make a system call.
  static int CountForThisMachine(int floats) noexcept;

  int count() const noexcept { return count_; }

 private:
  friend class RenderScratchClaim;
  // busy is 1 while a block holds the set; acquire and release order its buffer's use.
  struct alignas(64) Set {
    std::atomic<std::int32_t> busy{0};
    const void* lastUser = nullptr;  // written by the holder
    float* data = nullptr;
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

 private:
  RenderScratchSets::Set* set_;
  float* data_;
  bool sameUser_;
};

}  // namespace veltrix::binaural
