/*
 * Turns a table of directions, onset delays and responses, from memory or a file, into an HrtfSet
 * whose arrays point into the table bytes. A stream is read whole into a growing buffer and passed
 * to LoadHrtfSet, which validates it, counts the rings, allocates one block, has Build fill it and
 * then adds the direction mesh. The mesh is a separate allocation, so FreeHrtfSet releases both. A
 * failure returns null and leaves a reason in `why` when the caller gave one.
 */
#include "binaural/hrtf_set.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "abi/hrtf_table_format.h"
#include "binaural/direction_mesh.h"

namespace veltrix::binaural {
namespace {

namespace format = hrtf_table;

constexpr std::align_val_t kAlignment{64};
constexpr std::size_t kSetBytes = (sizeof(HrtfSet) + 63) / 64 * 64;
constexpr std::size_t kMaxTableBytes =
    format::LayoutFor(format::kMaxDirectionCount, format::kMaxTapCount).fileBytes;

// Next multiple of 64: 64 stays 64, 65 becomes 128. Keeps each part of the block aligned when the
// parts are laid end to end.
constexpr std::size_t RoundUp64(std::size_t bytes) { return (bytes + 63) / 64 * 64; }

// One block: the set, its rings, then (when copied) the table bytes, 64-byte aligned. Takes
// bytes that have validated; `tableBytes` is where the arrays are (inside the block or not).
HrtfSet* Build(unsigned char* block, const unsigned char* tableBytes, int ringCount) {
  format::Header header;
  std::memcpy(&header, tableBytes, sizeof header);
  const format::Layout layout = format::LayoutFor(header.directionCount, header.tapCount);
  auto floats = [&](std::size_t offset) {
    return reinterpret_cast<const float*>(tableBytes + offset);
  };
  HrtfRing* rings = reinterpret_cast<HrtfRing*>(block + kSetBytes);
  HrtfSet* set = new (block) HrtfSet{header.sampleRateHz,
                                     static_cast<int>(header.directionCount),
                                     static_cast<int>(header.tapCount),
                                     header.distanceMetres,
                                     floats(layout.azimuthDeg),
                                     floats(layout.elevationDeg),
                                     floats(layout.onsetDelayFrames),
                                     floats(layout.responses),
                                     ringCount,
                                     rings,
                                     nullptr};
  // Consecutive directions of equal elevation form one ring: elevations -10, -10, 0 give {-10, 0,
  // 2} and {0, 2, 1}. This split must match the count in LoadHrtfSet, which sized the ring array.
  int ring = -1;
  for (int i = 0; i < set->directionCount; ++i) {
    if (i == 0 || set->elevationDeg[i] != set->elevationDeg[i - 1]) {
      rings[++ring] = {set->elevationDeg[i], i, 0};
    }
    ++rings[ring].directionCount;
  }
  return set;
}

void Free(unsigned char* block) noexcept { ::operator delete(block, kAlignment); }

}  // namespace

const HrtfSet* LoadHrtfSet(const unsigned char* bytes, std::size_t size, bool copy,
                           const char** why) noexcept {
  const char* unused = nullptr;
  const char*& reason = why != nullptr ? *why : unused;
  try {
    // Comes before the header is used, since its counts size the block and index the arrays. A
    // null result means valid, and also clears the caller's reason.
    reason = format::ValidateHrtfTable(bytes, size);
    if (reason != nullptr) return nullptr;
  } catch (...) {  // out of memory for the coverage
    reason = "out of memory";
    return nullptr;
  }
  format::Header header;
  std::memcpy(&header, bytes, sizeof header);
  const int directions = static_cast<int>(header.directionCount);
  // Only the ring count is needed before the block exists; the bytes may be unaligned.
  const std::size_t elevations = format::LayoutFor(header.directionCount, 0).elevationDeg;
  int ringCount = 0;
  float last = 0.0f;
  for (int i = 0; i < directions; ++i) {
    const float e = format::ReadFloat(bytes, elevations + 4 * static_cast<std::size_t>(i));
    if (i == 0 || e != last) ++ringCount;
    last = e;
  }
  const std::size_t ringBytes = RoundUp64(sizeof(HrtfRing) * static_cast<std::size_t>(ringCount));
  // Without a copy the set points straight into the caller's bytes, so they must be aligned
  // already and must outlive the set.
  if (!copy && reinterpret_cast<std::uintptr_t>(bytes) % 64 != 0) {
    reason = "table bytes not 64-byte aligned";
    return nullptr;
  }
  const std::size_t blockBytes = kSetBytes + ringBytes + (copy ? RoundUp64(size) : 0);
  auto* block = static_cast<unsigned char*>(::operator new(blockBytes, kAlignment, std::nothrow));
  if (block == nullptr) {
    reason = "out of memory";
    return nullptr;
  }
  const unsigned char* table = bytes;
  if (copy) {
    // Starts on a 64-byte boundary, as the block does and both sizes ahead of it are multiples of
    // 64.
    unsigned char* owned = block + kSetBytes + ringBytes;
    std::memcpy(owned, bytes, size);
    table = owned;
  }
  HrtfSet* set = Build(block, table, ringCount);
  // Needs the arrays that Build has just set. If it fails there is no mesh to release, only the
  // block.
  set->mesh = BuildDirectionMesh(set->azimuthDeg, set->elevationDeg, set->directionCount);
  if (set->mesh == nullptr) {
    reason = "the directions cannot be triangulated around the listener (or out of memory)";
    Free(block);
    return nullptr;
  }
  return set;
}

const HrtfSet* LoadHrtfSetFile(const char* path, const char** why) noexcept {
  if (path == nullptr || path[0] == '\0') {
    if (why != nullptr) *why = "no file named";
    return nullptr;
  }
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    if (why != nullptr) *why = "cannot open the file";
    return nullptr;
  }
  const HrtfSet* set = LoadHrtfSetStream(file, why);
  std::fclose(file);
  return set;
}

