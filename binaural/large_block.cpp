/*
 * Takes whole blocks from the system, by VirtualAlloc, mmap or otherwise aligned_alloc, and keeps
 * a running total of the bytes asked for. A block must be freed with the size it was allocated
 * with: the total is lowered by that size, and munmap unmaps by it.
 */
#include "binaural/large_block.h"

#include <atomic>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#else
#include <cstdlib>
#endif

namespace veltrix::binaural {
namespace {

constinit std::atomic<std::size_t> blockBytes{0};

void* Map(std::size_t bytes) noexcept {
#if defined(_WIN32)
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
#elif defined(__unix__) || defined(__APPLE__)
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
#else
  // aligned_alloc wants a size that is a multiple of the alignment, so 5000 bytes become 8192.
  return std::aligned_alloc(4096, (bytes + 4095) / 4096 * 4096);
#endif
}

}  // namespace

void* AllocateLargeBlock(std::size_t bytes) noexcept {
  if (bytes == 0) return nullptr;
  void* block = Map(bytes);
  if (block != nullptr) blockBytes.fetch_add(bytes, std::memory_order_relaxed);
  return block;
}

std::size_t LargeBlockBytes() noexcept { return blockBytes.load(std::memory_order_relaxed); }

void FreeLargeBlock(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  blockBytes.fetch_sub(bytes, std::memory_order_relaxed);
#if defined(_WIN32)
  (void)bytes;
  // MEM_RELEASE requires a size of 0 and gives back the whole reservation.
  VirtualFree(block, 0, MEM_RELEASE);
#elif defined(__unix__) || defined(__APPLE__)
  munmap(block, bytes);
#else
  (void)bytes;
  std::free(block);
#endif
}

}  // namespace veltrix::binaural
