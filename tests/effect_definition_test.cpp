// The effect definition and its parameter rows, read byte by byte as the host reads them.
#include "core/effect_definition.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "abi/entry_point.h"
#include "core/block_renderer.h"
#include "core/effect_instance.h"
#include "core/processor_rebuild.h"
#include "tests/support/recording_processor.h"
#include "tests/support/test_voice.h"

namespace veltrix::testing {
namespace {

// Checks the definition record and parameter rows at fixed byte offsets, as a host would read
// them, so that a moved or resized field fails even though test and library share one header. The
// first fixture gets the shared definition through the entry, and At copies each value out with
// memcpy, which needs no alignment. PoisonedTable and the final test instead call DefineParameter
// on tables they allocate, where unwritten bytes and the row count can be watched. The gains last
// applied are shared state that feeds the defaults of new tables, so the fixture stores known ones
// before each test body runs.
template <typename T>
T At(const void* base, std::size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const unsigned char*>(base) + offset, sizeof value);
  return value;
}

class EffectDefinitionTest : public ::testing::Test {
 protected:
  // The gains must be in place before a test first calls the entry, because the definition takes
  // its gain defaults from them when it is built.
  void SetUp() override {
    ResetPlatform();
    StoreLastAppliedGains(kLoadedGains);
  }

  // Uses EXPECT because ASSERT needs a function returning void. A failure therefore doesn't stop
  // the test here, and the null check is left to the caller.
  static const AudioEffectDefinition* HostDefinition() {
    AudioEffectDefinition** table = nullptr;
    EXPECT_EQ(VantorGetAudioEffectDefinitions(&table), 1);
    return table != nullptr ? table[0] : nullptr;
  }
};

TEST_F(EffectDefinitionTest, RecordBytesAsTheHostReadsThem) {
  const AudioEffectDefinition* definition = HostDefinition();
  ASSERT_NE(definition, nullptr);
  struct Word {
    std::size_t offset;
    std::uint32_t value;
  };
  // The first value, 136, matches the extent of the record: the last pointer checked below starts
  // at 128 and takes 8 bytes.
  const Word words[] = {
      {0, 136}, {4, 64}, {8, 0x00010300}, {12, 0x00010000}, {16, 0}, {20, 5},
  };
  for (const Word& word : words) {
    EXPECT_EQ(At<std::uint32_t>(definition, word.offset), word.value) << "offset " << word.offset;
  }
  // Read as eight bytes, so that stray bits in the upper half fail as well.
  EXPECT_EQ(At<std::uint64_t>(definition, 24), 2u);

  char name[32];
  std::memcpy(name, reinterpret_cast<const char*>(definition) + 32, sizeof name);
  EXPECT_STREQ(name, "Veltrix Spatializer");
  // The text has 19 characters, so bytes 19 to 31 are terminator and padding. EXPECT_STREQ stops
  // at the first zero and would not notice leftovers behind it.
  for (std::size_t i = 19; i < sizeof name; ++i) EXPECT_EQ(name[i], '\0') << "name byte " << i;

  struct Slot {
    std::size_t offset;
    const void* value;
  };
  const Slot slots[] = {
      {64, reinterpret_cast<const void*>(&CreateCallback)},
      {72, reinterpret_cast<const void*>(&ReleaseCallback)},
      {80, nullptr},
      {88, reinterpret_cast<const void*>(&ProcessCallback)},
      {96, nullptr},
      {104, definition->parameterTable},
      {112, reinterpret_cast<const void*>(&SetFloatParameterCallback)},
      {120, reinterpret_cast<const void*>(&GetFloatParameterCallback)},
      {128, reinterpret_cast<const void*>(&ReservedQueryCallback)},
  };
  for (const Slot& slot : slots) {
    EXPECT_EQ(At<const void*>(definition, slot.offset), slot.value) << "offset " << slot.offset;
  }
  // The slot at 104 was compared with this same member, so a null table would have passed there.
  EXPECT_NE(definition->parameterTable, nullptr);
}

TEST_F(EffectDefinitionTest, ParameterRowsAsTheHostReadsThem) {
  struct Row {
    const char* name;
    const char* description;
    // The limits are compared as bit patterns, which tells -0.0 from 0.0 where float equality
    // would not.
    std::uint32_t minimumBits;
    std::uint32_t maximumBits;
    float defaultValue;
  };
  // UnityGainDist gives its limits as bits: 0x3D4CCCCD is the float nearest to 0.05, which the
  // last check of this test confirms, and 0x7F7FFFFF is the largest finite float.
  const Row rows[] = {
      {"CutoffDist", "HRTF cutoff distance", Bits(0.0f), Bits(10000.0f), 999.0f},
      {"Environment", "Environment size", Bits(0.0f), Bits(3.0f), 1.0f},
      {"MinGain", "Minimum gain allowed for room modelling", Bits(-96.0f), Bits(12.0f), -96.0f},
      {"MaxGain", "Maximum gain allowed for room modelling", Bits(-96.0f), Bits(12.0f), 12.0f},
      {"UnityGainDist", "Distance at which the gain applied is 0dB", 0x3D4CCCCDu, 0x7F7FFFFFu,
       1.0f},
  };
  const AudioEffectDefinition* definition = HostDefinition();
  ASSERT_NE(definition, nullptr);
  const auto* table = reinterpret_cast<const unsigned char*>(definition->parameterTable);
  std::set<const char*> descriptions;
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(rows[i].name);
    // Rows are 64 bytes apart: row 4 starts at 256 and the table ends at 320, the bound used for
    // the description check below.
    const unsigned char* row = table + 64 * i;
    EXPECT_STREQ(reinterpret_cast<const char*>(row), rows[i].name);
    EXPECT_EQ(row[16], 0);  // auxText
    const char* description = At<const char*>(row, 32);
    ASSERT_NE(description, nullptr);
    EXPECT_STREQ(description, rows[i].description);
    descriptions.insert(description);
    // Each text in an allocation of its own, outside the table.
    EXPECT_TRUE(description < reinterpret_cast<const char*>(table) ||
                description >= reinterpret_cast<const char*>(table + 320));
    EXPECT_EQ(At<std::uint32_t>(row, 40), rows[i].minimumBits);
    EXPECT_EQ(At<std::uint32_t>(row, 44), rows[i].maximumBits);
    EXPECT_EQ(At<float>(row, 48), rows[i].defaultValue);
    EXPECT_EQ(At<float>(row, 52), 1.0f);
    EXPECT_EQ(At<float>(row, 56), 1.0f);
  }
  // The set holds pointers, not texts, so five entries mean five different addresses: no two rows
  // share a description, and each can be freed on its own.
  EXPECT_EQ(descriptions.size(), 5u);
  EXPECT_EQ(At<std::uint32_t>(table + 64 * 4, 40), Bits(0.05f));
}

