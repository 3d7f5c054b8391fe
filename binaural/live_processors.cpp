/*
 * Keeps one process-wide atomic count, from which aliveness is read.
 */
#include "binaural/live_processors.h"

#include <atomic>
#include <cstdint>

namespace veltrix::binaural {
namespace {
constinit std::atomic<std::int32_t> liveProcessors{0};
}  // namespace

void CountProcessorCreated() noexcept { liveProcessors.fetch_add(1, std::memory_order_relaxed); }

// Release pairs with the acquire in AnyProcessorAlive: whoever reads zero also sees the destroying
// threads' earlier writes.
void CountProcessorDestroyed() noexcept { liveProcessors.fetch_sub(1, std::memory_order_release); }

bool AnyProcessorAlive() noexcept { return liveProcessors.load(std::memory_order_acquire) != 0; }

}  // namespace veltrix::binaural
