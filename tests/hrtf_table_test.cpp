// The HRTF table format and its one loader: what validates, what is refused and why, and what a
// loaded set holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "abi/hrtf_table_format.h"
#include "binaural/hrtf_set.h"
#include "tests/support/synthetic_tables.h"

namespace veltrix::binaural {
namespace {

namespace format = hrtf_table;
using Bytes = std::vector<unsigned char>;

// Builds small HRTF tables in memory, damages or rearranges chosen parts, and checks what
// ValidateHrtfTable and LoadHrtfSet make of them. The helpers work on raw bytes: LayoutOf turns
// the header's counts into array offsets, PutFloat writes a value at such an offset, and Reseal
// then makes the checksum match, so that a check behind the checksum can be reached. A set the
// loader returns belongs to the caller, who gives it back with FreeHrtfSet.
format::Header HeaderOf(const Bytes& bytes) {
  format::Header h;
  std::memcpy(&h, bytes.data(), sizeof h);
  return h;
}

// Must follow the last edit, as the checksum covers the contents. The bytes must hold at least a
// whole header, but its counts may be wrong, because the length is taken from the vector.
void Reseal(Bytes& bytes) {
  format::Header h = HeaderOf(bytes);
  h.checksum = format::Checksum(bytes.data(), bytes.size());
  std::memcpy(bytes.data(), &h, sizeof h);
}

void PutFloat(Bytes& bytes, std::size_t offset, float value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Meant for an intact table: the offsets follow from the header's counts, so a damaged count would
// move them.
format::Layout LayoutOf(const Bytes& bytes) {
  const format::Header h = HeaderOf(bytes);
  return format::LayoutFor(h.directionCount, h.tapCount);
}

TEST(HrtfTable, WrittenTableValidatesAndLoadsWithItsRings) {
  const Bytes bytes = testing::SmallValidTable();
  ASSERT_EQ(format::ValidateHrtfTable(bytes.data(), bytes.size()), nullptr);
  const HrtfSet* set = LoadHrtfSet(bytes.data(), bytes.size(), /*copy=*/true);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->sampleRateHz, 8000u);
  EXPECT_EQ(set->tapCount, 16);
  // Five rings of 12 directions, from -60 to 60 degrees, and a single direction at the pole make
  // 61. Ring 5 therefore starts at direction 60 and lies at -60 + 30 * 5 = 90 degrees.
  EXPECT_EQ(set->directionCount, 5 * 12 + 1);
  ASSERT_EQ(set->ringCount, 6);
  for (int r = 0; r < set->ringCount; ++r) {
    EXPECT_EQ(set->rings[r].elevationDeg, -60.0f + 30.0f * r);
    EXPECT_EQ(set->rings[r].firstDirection, 12 * r);
    EXPECT_EQ(set->rings[r].directionCount, r == 5 ? 1 : 12);
  }
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(set->responses) % 64, 0u);
  // Direction 3 of the lowest ring is at azimuth 90, the left: its left response is louder.
  EXPECT_EQ(set->azimuthDeg[3], 90.0f);
  // Responses are ordered by direction, then ear, then tap: with 16 taps, direction 3 has its left
  // response at index 96 and its right at 112. Only the first tap of each is compared.
  EXPECT_GT(set->responses[(3 * 2 + 0) * 16], set->responses[(3 * 2 + 1) * 16]);
  FreeHrtfSet(set);
}

TEST(HrtfTable, WriterSortsDirections) {
  format::TableContents t = testing::SyntheticTable(8000, 16, {-60, -30, 0, 30, 60, 90}, 12);
  std::reverse(t.azimuthDeg.begin(), t.azimuthDeg.end());
  std::reverse(t.elevationDeg.begin(), t.elevationDeg.end());
  // Unsorted directions are a ground for refusal, so validation alone shows that the writer put
  // them in order.
  const Bytes bytes = format::WriteHrtfTable(t);
  EXPECT_EQ(format::ValidateHrtfTable(bytes.data(), bytes.size()), nullptr);
}

// Each damaged table is refused with its reason, whether or not its checksum was made to match.
TEST(HrtfTable, DamagedTablesAreRefusedWithTheirReason) {
  const Bytes valid = testing::SmallValidTable();
  const format::Layout layout = LayoutOf(valid);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    // False where the refusal comes before the checksum is looked at or is the checksum's own;
    // true where a later check is wanted, which a stale checksum would hide.
    bool reseal;
    const char* reason;
  };
  // The edits rest on the small table's shape. Its 61 directions fit in byte 16, so clearing that
  // gives zero, while 0x20 in byte 17 gives 8192. A response is 16 * 4 = 64 bytes, so the silent
  // one is the first direction's right ear. Azimuths run 0, 30, 60: setting the second to 0
  // repeats the first, and 350 puts it out of order before the third.
  const Case cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }, false, "truncated"},
      {"cut short", [](Bytes& b) { b.pop_back(); }, false, "truncated"},
      {"trailing byte", [](Bytes& b) { b.push_back(0); }, false, "oversized"},
      {"magic", [](Bytes& b) { b[0] ^= 1; }, false, "wrong magic"},
      {"version", [](Bytes& b) { b[4] = 2; }, true, "another format version"},
      {"flipped bit", [&](Bytes& b) { b[layout.responses + 5] ^= 4; }, false, "checksum"},
      {"checksum", [](Bytes& b) { b[60] ^= 1; }, false, "checksum"},
      {"rate", [](Bytes& b) { b[12] = 0x3f, b[13] = 0x1f; }, true, "sample rate"},  // 7999
      {"directions", [](Bytes& b) { b[16] = 0, b[17] = 0x20; }, true, "direction count"},
      {"no directions", [](Bytes& b) { b[16] = 0; }, true, "direction count"},
      {"taps", [](Bytes& b) { b[20] = 17; }, true, "tap count"},
      {"recorded length", [](Bytes& b) { b[8] ^= 0x40; }, true, "file length"},
      {"nan tap", [&](Bytes& b) { PutFloat(b, layout.responses + 8, nan); }, true, "not finite"},
      {"huge tap", [&](Bytes& b) { PutFloat(b, layout.responses, 1e30f); }, true, "too large"},
      {"silent response", [&](Bytes& b) { std::memset(b.data() + layout.responses + 64, 0, 64); },
       true, "all-zero"},
      {"nan azimuth", [&](Bytes& b) { PutFloat(b, layout.azimuthDeg + 4, nan); }, true, "angle"},
      {"elevation", [&](Bytes& b) { PutFloat(b, layout.elevationDeg, -91.0f); }, true, "angle"},
      {"duplicate", [&](Bytes& b) { PutFloat(b, layout.azimuthDeg + 4, 0.0f); }, true, "duplicate"},
      {"unsorted", [&](Bytes& b) { PutFloat(b, layout.azimuthDeg + 4, 350.0f); }, true,
       "not sorted"},
      {"negative delay", [&](Bytes& b) { PutFloat(b, layout.onsetDelayFrames, -1.0f); }, true,
       "onset delay"},
      {"endless delay", [&](Bytes& b) { PutFloat(b, layout.onsetDelayFrames, 1e9f); }, true,
       "onset delay"},
  };
  for (const Case& c : cases) {
    Bytes bytes = valid;
    c.damage(bytes);
    if (c.reseal) Reseal(bytes);
    const char* why = format::ValidateHrtfTable(bytes.data(), bytes.size());
    ASSERT_NE(why, nullptr) << c.name;
    EXPECT_NE(std::strstr(why, c.reason), nullptr) << c.name << ": " << why;
    const char* loadWhy = nullptr;
    // The loader must pass on the validator's reason word for word, not merely refuse.
    EXPECT_EQ(LoadHrtfSet(bytes.data(), bytes.size(), /*copy=*/true, &loadWhy), nullptr);
    EXPECT_STREQ(loadWhy, why) << c.name;
  }
}