TEST_F(EffectDefinitionTest, RepeatedCallsHandOutTheSameUnchangedDefinition) {
  AudioEffectDefinition** first = nullptr;
  AudioEffectDefinition** second = nullptr;
  ASSERT_EQ(VantorGetAudioEffectDefinitions(&first), 1);
  // Record and rows are copied before the second call. That call returns the same addresses, so
  // comparing through the two pointers alone would compare memory with itself.
  const AudioEffectDefinition before = *first[0];
  unsigned char rowsBefore[320];
  std::memcpy(rowsBefore, first[0]->parameterTable, sizeof rowsBefore);

  ASSERT_EQ(VantorGetAudioEffectDefinitions(&second), 1);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first[0], second[0]);
  EXPECT_EQ(std::memcmp(&before, second[0], sizeof before), 0);
  EXPECT_EQ(std::memcmp(rowsBefore, second[0]->parameterTable, sizeof rowsBefore), 0);
}

TEST_F(EffectDefinitionTest, HostDefaultsStayWhileNewTablesFollowLastAppliedGains) {
  ASSERT_NE(HostDefinition(), nullptr);  // built from the gains as loaded
  // An instance whose MinGain changed renders a stereo buffer: its rebuild records -40.
  Voice voice;
  ASSERT_EQ(voice.Create(), 0);
  voice.Set(kMinGain, -40.0f);
  voice.Process(StereoRamp(16));
  ASSERT_EQ(LoadLastAppliedGains().minGainDb, -40.0f);

  const AudioEffectDefinition* host = HostDefinition();
  EXPECT_EQ(host->parameterTable[kMinGain].defaultValue, -96.0f);
  EXPECT_EQ(host->parameterTable[kMaxGain].defaultValue, 12.0f);
  EXPECT_EQ(host->parameterTable[kUnityGainDist].defaultValue, 1.0f);

  // All three values differ from the loaded -96, 12 and 1, so a default taken from a constant or
  // from the wrong field would show.
  StoreLastAppliedGains({-40.0f, 6.0f, 2.5f});
  // Built outside the entry, so it picks up the gains stored just now. Its table belongs to this
  // test, which has to hand it to FreeParameters.
  AudioEffectDefinition fresh{};
  ASSERT_TRUE(DefineParameters(&fresh));
  EXPECT_EQ(fresh.parameterTable[kMinGain].defaultValue, -40.0f);
  EXPECT_EQ(fresh.parameterTable[kMaxGain].defaultValue, 6.0f);
  EXPECT_EQ(fresh.parameterTable[kUnityGainDist].defaultValue, 2.5f);
  FreeParameters(&fresh);
}

TEST_F(EffectDefinitionTest, DefineParametersSetsCountAndOnlyTheSpatializerBit) {
  // The bit of value 2 is or-ed into the flags: 0x100 becomes 0x102, and a 2 that is already set
  // stays 2, where an addition would give 4. A plain assignment would lose the 1 of the second
  // case.
  const struct {
    std::uint64_t flagsBefore;
    std::uint64_t flagsAfter;
  } cases[] = {{0, 2}, {1, 3}, {2, 2}, {0x100, 0x102}};
  for (const auto& c : cases) {
    AudioEffectDefinition definition{};
    definition.flags = c.flagsBefore;
    ASSERT_TRUE(DefineParameters(&definition));
    EXPECT_EQ(definition.parameterCount, 5);
    EXPECT_EQ(definition.flags, c.flagsAfter) << "flags before " << c.flagsBefore;
    FreeParameters(&definition);
  }
}

