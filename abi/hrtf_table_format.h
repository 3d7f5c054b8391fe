// The HRTF table file (.vhrtf): one measured set of head-related responses, already split into
// minimum-phase responses and onset delays. The build-time generator writes the embedded set in
// this format and veltrix-hrtf converts SOFA files to it; the plug-in reads tables that a game or
// a player supplies, so ValidateHrtfTable checks every size, value and the checksum before
// anything is allocated or used. Little-endian, fixed layout:
//
//   Header                              64 bytes
//   float azimuthDeg[directionCount]    [0, 360), counter-clockwise from the front (90 = left)
//   float elevationDeg[directionCount]  [-90, 90], up from the horizontal plane
//   float onsetDelayFrames[directionCount * 2]   left, right; fractional frames at the set's rate
//   zero padding to a multiple of 64 bytes
//   float responses[directionCount * 2 * tapCount]  left, right; minimum-phase, onset removed
//
// Directions are sorted by elevation, then by azimuth, with no direction twice. The checksum is
// FNV-1a (64 bits) over the whole file with the checksum field itself left out.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

namespace veltrix::hrtf_table {

inline constexpr std::uint32_t kMagic = 0x54524856u;  // "VHRT" in file byte order
inline constexpr std::uint32_t kVersion = 1;
inline constexpr int kEarCount = 2;  // 0 left, 1 right
inline constexpr std::uint32_t kMinSampleRateHz = 8000;
inline constexpr std::uint32_t kMaxSampleRateHz = 192000;
inline constexpr std::uint32_t kMaxDirectionCount = 4096;
inline constexpr std::uint32_t kMaxTapCount = 2048;
// Every tap count is a multiple of this, so that each response starts 64-byte aligned.
inline constexpr std::uint32_t kTapCountMultiple = 16;
// At most 25 ms of response (rate / 40 taps) and 50 ms of onset delay: the bounds that keep a
// set resampled to 192 kHz, and its block convolution, small.
inline constexpr std::uint32_t kRateToMaxTaps = 40;
inline constexpr std::uint32_t kRateToMaxOnsetFrames = 20;
// No tap of a response is larger (a measured response at 1 m peaks near 1).
inline constexpr float kMaxTapMagnitude = 1000.0f;
// A point of the sphere is covered when a measured direction lies within this angle; a set must
// cover at least half of the sphere.
inline constexpr double kCoverageRadiusDeg = 25.0;
inline constexpr double kMinCoveredFraction = 0.5;
// Nowhere farther than this from a measured direction: the directions surround the listener
// (more than 90 degrees would leave them all on one side).
inline constexpr double kMaxLargestGapDeg = 80.0;
inline constexpr int kCoverageSamplePoints = 2048;

// Owned by whoever holds the bytes; read by any thread once validated.
struct Header {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t fileBytes;  // the whole file, header included
  std::uint32_t sampleRateHz;
  std::uint32_t directionCount;
  std::uint32_t tapCount;
  float distanceMetres;  // of the measurement, as recorded; not used for rendering
  std::uint32_t reserved[7];
  std::uint64_t checksum;
};
static_assert(sizeof(Header) == 64);
static_assert(offsetof(Header, magic) == 0);
static_assert(offsetof(Header, version) == 4);
static_assert(offsetof(Header, fileBytes) == 8);
static_assert(offsetof(Header, sampleRateHz) == 12);
static_assert(offsetof(Header, directionCount) == 16);
static_assert(offsetof(Header, tapCount) == 20);
static_assert(offsetof(Header, distanceMetres) == 24);
static_assert(offsetof(Header, reserved) == 28);
static_assert(offsetof(Header, checksum) == 56);
static_assert(sizeof(float) == 4);

// Byte offsets of the arrays, for sizes within the bounds above (the file stays below 2^32).
struct Layout {
  std::size_t azimuthDeg;
  std::size_t elevationDeg;
  std::size_t onsetDelayFrames;
  std::size_t responses;
  std::size_t fileBytes;
};
constexpr Layout LayoutFor(std::uint32_t directionCount, std::uint32_t tapCount) {
  const std::size_t d = directionCount;
  const std::size_t azimuth = sizeof(Header);
  const std::size_t elevation = azimuth + 4 * d;
  const std::size_t delays = elevation + 4 * d;
  const std::size_t responses = (delays + 4 * d * kEarCount + 63) / 64 * 64;
  return {azimuth, elevation, delays, responses, responses + 4 * d * kEarCount * tapCount};
}
static_assert(LayoutFor(kMaxDirectionCount, kMaxTapCount).fileBytes < (std::size_t{1} << 32));
static_assert(LayoutFor(710, 480).responses % 64 == 0);

inline std::uint64_t Fnv1a(std::uint64_t hash, const unsigned char* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// The checksum of `size` bytes of a table (at least a header), its own field left out.
inline std::uint64_t Checksum(const unsigned char* bytes, std::size_t size) {
  constexpr std::size_t field = offsetof(Header, checksum);
  std::uint64_t hash = Fnv1a(0xcbf29ce484222325ull, bytes, field);
  return Fnv1a(hash, bytes + field + 8, size - field - 8);
}

inline float ReadFloat(const unsigned char* bytes, std::size_t offset) {
  float value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

struct Coverage {
  double coveredFraction;  // of the sphere, within kCoverageRadiusDeg of a measured direction
  double largestGapDeg;    // the farthest any point of the sphere lies from a measured direction
};

// Measured over kCoverageSamplePoints points spread evenly over the sphere (a Fibonacci
// lattice). `angleDeg(i)` gives direction i's azimuth and elevation.
template <typename Angles>
Coverage CoverageOf(std::uint32_t directionCount, Angles angleDeg) {
  constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;
  std::vector<double> unit(3 * static_cast<std::size_t>(directionCount));
  for (std::uint32_t i = 0; i < directionCount; ++i) {
    double azimuth = 0.0;
    double elevation = 0.0;
    angleDeg(i, azimuth, elevation);
    azimuth *= kRadiansPerDegree;
    elevation *= kRadiansPerDegree;
    unit[3 * i] = std::cos(elevation) * std::cos(azimuth);
    unit[3 * i + 1] = std::cos(elevation) * std::sin(azimuth);
    unit[3 * i + 2] = std::sin(elevation);
  }
  const double coveredCos = std::cos(kCoverageRadiusDeg * kRadiansPerDegree);
  const double golden = 3.14159265358979323846 * (3.0 - std::sqrt(5.0));
  int covered = 0;
  double worstCos = 1.0;
  for (int p = 0; p < kCoverageSamplePoints; ++p) {
    const double z = 1.0 - (2.0 * p + 1.0) / kCoverageSamplePoints;
    const double r = std::sqrt(1.0 - z * z);
    const double x = r * std::cos(golden * p);
    const double y = r * std::sin(golden * p);
    double nearestCos = -1.0;
    for (std::uint32_t i = 0; i < directionCount; ++i) {
      nearestCos =
          std::max(nearestCos, x * unit[3 * i] + y * unit[3 * i + 1] + z * unit[3 * i + 2]);
    }
    if (nearestCos >= coveredCos) ++covered;
    worstCos = std::min(worstCos, nearestCos);
  }
  return {static_cast<double>(covered) / kCoverageSamplePoints,
          std::acos(std::clamp(worstCos, -1.0, 1.0)) / kRadiansPerDegree};
}

// Why `size` bytes are not a usable table, or null when they are. Reads only inside the bytes
// (which need no alignment) and allocates only for the coverage, after every size is bounded.
inline const char* ValidateHrtfTable(const unsigned char* bytes, std::size_t size) {
  if (bytes == nullptr || size < sizeof(Header)) return "truncated: shorter than a table header";
  Header h;
  std::memcpy(&h, bytes, sizeof h);
  if (h.magic != kMagic) return "not an HRTF table (wrong magic number)";
  if (h.version != kVersion) return "an HRTF table of another format version";
  if (h.sampleRateHz < kMinSampleRateHz || h.sampleRateHz > kMaxSampleRateHz) {
    return "sample rate outside 8000 to 192000 Hz";
  }
  if (h.directionCount < 1 || h.directionCount > kMaxDirectionCount) {
    return "direction count outside 1 to 4096";
  }
  if (h.tapCount < kTapCountMultiple || h.tapCount > kMaxTapCount ||
      h.tapCount % kTapCountMultiple != 0 || h.tapCount > h.sampleRateHz / kRateToMaxTaps) {
    return "tap count not a multiple of 16 within 16 to 2048 and 25 ms";
  }
  const Layout layout = LayoutFor(h.directionCount, h.tapCount);
  if (h.fileBytes != layout.fileBytes) return "sizes do not match the recorded file length";
  if (size < layout.fileBytes) return "truncated";
  if (size > layout.fileBytes) return "oversized: bytes after the table";
  if (Checksum(bytes, size) != h.checksum) return "wrong checksum (damaged file)";

  for (std::uint32_t i = 0; i < h.directionCount; ++i) {
    const float azimuth = ReadFloat(bytes, layout.azimuthDeg + 4 * i);
    const float elevation = ReadFloat(bytes, layout.elevationDeg + 4 * i);
    if (!(azimuth >= 0.0f && azimuth < 360.0f) || !(elevation >= -90.0f && elevation <= 90.0f)) {
      return "direction angle out of range or not finite";
    }
    if (i > 0) {
      const float lastAzimuth = ReadFloat(bytes, layout.azimuthDeg + 4 * (i - 1));
      const float lastElevation = ReadFloat(bytes, layout.elevationDeg + 4 * (i - 1));
      if (elevation < lastElevation || (elevation == lastElevation && azimuth < lastAzimuth)) {
        return "directions not sorted by elevation and azimuth";
      }
      if (elevation == lastElevation && azimuth == lastAzimuth) return "duplicate directions";
    }
  }
  const float maxOnsetFrames = static_cast<float>(h.sampleRateHz / kRateToMaxOnsetFrames);
  for (std::uint32_t i = 0; i < h.directionCount * kEarCount; ++i) {
    const float delay = ReadFloat(bytes, layout.onsetDelayFrames + 4 * i);
    if (!(delay >= 0.0f && delay <= maxOnsetFrames)) {
      return "onset delay negative, over 50 ms or not finite";
    }
  }
  for (std::uint32_t r = 0; r < h.directionCount * kEarCount; ++r) {
    bool silent = true;
    for (std::uint32_t t = 0; t < h.tapCount; ++t) {
      const float tap = ReadFloat(bytes, layout.responses + 4 * (std::size_t{r} * h.tapCount + t));
      if (!(std::fabs(tap) <= kMaxTapMagnitude)) return "response sample too large or not finite";
      if (tap != 0.0f) silent = false;
    }
    if (silent) return "an all-zero response";
  }
  const Coverage coverage =
      CoverageOf(h.directionCount, [&](std::uint32_t i, double& a, double& e) {
        a = ReadFloat(bytes, layout.azimuthDeg + 4 * i);
        e = ReadFloat(bytes, layout.elevationDeg + 4 * i);
      });
  if (coverage.coveredFraction < kMinCoveredFraction) return "covers less than a hemisphere";
  if (coverage.largestGapDeg > kMaxLargestGapDeg) {
    return "directions all on one side of the listener";
  }
  return nullptr;
}

// A set to write: `directionCount` directions in any order, each with its two delays and two
// responses of `tapCount` taps (left, then right).
struct TableContents {
  std::uint32_t sampleRateHz = 0;
  std::uint32_t tapCount = 0;
  float distanceMetres = 0.0f;
  std::vector<float> azimuthDeg;
  std::vector<float> elevationDeg;
  std::vector<float> onsetDelayFrames;
  std::vector<float> responses;
};

// The file bytes of `contents`, directions sorted as the format wants. Sizes are the caller's
// to bound (ValidateHrtfTable on the result says whether the table is usable).
inline std::vector<unsigned char> WriteHrtfTable(const TableContents& contents) {
  const std::uint32_t directions = static_cast<std::uint32_t>(contents.azimuthDeg.size());
  const std::size_t taps = contents.tapCount;
  std::vector<std::uint32_t> order(directions);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (contents.elevationDeg[a] != contents.elevationDeg[b]) {
      return contents.elevationDeg[a] < contents.elevationDeg[b];
    }
    return contents.azimuthDeg[a] < contents.azimuthDeg[b];
  });
  const Layout layout = LayoutFor(directions, contents.tapCount);
  std::vector<unsigned char> bytes(layout.fileBytes, 0);
  auto put = [&](std::size_t offset, const float* values, std::size_t count) {
    std::memcpy(bytes.data() + offset, values, count * sizeof(float));
  };
  for (std::uint32_t i = 0; i < directions; ++i) {
    const std::uint32_t from = order[i];
    put(layout.azimuthDeg + 4 * i, &contents.azimuthDeg[from], 1);
    put(layout.elevationDeg + 4 * i, &contents.elevationDeg[from], 1);
    put(layout.onsetDelayFrames + 4 * kEarCount * i, &contents.onsetDelayFrames[kEarCount * from],
        kEarCount);
    put(layout.responses + 4 * kEarCount * taps * i, &contents.responses[kEarCount * taps * from],
        kEarCount * taps);
  }
  Header h{};
  h.magic = kMagic;
  h.version = kVersion;
  h.fileBytes = static_cast<std::uint32_t>(layout.fileBytes);
  h.sampleRateHz = contents.sampleRateHz;
  h.directionCount = directions;
  h.tapCount = contents.tapCount;
  h.distanceMetres = contents.distanceMetres;
  std::memcpy(bytes.data(), &h, sizeof h);
  h.checksum = Checksum(bytes.data(), bytes.size());
  std::memcpy(bytes.data(), &h, sizeof h);
  return bytes;
}

}  // namespace veltrix::hrtf_table
