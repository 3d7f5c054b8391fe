/*
 * Works out where each work buffer starts in a set, allocates the sets as one zeroed block, and
 * lends them to rendering blocks through an atomic flag per set. A claim takes the first free set
 * in its constructor and gives it back in its destructor, so the sets must outlive their claims.
 * Nothing here waits: a claim that finds no free set stays empty.
 */
#include "binaural/render_scratch.h"

#include <algorithm>
#include <cstring>
#include <new>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace veltrix::binaural {
namespace {

constexpr int kMinSets = 2;
constexpr int kMaxSets = 64;
constexpr long long kSetsBudgetBytes = 1'572'864;

// Rounds up to whole 64-byte lines of 16 floats: 17 gives 32, 0 stays 0.
int CacheLines(int floats) { return (floats + 15) / 16 * 16; }

}  // namespace

RenderScratchLayout LayoutRenderScratch(int fftSize, int bins, int stride, int workFloats,
                                        int maxBlockFrames, int sumFloats, int linePadFrames,
                                        int lineReachFrames, int incomingFloats) noexcept {
  RenderScratchLayout layout{};
  layout.spectrum = 0;
  layout.product = layout.spectrum + CacheLines(2 * stride);
  layout.work = layout.product + CacheLines(2 * stride);
  // The cross-fade spectrum may outgrow the transform's work: at 2048 points it takes 2 * (1025 +
  // 2048) = 6146 floats, rounded to 6160.
  layout.fadeFrom = layout.work + CacheLines(std::max(workFloats, 2 * (bins + fftSize)));
  layout.sums = layout.fadeFrom + CacheLines(maxBlockFrames);
  const int pad = CacheLines(std::max(linePadFrames, 0));
  layout.rendered = layout.sums + CacheLines(sumFloats) + pad;
  layout.renderedStride = CacheLines(fftSize + std::max(lineReachFrames, 0)) + pad;
  // The stride includes the pad before the next ear's transform; no ear follows the second, so one
  // pad comes off.
  layout.floats = layout.rendered + 2 * layout.renderedStride - pad;
  layout.incoming = layout.floats;
  layout.withIncoming = layout.incoming + CacheLines(incomingFloats);
  return layout;
}

RenderScratchSets::RenderScratchSets(int count, int floats, int incomingFloats)
    : count_(std::max(count, 1)), sets_(new Set[static_cast<std::size_t>(count_)]) {
  const std::size_t perSet = static_cast<std::size_t>(CacheLines(std::max(floats, 1)));
  buffers_ = AllocateLargeArray<float>(perSet * static_cast<std::size_t>(count_));
  if (buffers_ == nullptr) throw std::bad_alloc();
  std::memset(buffers_.get(), 0, perSet * static_cast<std::size_t>(count_) * sizeof(float));
  for (int i = 0; i < count_; ++i) {
    Set& set = sets_[static_cast<std::size_t>(i)];
    set.data = buffers_.get() + perSet * static_cast<std::size_t>(i);
    set.incoming = AllocateIncoming(incomingFloats);
  }
}

std::unique_ptr<float[]> RenderScratchSets::AllocateIncoming(int floats) {
  return std::unique_ptr<float[]>(new float[static_cast<std::size_t>(std::max(floats, 1))]());
}

int RenderScratchSets::CountForThisMachine(int floats) noexcept {
  // From the C runtime or the system, not std::thread, whose static runtime brings in thread
  // creation.
#if defined(_WIN32)
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const long threads = static_cast<long>(system.dwNumberOfProcessors);
#else
  const long threads = sysconf(_SC_NPROCESSORS_ONLN);
#endif
  // 100,000 floats take 400,000 bytes, so 3 sets fit; at 1,000,000 floats the quotient is 0 and
  // kMinSets still grants 2.
  const long long affordable =
      kSetsBudgetBytes / (std::max(floats, 1) * static_cast<long long>(sizeof(float)));
  const long long most =
      std::clamp(affordable, static_cast<long long>(kMinSets), static_cast<long long>(kMaxSets));
  // A failed sysconf (-1) also ends at kMinSets.
  return static_cast<int>(
      std::clamp(static_cast<long long>(threads), static_cast<long long>(kMinSets), most));
}

RenderScratchClaim::RenderScratchClaim(RenderScratchSets& sets, const void* user) noexcept
    : set_(nullptr), data_(nullptr), sameUser_(false) {
  for (int i = 0; i < sets.count_; ++i) {
    RenderScratchSets::Set& set = sets.sets_[static_cast<std::size_t>(i)];
    std::int32_t free = 0;
    // The plain load passes over held sets without writing to their cache line; the exchange
    // settles a race between threads that both read 0.
    if (set.busy.load(std::memory_order_relaxed) == 0 &&
        set.busy.compare_exchange_strong(free, 1, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
      set_ = &set;
      data_ = set.data;
      sameUser_ = set.lastUser == user;
      set.lastUser = user;
      return;
    }
  }
}

RenderScratchClaim::~RenderScratchClaim() {
  // Release hands the buffer's contents and lastUser, a plain field, to the next claim's acquire.
  if (set_ != nullptr) set_->busy.store(0, std::memory_order_release);
}

}  // namespace veltrix::binaural