const HrtfSet* LoadHrtfSetStream(std::FILE* file, const char** why) noexcept {
  const char* unused = nullptr;
  const char*& reason = why != nullptr ? *why : unused;
  // Read whole, at most one byte more than the largest valid table, so that an oversized or
  // endless file (a pipe, a device) is refused without being read further.
  const std::size_t limit = kMaxTableBytes + 1;
  std::size_t capacity = std::size_t{1} << 16;
  std::size_t size = 0;
  unsigned char* bytes = nullptr;
  const HrtfSet* set = nullptr;
  for (;;) {
    auto* grown = static_cast<unsigned char*>(::operator new(capacity, kAlignment, std::nothrow));
    if (grown == nullptr) {
      reason = "out of memory";
      break;
    }
    if (bytes != nullptr) std::memcpy(grown, bytes, size);
    Free(bytes);
    bytes = grown;
    size += std::fread(bytes + size, 1, capacity - size, file);
    // A short read means end of file or an error. A full buffer may have more behind it: a file of
    // exactly 65536 bytes fills the first buffer, and the next round reads nothing and ends here.
    if (size < capacity) {
      if (std::ferror(file)) {
        reason = "cannot read the file";
      } else {
        // Copied because this buffer is freed below, whatever the outcome.
        set = LoadHrtfSet(bytes, size, /*copy=*/true, &reason);
      }
      break;
    }
    // The limit is one byte above the largest table, so a table of that size still ends in a short
    // read and only a longer file gets here.
    if (capacity >= limit) {
      reason = "oversized: longer than any table";
      break;
    }
    capacity = capacity * 2 < limit ? capacity * 2 : limit;
  }
  Free(bytes);
  return set;
}

// The mesh goes first, as its pointer is stored in the block. Table bytes that were not copied
// stay with the caller.
void FreeHrtfSet(const HrtfSet* set) noexcept {
  if (set == nullptr) return;
  FreeDirectionMesh(set->mesh);
  Free(reinterpret_cast<unsigned char*>(const_cast<HrtfSet*>(set)));
}

}  // namespace veltrix::binaural