// A table whose every byte starts as 0xAB, so that bytes never written stay visible.
class PoisonedTable : public EffectDefinitionTest {
 protected:
  void SetUp() override {
    EffectDefinitionTest::SetUp();
    definition_.parameterTable = static_cast<ParameterDefinition*>(std::malloc(320));
    std::memset(definition_.parameterTable, 0xAB, 320);
  }
  // Only rows recorded in defined_ hold a real description pointer; the others may still be 0xAB
  // bytes, which must not reach free. The table goes last because the pointers are read from it.
  void TearDown() override {
    for (int i = 0; i < 5; ++i) {
      if (defined_.count(i) != 0) std::free(definition_.parameterTable[i].description);
    }
    std::free(definition_.parameterTable);
  }
  // A failed ASSERT_TRUE returns from here, so an index enters defined_ only after its row was
  // written and its description can be freed.
  void Define(std::int32_t index, const char* name, const char* description) {
    ASSERT_TRUE(
        DefineParameter(&definition_, name, 0.0f, 1.0f, 0.5f, 1.0f, 1.0f, index, description));
    defined_.insert(index);
  }
  const unsigned char* Row(int index) const {
    return reinterpret_cast<const unsigned char*>(definition_.parameterTable) + 64 * index;
  }

  AudioEffectDefinition definition_{};
  std::set<int> defined_;
};

TEST_F(PoisonedTable, RowWritesOnlyItsFieldsAndTheTerminators) {
  Define(2, "Gain", "Some gain");
  const unsigned char* row = Row(2);
  EXPECT_STREQ(reinterpret_cast<const char*>(row), "Gain");
  // "Gain" and its terminator take bytes 0 to 4. The rest of the 16-byte field keeps the poison,
  // so the name is not padded with zeros.
  for (int i = 5; i < 16; ++i) EXPECT_EQ(row[i], 0xAB) << "name byte " << i;
  EXPECT_EQ(row[16], 0);
  for (int i = 17; i < 32; ++i) EXPECT_EQ(row[i], 0xAB) << "auxText byte " << i;
  // The last float starts at 56 and ends at 59, which leaves four bytes that no field covers.
  for (int i = 60; i < 64; ++i) EXPECT_EQ(row[i], 0xAB) << "padding byte " << i;
  EXPECT_EQ(At<float>(row, 48), 0.5f);
  // The rows around it are untouched.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(Row(1)[i], 0xAB);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(Row(3)[i], 0xAB);
}

TEST_F(PoisonedTable, LongNameIsCutToFifteenCharacters) {
  Define(0, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Row(0))), "ABCDEFGHIJKLMNO");
  // The description is copied from the name as passed, not from the cut field, so all 26 letters
  // survive although the row's name ends at O.
  EXPECT_STREQ(definition_.parameterTable[0].description, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
}

TEST_F(PoisonedTable, MissingDescriptionBecomesACopyOfTheName) {
  const char name[] = "Spread";
  Define(1, name, nullptr);
  const char* description = definition_.parameterTable[1].description;
  ASSERT_NE(description, nullptr);
  EXPECT_STREQ(description, "Spread");
  // Neither the caller's array nor the row's own name field: the text has to be a separate
  // allocation, since TearDown passes it to free.
  EXPECT_NE(description, name);
  EXPECT_NE(description, definition_.parameterTable[1].name);
}

TEST(DefineParameter, CountIsHighestRowPlusOneAndNeverDecreases) {
  struct Step {
    std::int32_t index;
    std::int32_t countAfter;
  };
  // In the second sequence row 0 gives 1 and row 2 gives 3; row 1 then leaves 3, because 1 + 1 is
  // below the count already reached. The first sequence starts at the highest row and stays at 5.
  const std::vector<std::vector<Step>> sequences = {
      {{4, 5}, {0, 5}, {1, 5}, {2, 5}, {3, 5}},
      {{0, 1}, {2, 3}, {1, 3}},
  };
  for (const auto& sequence : sequences) {
    AudioEffectDefinition definition{};
    definition.parameterTable = static_cast<ParameterDefinition*>(std::malloc(320));
    for (const Step& step : sequence) {
      ASSERT_TRUE(DefineParameter(&definition, "Row", 0, 1, 0, 1, 1, step.index, nullptr));
      EXPECT_EQ(definition.parameterCount, step.countAfter) << "after row " << step.index;
    }
    // An index occurs once per sequence, so each description is freed once, and before the table
    // that holds the pointers.
    for (const Step& step : sequence) std::free(definition.parameterTable[step.index].description);
    std::free(definition.parameterTable);
  }
}

}  // namespace
}  // namespace veltrix::testing
