// Memory for the per-rate data's large arrays (hundreds of kilobytes to megabytes), mapped from
// the system and returned to it whole, instead of taken from the C runtime's heap. glibc maps such
// blocks too, but freeing one raises its mapping threshold for the whole process (up to 32 MB),
// after which every later allocation below that size, the host's included, stays in the heap;
// over load/unload cycles the freed rate data then leaves the heap fragmented and resident.
#pragma once

#include <cstddef>
#include <memory>

namespace veltrix::binaural {

// `bytes` (not zero) of page-aligned memory, or null when none is left. Not for the audio path.
void* AllocateLargeBlock(std::size_t bytes) noexcept;
// Returns a block of AllocateLargeBlock with the size it was asked for; null is ignored.
void FreeLargeBlock(void* block, std::size_t bytes) noexcept;
// Bytes of the blocks allocated and not yet freed, as asked for.
std::size_t LargeBlockBytes() noexcept;

// Owner of an array in a large block.
template <typename T>
struct LargeBlockRelease {
  std::size_t bytes = 0;
  void operator()(T* block) const noexcept { FreeLargeBlock(block, bytes); }
};
template <typename T>
using LargeArray = std::unique_ptr<T[], LargeBlockRelease<T>>;

// An array of `count` elements of a trivial type, left unset; null when out of memory.
template <typename T>
LargeArray<T> AllocateLargeArray(std::size_t count) noexcept {
  const std::size_t bytes = count * sizeof(T);
  return LargeArray<T>(static_cast<T*>(AllocateLargeBlock(bytes)), LargeBlockRelease<T>{bytes});
}

}  // namespace veltrix::binaural