// Sets that leave too much of the sphere unmeasured are refused; those that surround the
// listener load (and triangulate).
TEST(HrtfTable, ASetMustSurroundTheListener) {
  struct Case {
    std::initializer_list<float> elevationsDeg;
    const char* reason;  // null: valid
  };
  // Wide coverage alone is not enough: the rings from 0 to 90 get past the hemisphere check and
  // are refused for having nothing below. The belt from -30 to 30 is valid although neither pole
  // is measured.
  const Case cases[] = {
      {{0}, "covers less than a hemisphere"},       // the horizontal plane alone
      {{60, 90}, "covers less than a hemisphere"},  // a cap above the head
      {{0, 30, 60, 90}, "directions all on one side of the listener"},  // nothing below
      {{-30, 0, 30}, nullptr},  // a belt round the head, wider than the hemisphere
      {{-40, -10, 20, 50, 80}, nullptr},
  };
  for (const Case& c : cases) {
    const Bytes bytes =
        format::WriteHrtfTable(testing::SyntheticTable(8000, 16, c.elevationsDeg, 24));
    const char* why = format::ValidateHrtfTable(bytes.data(), bytes.size());
    const HrtfSet* set = LoadHrtfSet(bytes.data(), bytes.size(), /*copy=*/true);
    if (c.reason == nullptr) {
      EXPECT_EQ(why, nullptr) << why;
      EXPECT_NE(set, nullptr);
    } else {
      ASSERT_NE(why, nullptr);
      EXPECT_STREQ(why, c.reason);
      EXPECT_EQ(set, nullptr);
    }
    // Reached with a null set in the refused cases, which FreeHrtfSet has to accept.
    FreeHrtfSet(set);
  }
}

