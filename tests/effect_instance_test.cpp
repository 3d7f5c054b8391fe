// An effect instance from create to release, and its parameters.
#include "core/effect_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>

#include "abi/entry_point.h"
#include "tests/support/recording_processor.h"
#include "tests/support/test_voice.h"

namespace veltrix::testing {
namespace {

// Drives the host callbacks through a Voice, from create over set, get and process to release,
// against a platform double that logs calls and counts references. Parameter values are stored as
// soon as they are set, while the processor is rebuilt when a stereo buffer is processed; that
// rebuild also records the gains from which later instances start. Several tests clear the log
// after create so that only the step under test is counted. The double and the last applied gains
// are shared by all instances, so SetUp resets both, and TearDown fails a test that left a
// contract violation behind.
class EffectInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPlatform();
    StoreLastAppliedGains(kLoadedGains);
  }
  void TearDown() override { EXPECT_TRUE(PlatformViolations().empty()); }
};

TEST_F(EffectInstanceTest, NewInstanceStartsFromTheDefaults) {
  Voice voice;
  ASSERT_EQ(voice.Create(), 0);
  const EffectInstance& instance = voice.instance();
  // In index order. The first two are fixed defaults; the last three come from the last applied
  // gains, here the loaded ones.
  const float expected[5] = {999.0f, 1.0f, -96.0f, 12.0f, 1.0f};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(voice.Get(i), expected[i]) << "parameter " << i;
  EXPECT_EQ(instance.blockPosition, 0);
  for (float sample : instance.inputBlock) ASSERT_EQ(sample, 0.0f);
  for (float sample : instance.outputBlock) ASSERT_EQ(sample, 0.0f);
  EXPECT_NE(instance.processor, nullptr);
  EXPECT_NE(instance.hrtfParameters, nullptr);
}

TEST_F(EffectInstanceTest, CreatingInstancesLeavesLastAppliedGainsAlone) {
  StoreLastAppliedGains({-30.0f, 3.0f, 4.0f});
  // Two instances are needed: the second one's values, and the gains read afterwards, show that
  // creating the first wrote nothing back.
  Voice first;
  Voice second;
  ASSERT_EQ(first.Create(), 0);
  ASSERT_EQ(second.Create(), 0);
  EXPECT_EQ(second.Get(kMinGain), -30.0f);
  EXPECT_EQ(second.Get(kMaxGain), 3.0f);
  EXPECT_EQ(second.Get(kUnityGainDist), 4.0f);
  const GainSettings after = LoadLastAppliedGains();
  EXPECT_EQ(after.minGainDb, -30.0f);
  EXPECT_EQ(after.maxGainDb, 3.0f);
  EXPECT_EQ(after.unityGainDistanceMetres, 4.0f);
}

TEST_F(EffectInstanceTest, NextInstanceStartsFromAnotherInstancesRebuild) {
  AudioEffectDefinition** table = nullptr;
  // Called before any gain changes, so that the host's table is built from the loaded gains and
  // the last check can see it keep -96.
  ASSERT_EQ(VantorGetAudioEffectDefinitions(&table), 1);
  Voice a;
  ASSERT_EQ(a.Create(), 0);
  a.Set(kMinGain, -40.0f);
  // The stereo buffer brings on the rebuild, which records -40 for the instances created after it.
  a.Process(StereoRamp(8));
  Voice b;
  ASSERT_EQ(b.Create(), 0);
  EXPECT_EQ(b.Get(kMinGain), -40.0f);
  EXPECT_EQ(table[0]->parameterTable[kMinGain].defaultValue, -96.0f);
}

TEST_F(EffectInstanceTest, ValuesAreStoredAndReturnedBitForBit) {
  // Values outside a row's range, such as -5 for CutoffDist with its minimum of 0, must come back
  // unclamped. The comparison uses bits because a NaN never equals itself and -0.0 equals 0.0.
  const struct {
    std::int32_t index;
    std::uint32_t bits;
  } cases[] = {
      {kCutoffDist, Bits(-5.0f)},    {kEnvironment, 0x7FC00001u},  // quiet NaN, payload 1
      {kMinGain, 0xFFC12345u},       {kMaxGain, 0x7F800001u},      // signalling NaN
      {kUnityGainDist, Bits(-0.0f)}, {kCutoffDist, 0x7F800000u},   // infinity
      {kEnvironment, 0x00000001u},                                 // smallest subnormal
  };
  Voice voice;
  ASSERT_EQ(voice.Create(), 0);
  for (const auto& c : cases) {
    EXPECT_EQ(voice.Set(c.index, FromBits(c.bits)), 0);
    float value = 0.0f;
    EXPECT_EQ(GetFloatParameterCallback(&voice.state(), c.index, &value, nullptr), 0);
    EXPECT_EQ(Bits(value), c.bits) << "index " << c.index;
  }
}

