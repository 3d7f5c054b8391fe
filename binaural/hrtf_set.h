// A measured HRTF set loaded from a table (abi/hrtf_table_format.h): the embedded one, or one a
// game or a player supplies as a file. One loader for both; nothing is used before the whole
// table has validated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace veltrix::binaural {

struct DirectionMesh;

// One elevation ring of a set: consecutive directions of one elevation, by increasing azimuth.
struct HrtfRing {
  float elevationDeg;
  int firstDirection;
  int directionCount;
};

// Immutable once loaded; any thread may read it. The arrays point into the table's bytes (which
// the set owns, or which are the library's embedded data).
struct HrtfSet {
  std::uint32_t sampleRateHz;
  int directionCount;
  int tapCount;  // a multiple of 16; each response starts 64-byte aligned
  float distanceMetres;
  const float* azimuthDeg;        // [0, 360), counter-clockwise from the front: 90 is the left
  const float* elevationDeg;      // up from the horizontal plane
  const float* onsetDelayFrames;  // directionCount x 2 ears (left, right), at sampleRateHz
  const float* responses;         // directionCount x 2 ears x tapCount, minimum-phase
  int ringCount;
  const HrtfRing* rings;      // by increasing elevation
  const DirectionMesh* mesh;  // the directions' triangulation, owned by the set
};

// Validates `size` bytes of a table and loads them: into memory of its own (`copy`), or pointing
// into the bytes, which must then stay, 64-byte aligned, for as long as the set. Null when the
// table does not validate (`why`, when given, says why) or when out of memory. Never throws.
const HrtfSet* LoadHrtfSet(const unsigned char* bytes, std::size_t size, bool copy,
                           const char** why = nullptr) noexcept;
// The table in the file at `path`, read whole (files longer than any valid table are refused
// before anything is allocated for them).
const HrtfSet* LoadHrtfSetFile(const char* path, const char** why = nullptr) noexcept;
// The same from an open file, read from where it stands to its end; the caller closes it.
const HrtfSet* LoadHrtfSetStream(std::FILE* file, const char** why = nullptr) noexcept;
void FreeHrtfSet(const HrtfSet* set) noexcept;

// The set embedded in the library, loaded on the first call. Null only when out of memory.
const HrtfSet* EmbeddedHrtfSet() noexcept;

// The set every processor renders from, chosen once, on the first call that succeeds: the table
// that the environment variable VELTRIX_HRTF names, otherwise veltrix_spatializer.vhrtf beside
// the library, otherwise the embedded set. A table that does not validate is passed over
// silently. Thread-safe; allocates only on the first call (processor build time, never the
// audio path). Null only when out of memory.
const HrtfSet* ActiveHrtfSet() noexcept;
// Whether the active set is one from a file rather than the embedded one; chooses it if needed.
bool ActiveHrtfSetIsChosen() noexcept;

// The name of the table file looked for beside the library, and the variable naming one.
inline constexpr char kHrtfFileName[] = "veltrix_spatializer.vhrtf";
inline constexpr char kHrtfVariable[] = "VELTRIX_HRTF";

}  // namespace veltrix::binaural