TEST(HrtfTable, CoverageOfAnEvenGridHasNoGap) {
  const Bytes bytes = format::WriteHrtfTable(
      testing::SyntheticTable(8000, 16, {-80, -60, -40, -20, 0, 20, 40, 60, 80}, 36));
  const format::Layout layout = LayoutOf(bytes);
  const format::Coverage coverage = format::CoverageOf(
      HeaderOf(bytes).directionCount, [&](std::uint32_t i, double& a, double& e) {
        a = format::ReadFloat(bytes.data(), layout.azimuthDeg + 4 * i);
        e = format::ReadFloat(bytes.data(), layout.elevationDeg + 4 * i);
      });
  // The centre of a cell next to the equator is 10 degrees from the nearest ring and 5 from the
  // nearest azimuth, about sqrt(100 + 25) = 11.2 from a direction, so 12 holds with little to
  // spare.
  constexpr double kGridGapDeg = 12.0;  // half the 20-degree ring spacing, and the poles' 10
  EXPECT_EQ(coverage.coveredFraction, 1.0);
  EXPECT_LT(coverage.largestGapDeg, kGridGapDeg);
}

TEST(HrtfTable, BorrowedBytesMustBeAligned) {
  const Bytes valid = testing::SmallValidTable();
  // The step to a 64-byte boundary is 1 to 64 bytes, a full 64 when the storage is already
  // aligned, and the shift further down takes 4 more, so 128 spare bytes are enough.
  std::vector<unsigned char> storage(valid.size() + 128);
  unsigned char* aligned =
      storage.data() + (64 - reinterpret_cast<std::uintptr_t>(storage.data()) % 64);
  std::memcpy(aligned, valid.data(), valid.size());
  const HrtfSet* borrowed = LoadHrtfSet(aligned, valid.size(), /*copy=*/false);
  ASSERT_NE(borrowed, nullptr);
  // The pointer leads into the caller's buffer, so nothing was copied and the bytes must stay in
  // place until the set is freed.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(borrowed->azimuthDeg), aligned + 64);
  FreeHrtfSet(borrowed);
  // The same valid bytes 4 further on, which leaves misalignment as the ground for refusal;
  // memmove is needed because the ranges overlap.
  std::memmove(aligned + 4, aligned, valid.size());
  EXPECT_EQ(LoadHrtfSet(aligned + 4, valid.size(), /*copy=*/false), nullptr);
}

TEST(HrtfTable, FilesAreReadWholeAndBounded) {
  const std::string path = ::testing::TempDir() + "hrtf_table_test.vhrtf";
  const Bytes valid = testing::SmallValidTable();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(valid.data(), 1, valid.size(), file), valid.size());
  std::fclose(file);
  const HrtfSet* set = LoadHrtfSetFile(path.c_str());
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->directionCount, 61);
  FreeHrtfSet(set);
  std::remove(path.c_str());

  const char* why = nullptr;
  EXPECT_EQ(LoadHrtfSetFile(path.c_str(), &why), nullptr);
  EXPECT_STREQ(why, "cannot open the file");
  // An endless file is read only up to the largest table's length.
  EXPECT_EQ(LoadHrtfSetFile("/dev/zero", &why), nullptr);
  EXPECT_STREQ(why, "oversized: longer than any table");
  // This path opens but yields no bytes, so an empty file is told apart from one that cannot be
  // opened.
  EXPECT_EQ(LoadHrtfSetFile("/dev/null", &why), nullptr);
  EXPECT_STREQ(why, "truncated: shorter than a table header");
}

}  // namespace
}  // namespace veltrix::binaural