TEST_F(EffectInstanceTest, IndexOutsideTheTableIsRejectedAndWritesNothing) {
  Voice voice;
  ASSERT_EQ(voice.Create(), 0);
  // -1 and 5 are the neighbours of the valid range 0 to 4; the two extremes catch index arithmetic
  // done ahead of the range check.
  for (std::int32_t index : {-1, 5, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(voice.Set(index, 7.0f), 1);
    // 42 and "xyz" are markers: a rejected get must leave both outputs as the caller had them.
    float value = 42.0f;
    char text[4] = {'x', 'y', 'z', '\0'};
    EXPECT_EQ(GetFloatParameterCallback(&voice.state(), index, &value, text), 1);
    EXPECT_EQ(value, 42.0f);
    EXPECT_STREQ(text, "xyz");
  }
  const float expected[5] = {999.0f, 1.0f, -96.0f, 12.0f, 1.0f};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(voice.Get(i), expected[i]);
}

TEST_F(EffectInstanceTest, GetWritesOnlyThroughTheGivenPointers) {
  Voice voice;
  ASSERT_EQ(voice.Create(), 0);
  EXPECT_EQ(GetFloatParameterCallback(&voice.state(), kCutoffDist, nullptr, nullptr), 0);
  char text[4] = {'a', 'b', 'c', '\0'};
  EXPECT_EQ(GetFloatParameterCallback(&voice.state(), kCutoffDist, nullptr, text), 0);
  // Only the terminator is written, so a text buffer of one byte is enough for a caller.
  EXPECT_EQ(text[0], '\0');
  EXPECT_EQ(text[1], 'b');
  EXPECT_EQ(text[2], 'c');
}

TEST_F(EffectInstanceTest, SetMakesNoPlatformCall) {
  Voice voice;
  ASSERT_EQ(voice.Create(), 0);
  ClearPlatformLog();
  // Five changes in a row lead to a single factory call below, not to one each.
  for (std::int32_t index = 0; index < 5; ++index) voice.Set(index, 3.0f);
  EXPECT_TRUE(PlatformLog().empty());
  voice.Process(StereoRamp(4));
  EXPECT_EQ(CountOf(CallKind::kFactory), 1u);  // the rebuild waits for the next stereo buffer
}

TEST_F(EffectInstanceTest, ReservedQueryTouchesNothing) {
  Voice voice;
  ASSERT_EQ(voice.Create(), 0);
  const HostEffectState before = voice.state();
  ClearPlatformLog();
  EXPECT_EQ(ReservedQueryCallback(&voice.state()), 0);
  // Comparing the whole state as bytes catches a write to any of its fields, the instance pointer
  // included.
  EXPECT_EQ(std::memcmp(&before, &voice.state(), sizeof before), 0);
  EXPECT_TRUE(PlatformLog().empty());
}

TEST_F(EffectInstanceTest, ReleaseDropsParametersThenProcessorOnceEach) {
  Voice voice;
  ASSERT_EQ(voice.Create(), 0);
  ClearPlatformLog();
  EXPECT_EQ(voice.Release(), 0);
  const std::vector<Call>& log = PlatformLog();
  ASSERT_EQ(log.size(), 2u);
  // The log tells through which interface each reference was dropped: first the parameters, then
  // the processing interface, after which the object is gone.
  EXPECT_EQ(log[0].kind, CallKind::kRelease);
  EXPECT_EQ(log[0].through, Through::kParameters);
  EXPECT_EQ(log[1].kind, CallKind::kRelease);
  EXPECT_EQ(log[1].through, Through::kProcessing);
  EXPECT_FALSE(ObjectAlive(1));
  EXPECT_EQ(ReferencesHeld(), 0u);
}

TEST_F(EffectInstanceTest, ReleaseWithoutInstanceDoesNothing) {
  HostEffectState state{};
  EXPECT_EQ(ReleaseCallback(&state), 0);
  EXPECT_TRUE(PlatformLog().empty());
}

// Reference counts on every way an instance can end up after create.
TEST_F(EffectInstanceTest, ReleaseAfterEveryBuildOutcome) {
  // The expected columns follow how far the build got. After a failed query the instance keeps
  // nothing; after a failed lock it keeps the parameters but no processor, so one release remains.
  // A reference left by a failing factory must not stay held either.
  const struct {
    const char* what;
    Switches switches;
    bool hasProcessor;
    bool hasParameters;
    std::size_t releasesAtRelease;
  } cases[] = {
      {"complete", {}, true, true, 2},
      {"factory fails", {kFail, false, kOk, kOk}, false, false, 0},
      {"factory fails, leaves a reference", {kFail, true, kOk, kOk}, false, false, 0},
      {"query fails", {kOk, false, kNoInterface, kOk}, false, false, 0},
      {"lock fails", {kOk, false, kOk, kInvalidArg}, false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp ran once for the whole test, so each case has to clear the references and violations
    // of the one before.
    ResetPlatform();
    PlatformSwitches() = c.switches;
    Voice voice;
    // A failed build is no failed create: the host gets 0 and an instance that merely lacks a
    // processor.
    EXPECT_EQ(voice.Create(), 0);
    ASSERT_NE(voice.state().effectData, nullptr);
    EXPECT_EQ(voice.instance().processor != nullptr, c.hasProcessor);
    EXPECT_EQ(voice.instance().hrtfParameters != nullptr, c.hasParameters);
    // The build holds nothing beyond what the instance keeps.
    EXPECT_EQ(ReferencesHeld(), (c.hasProcessor ? 1u : 0u) + (c.hasParameters ? 1u : 0u));
    // Cleared here because a failing build may drop references of its own, and only those of
    // Release are to be counted.
    ClearPlatformLog();
    EXPECT_EQ(voice.Release(), 0);
    EXPECT_EQ(CountOf(CallKind::kRelease), c.releasesAtRelease);
    EXPECT_EQ(ReferencesHeld(), 0u);
    EXPECT_TRUE(PlatformViolations().empty());
  }
}

// A released state keeps no dangling instance: every later call is harmless.
TEST_F(EffectInstanceTest, ReleasedStateIsHarmless) {
  Voice voice;
  ASSERT_EQ(voice.Create(), 0);
  ASSERT_EQ(voice.Release(), 0);
  EXPECT_EQ(voice.state().effectData, nullptr);

  EXPECT_EQ(voice.Set(kCutoffDist, 5.0f), 1);
  float value = 42.0f;
  char text[2] = {'x', '\0'};
  EXPECT_EQ(GetFloatParameterCallback(&voice.state(), kCutoffDist, &value, text), 1);
  EXPECT_EQ(value, 42.0f);
  EXPECT_EQ(text[0], 'x');

  ClearPlatformLog();
  const std::vector<float> input = StereoRamp(64);
  // Without an instance the stereo input passes through unchanged, and a second release still
  // answers 0.
  EXPECT_EQ(voice.Process(input), input);
  EXPECT_EQ(voice.Release(), 0);
  EXPECT_TRUE(PlatformLog().empty());
}

// Set and get from a control thread while the audio thread renders: every value read back is
// one that was written whole. A torn float cannot happen on the CPUs we build for, so what this
// test holds is the ThreadSanitizer run of it (scripts/test.d/sanitizers.sh): a parameter read
// or written other than as an atomic is a reported race there.
TEST_F(EffectInstanceTest, ParameterWritesDuringProcessAreWhole) {
  Voice voice;
  ASSERT_EQ(voice.Create(), 0);
  std::atomic<bool> done{false};
  std::thread control([&] {
    const float values[2] = {FromBits(0x3F800000u), FromBits(0xC2C80000u)};  // 1 and -100
    for (int i = 0; i < 20000; ++i) {
      voice.Set(kCutoffDist, values[i & 1]);
      const std::uint32_t bits = Bits(voice.Get(kCutoffDist));
      if (bits != 0x3F800000u && bits != 0xC2C80000u) {
        ADD_FAILURE() << "torn value " << std::hex << bits;
        // Leaves the loop instead of returning, so that done is still set; otherwise the rendering
        // loop below would not end.
        break;
      }
    }
    done = true;
  });
  const std::vector<float> input = StereoRamp(256);
  while (!done) {
    // Every pass can add calls, so the log is emptied to keep it from growing for as long as the
    // control thread runs.
    ClearPlatformLog();
    for (float sample : voice.Process(input)) ASSERT_TRUE(std::isfinite(sample));
  }
  // The thread uses voice and done by reference and must end before they go out of scope.
  control.join();
}

}  // namespace
}  // namespace veltrix::testing
