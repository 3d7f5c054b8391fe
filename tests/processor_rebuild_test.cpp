// Building and rebuilding an instance's processor, and when a buffer triggers a rebuild.
#include "core/processor_rebuild.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/effect_instance.h"
#include "tests/support/recording_processor.h"
#include "tests/support/test_voice.h"

namespace veltrix::testing {
namespace {

// Puts the recording platform and the last applied gains, which are not held per instance, into a
// known state before each test. Voices are locals of the test bodies, so they are already
// destroyed when TearDown reads the violations.
class ProcessorRebuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPlatform();
    StoreLastAppliedGains(kLoadedGains);
  }
  void TearDown() override { EXPECT_TRUE(PlatformViolations().empty()); }

  // Reduces the log to the kinds of its calls, so that one comparison checks both their order and
  // that no extra call slipped in.
  static std::vector<CallKind> Kinds() {
    std::vector<CallKind> kinds;
    for (const Call& call : PlatformLog()) kinds.push_back(call.kind);
    return kinds;
  }
};

// The record is packed: its fields are read as values (unary +), never bound to references.
void ExpectFormat(const WAVEFORMATEX& format, std::uint16_t channels, std::uint32_t rate,
                  std::uint32_t bytesPerSecond, std::uint16_t blockAlign) {
  // Tag 1 is integer PCM. At 16 bits a frame takes 2 bytes per channel, so stereo has a block
  // align of 4 and 48000 Hz gives 48000 * 4 = 192000 bytes per second. A cbSize of 0 means that no
  // extra format bytes follow the record.
  EXPECT_EQ(+format.wFormatTag, 1);
  EXPECT_EQ(+format.nChannels, channels);
  EXPECT_EQ(+format.nSamplesPerSec, rate);
  EXPECT_EQ(+format.nAvgBytesPerSec, bytesPerSecond);
  EXPECT_EQ(+format.nBlockAlign, blockAlign);
  EXPECT_EQ(+format.wBitsPerSample, 16);
  EXPECT_EQ(+format.cbSize, 0);
}

TEST_F(ProcessorRebuildTest, BuildRecordsAtEachSampleRate) {
  // The byte rates are the sample rate times 2 for mono and times 4 for stereo: 44100 gives 88200
  // and 176400. A rate of 0 is not refused: the build goes through with byte rates of 0.
  const struct {
    std::uint32_t rate;
    std::uint32_t monoBytes;
    std::uint32_t stereoBytes;
  } cases[] = {{44100, 88200, 176400}, {48000, 96000, 192000}, {96000, 192000, 384000}, {0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    // Object numbers start again at 1 after a reset, which the checks on object 1 below rely on in
    // every round.
    ResetPlatform();
    Voice voice(c.rate);
    ASSERT_EQ(voice.Create(), 0);
    const EffectInstance& instance = voice.instance();

    // The parameter interface is fetched before the lock. The instance's own reference is added
    // before the build's is released, so the count goes 1, 2, 1 and never touches zero in between.
    const std::vector<CallKind> order = {CallKind::kFactory, CallKind::kQueryInterface,
                                         CallKind::kLockForProcess, CallKind::kAddRef,
                                         CallKind::kRelease};
    EXPECT_EQ(Kinds(), order);
    const std::vector<Call>& log = PlatformLog();
    ASSERT_EQ(log.size(), order.size());

    const Call& factory = log[0];
    // No parameter has been set yet, so these are the values a new instance starts with.
    EXPECT_EQ(factory.decay.type, 0u);
    EXPECT_EQ(factory.decay.maxGainDb, 12.0f);
    EXPECT_EQ(factory.decay.minGainDb, -96.0f);
    EXPECT_EQ(factory.decay.unityGainDistanceMetres, 1.0f);
    EXPECT_EQ(factory.decay.cutoffDistanceMetres, 999.0f);
    EXPECT_EQ(factory.directivity.type, 0u);
    EXPECT_EQ(factory.directivity.scaling, 1.0f);

    EXPECT_TRUE(log[1].iid == kIidXapoHrtfParameters);
    EXPECT_EQ(log[1].through, Through::kProcessing);

    const Call& lock = log[2];
    EXPECT_EQ(lock.inputCount, 1u);
    EXPECT_EQ(lock.outputCount, 1u);
    // The lock is given the addresses of the instance's own format records, not of temporaries.
    // Their contents at the time of the call are checked separately below.
    EXPECT_EQ(+lock.inputLock.format, &instance.inputFormat);
    EXPECT_EQ(+lock.outputLock.format, &instance.outputFormat);
    EXPECT_EQ(+lock.inputLock.maxFrameCount, 1024u);
    EXPECT_EQ(+lock.outputLock.maxFrameCount, 1024u);
    // The processor takes mono and returns stereo, at the same rate on both sides.
    ExpectFormat(lock.inputFormat, 1, c.rate, c.monoBytes, 2);
    ExpectFormat(lock.outputFormat, 2, c.rate, c.stereoBytes, 4);

    // The instance keeps one reference per interface; the build's own one is gone.
    EXPECT_EQ(log[3].through, Through::kProcessing);
    EXPECT_EQ(log[4].through, Through::kProcessing);
    // Both interfaces belong to one object but are counted apart: one processing and one parameter
    // reference.
    EXPECT_EQ(ObjectOf(instance.processor), 1);
    EXPECT_EQ(ObjectOf(instance.hrtfParameters), 1);
    EXPECT_EQ(ProcessingReferences(1), 1u);
    EXPECT_EQ(ParameterReferences(1), 1u);

    const GainSettings last = LoadLastAppliedGains();
    EXPECT_EQ(last.minGainDb, -96.0f);
    EXPECT_EQ(last.maxGainDb, 12.0f);
    EXPECT_EQ(last.unityGainDistanceMetres, 1.0f);
  }
}

// The factory gets the values within their ranges; the instance and LastAppliedGains keep them as
// the host stored them.
TEST_F(ProcessorRebuildTest, FactoryGetsSanitisedValuesStoredOnesStay) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Min and max gain are limited to -96..12 dB, unity distance to 0.05..FLT_MAX and cutoff to
  // FLT_MIN..10000. A NaN becomes the default: -96, 12, 1 or 999. After that a max below the min
  // is raised to it: min 20 and max -50 become 12 and -50, then 12 and 12. With min -6 and a NaN
  // max, the max is 12, so nothing needs raising.
  const struct {
    const char* what;
    float min, max, unity, cutoff;                  // as set
    float wantMin, wantMax, wantUnity, wantCutoff;  // as the factory gets them
  } cases[] = {
      {"in range", -40.0f, 6.0f, 2.0f, 50.0f, -40.0f, 6.0f, 2.0f, 50.0f},
      {"min below range", -100.0f, 12.0f, 1.0f, 999.0f, -96.0f, 12.0f, 1.0f, 999.0f},
      {"max above range", -96.0f, 40.0f, 1.0f, 999.0f, -96.0f, 12.0f, 1.0f, 999.0f},
      {"unity 0", -96.0f, 12.0f, 0.0f, 999.0f, -96.0f, 12.0f, 0.05f, 999.0f},
      {"unity infinite", -96.0f, 12.0f, kInf, 999.0f, -96.0f, 12.0f, FLT_MAX, 999.0f},
      {"min above max", 20.0f, -50.0f, 0.001f, -5.0f, 12.0f, 12.0f, 0.05f, FLT_MIN},
      {"min above max in range", -10.0f, -30.0f, 1.0f, 999.0f, -10.0f, -10.0f, 1.0f, 999.0f},
      {"NaNs", kNaN, kNaN, kNaN, kNaN, -96.0f, 12.0f, 1.0f, 999.0f},
      {"NaN max below min", -6.0f, kNaN, 1.0f, 999.0f, -6.0f, 12.0f, 1.0f, 999.0f},
      {"cutoff above range", -96.0f, 12.0f, 1.0f, 1e9f, -96.0f, 12.0f, 1.0f, 10000.0f},
      {"cutoff 0", -96.0f, 12.0f, 1.0f, 0.0f, -96.0f, 12.0f, 1.0f, FLT_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetPlatform();
    StoreLastAppliedGains(kLoadedGains);
    Voice voice;
    ASSERT_EQ(voice.Create(), 0);
    voice.Set(kMinGain, c.min);
    voice.Set(kMaxGain, c.max);
    voice.Set(kUnityGainDist, c.unity);
    voice.Set(kCutoffDist, c.cutoff);
    // Drops the calls made by Create, so that the single factory call expected below can only come
    // from the rebuild.
    ClearPlatformLog();
    // Called directly rather than through a buffer, so this test does not depend on what triggers
    // a rebuild.
    RebuildProcessor(&voice.instance(), voice.state().sampleRate);
    const std::vector<Call> factory = CallsOf(CallKind::kFactory);
    ASSERT_EQ(factory.size(), 1u);
    EXPECT_EQ(factory[0].decay.minGainDb, c.wantMin);
    EXPECT_EQ(factory[0].decay.maxGainDb, c.wantMax);
    EXPECT_EQ(factory[0].decay.unityGainDistanceMetres, c.wantUnity);
    EXPECT_EQ(factory[0].decay.cutoffDistanceMetres, c.wantCutoff);
    // Compares the bits, because a NaN is unequal to itself under == and the NaN cases would fail
    // even when the value was kept.
    const auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    const GainSettings last = LoadLastAppliedGains();
    EXPECT_TRUE(same(last.minGainDb, c.min));
    EXPECT_TRUE(same(last.maxGainDb, c.max));
    EXPECT_TRUE(same(last.unityGainDistanceMetres, c.unity));
    EXPECT_TRUE(same(voice.Get(kMinGain), c.min));
    EXPECT_TRUE(same(voice.Get(kMaxGain), c.max));
    EXPECT_TRUE(same(voice.Get(kUnityGainDist), c.unity));
    EXPECT_TRUE(same(voice.Get(kCutoffDist), c.cutoff));
  }
}

// Rebuilding a complete instance, on every outcome of the new build.
TEST_F(ProcessorRebuildTest, RebuildOutcomes) {
  // The flags show how far a build gets before it fails. The parameter interface is stored and the
  // formats are filled before the lock, so a failed lock leaves both behind without a processor,
  // while a failed factory or query leaves neither.
  const struct {
    const char* what;
    Switches switches;
    bool hasProcessor;
    bool hasParameters;
    bool formatsRefilled;
  } cases[] = {
      {"succeeds", {}, true, true, true},
      {"factory fails", {kFail, false, kOk, kOk}, false, false, false},
      {"factory fails, leaves a reference", {kOutOfMemory, true, kOk, kOk}, false, false, false},
      {"query fails", {kOk, false, kNoInterface, kOk}, false, false, false},
      {"lock fails", {kOk, false, kOk, kInvalidArg}, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetPlatform();
    StoreLastAppliedGains(kLoadedGains);
    Voice voice(48000);
    ASSERT_EQ(voice.Create(), 0);
    EffectInstance& instance = voice.instance();
    // A position other than zero and two ramps of opposite sign make it visible if the build
    // resets, clears or mixes up the block state.
    instance.blockPosition = 300;
    for (int i = 0; i < kBlockFrames; ++i) instance.inputBlock[i] = static_cast<float>(i);
    for (int i = 0; i < 2 * kBlockFrames; ++i) instance.outputBlock[i] = static_cast<float>(-i);
    const EffectInstance before = instance;

    voice.Set(kMinGain, -50.0f);
    voice.Set(kMaxGain, 6.0f);
    voice.Set(kUnityGainDist, 2.0f);
    // The new rate shows in the format records whether this build reached the step that fills
    // them: 96000 if it did, 48000 if they are still the first build's.
    voice.state().sampleRate = 96000;
    // Set only after Create, so that the first build succeeds and there is a complete instance to
    // replace.
    PlatformSwitches() = c.switches;
    ClearPlatformLog();
    RebuildProcessor(&instance, voice.state().sampleRate);

    // The old parameter reference went first. The old processor stays for one more block, to
    // fade out under the new one, or went at the end when there is none to fade into.
    const std::vector<Call>& log = PlatformLog();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0].kind, CallKind::kRelease);
    EXPECT_EQ(log[0].through, Through::kParameters);
    EXPECT_EQ(log[1].kind, CallKind::kFactory);
    // Object 1 is the processor from Create. An object number of 0 stands for no object.
    EXPECT_EQ(ObjectOf(instance.fadingProcessor), c.hasProcessor ? 1 : 0);
    EXPECT_EQ(ObjectAlive(1), c.hasProcessor);

    EXPECT_EQ(instance.processor != nullptr, c.hasProcessor);
    EXPECT_EQ(instance.hrtfParameters != nullptr, c.hasParameters);
    if (c.hasParameters) {
      EXPECT_EQ(ObjectOf(instance.hrtfParameters), 2);
    }
    // After a success the two processing references are the new processor's and the fading one's,
    // and with the parameters three are held. After a failed lock only the parameter reference is
    // left, and after the other failures none.
    EXPECT_EQ(ReferencesHeld(), (c.hasProcessor ? 2u : 0u) + (c.hasParameters ? 1u : 0u));

    const std::uint32_t rate = c.formatsRefilled ? 96000u : 48000u;
    EXPECT_EQ(+instance.inputFormat.nSamplesPerSec, rate);
    EXPECT_EQ(+instance.outputFormat.nSamplesPerSec, rate);

    // Every build records its gains, failed or not.
    const GainSettings last = LoadLastAppliedGains();
    EXPECT_EQ(last.minGainDb, -50.0f);
    EXPECT_EQ(last.maxGainDb, 6.0f);
    EXPECT_EQ(last.unityGainDistanceMetres, 2.0f);

    // The block state is the rendering's, not the build's.
    EXPECT_EQ(instance.blockPosition, 300);
    EXPECT_EQ(std::memcmp(instance.inputBlock, before.inputBlock, sizeof before.inputBlock), 0);
    EXPECT_EQ(std::memcmp(instance.outputBlock, before.outputBlock, sizeof before.outputBlock), 0);

    // Release has to cope with each state a build can leave: a processor still fading, parameters
    // without a processor, or nothing at all.
    ClearPlatformLog();
    voice.Release();
    EXPECT_EQ(ReferencesHeld(), 0u);
    EXPECT_TRUE(PlatformViolations().empty());
  }
}

// Where the binding has a processor of its own besides the platform's, a refused platform build
// falls back to it: the platform's object got the calls of a build up to the refusal and is
// released, and the instance is complete with the fallback's.
TEST_F(ProcessorRebuildTest, RefusedPlatformBuildFallsBack) {
  const struct {
    const char* what;
    Switches switches;
    std::vector<CallKind> platformCalls;  // on the refused object, before its release
  } cases[] = {
      {"factory fails", {kFail, false, kOk, kOk}, {}},
      {"factory fails, leaves a reference", {kFail, true, kOk, kOk}, {}},
      {"QueryInterface fails", {kOk, false, kFail, kOk}, {CallKind::kQueryInterface}},
      {"LockForProcess fails",
       {kOk, false, kOk, kFail},
       {CallKind::kQueryInterface, CallKind::kLockForProcess}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetPlatform();
    // Set before Create here, since it is the instance's first build that is to be refused.
    PlatformSwitches() = c.switches;
    // Has to follow the assignment above, which overwrites the whole set of switches.
    PlatformSwitches().fallbackAvailable = true;
    Voice voice;
    ASSERT_EQ(voice.Create(), 0);
    const EffectInstance& instance = voice.instance();

    const std::vector<Call> factories = CallsOf(CallKind::kFactory);
    // The platform's factory is tried first and the fallback's second, with the same decay
    // settings.
    ASSERT_EQ(factories.size(), 2u);
    EXPECT_FALSE(factories[0].fallback);
    EXPECT_TRUE(factories[1].fallback);
    EXPECT_EQ(factories[1].decay.maxGainDb, factories[0].decay.maxGainDb);
    const int fallback = factories[1].object;
    EXPECT_EQ(ObjectOf(instance.processor), fallback);
    EXPECT_EQ(ObjectOf(instance.hrtfParameters), fallback);
    EXPECT_EQ(ReferencesHeld(), 2u);  // the instance's two, on the fallback

    // Gathers what was called on the refused object, in order. Factory and release calls are left
    // out: the first is checked above, and the release shows in the object no longer being alive.
    std::vector<CallKind> refused;
    for (const Call& call : PlatformLog()) {
      if (call.object == factories[0].object && call.kind != CallKind::kFactory &&
          call.kind != CallKind::kRelease) {
        refused.push_back(call.kind);
      }
    }
    EXPECT_EQ(refused, c.platformCalls);
    // The number is 0 when the failing factory left no object, and then there is nothing that
    // could have been released.
    if (factories[0].object != 0) {
      EXPECT_FALSE(ObjectAlive(factories[0].object));
    }

    // One full block from a fresh instance gives exactly one Process call, which shows that the
    // fallback is ready to render and not merely stored.
    voice.Process(StereoRamp(kBlockFrames));
    EXPECT_EQ(CountOf(CallKind::kProcess), 1u);
    voice.Release();
    EXPECT_EQ(ReferencesHeld(), 0u);
  }
}

// Counts the rebuilds a sequence of stereo buffers triggers.
class RebuildTrigger : public ProcessorRebuildTest {
 protected:
  // Counts factory calls since the last reset or clearing of the log. The build in Create is among
  // them, so a voice that has never rebuilt counts 1. Failed builds count too.
  static std::size_t Builds() { return CountOf(CallKind::kFactory); }
  // A short buffer is enough, because the need for a rebuild is checked per buffer and does not
  // wait for a block to fill.
  static void Render(Voice& voice) { voice.Process(StereoRamp(32)); }
};

// Setting a gain only stores it; the build waits for a buffer with two channels both in and out.
// 7.5 differs from the default of each of the three gains. Once built, the new value is the one
// compared with, so the later buffers leave the count at 2.
TEST_F(RebuildTrigger, GainChangeRebuildsAtTheNextStereoBufferOnly) {
  const std::int32_t gains[] = {kMinGain, kMaxGain, kUnityGainDist};
  for (std::int32_t index : gains) {
    SCOPED_TRACE(index);
    ResetPlatform();
    Voice voice;
    ASSERT_EQ(voice.Create(), 0);
    voice.Set(index, 7.5f);
    EXPECT_EQ(Builds(), 1u);
    voice.Process(StereoRamp(32), 1, 1);  // not a stereo buffer: no rebuild
    voice.Process(StereoRamp(32), 2, 1);
    EXPECT_EQ(Builds(), 1u);
    Render(voice);
    EXPECT_EQ(Builds(), 2u);
    Render(voice);
    Render(voice);
    EXPECT_EQ(Builds(), 2u);
    // Puts the shared gains back as SetUp left them, before the next index starts.
    StoreLastAppliedGains(kLoadedGains);
  }
}

// The environment is not among the values a processor is built with, so changing it leaves the
// count at the one build from Create.
TEST_F(RebuildTrigger, EnvironmentNeverRebuilds) {
  Voice voice;
  ASSERT_EQ(voice.Create(), 0);
  voice.Set(kEnvironment, 3.0f);
  Render(voice);
  Render(voice);
  EXPECT_EQ(Builds(), 1u);
}

// A cutoff set after create reaches the processor's decay at the next stereo buffer; a NaN
// cutoff rebuilds once, as a NaN gain does.
TEST_F(RebuildTrigger, CutoffChangeRebuildsOnce) {
  const struct {
    const char* what;
    float cutoff;
    float built;  // in the factory's decay record
  } cases[] = {{"far", 5000.0f, 5000.0f},
               {"near", 5.0f, 5.0f},
               {"NaN", std::numeric_limits<float>::quiet_NaN(), 999.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetPlatform();
    StoreLastAppliedGains(kLoadedGains);
    Voice voice;
    ASSERT_EQ(voice.Create(), 0);
    voice.Set(kCutoffDist, c.cutoff);
    // Only the first of the four buffers may build. Together with Create that makes two factory
    // calls.
    for (int i = 0; i < 4; ++i) Render(voice);
    const std::vector<Call> factory = CallsOf(CallKind::kFactory);
    ASSERT_EQ(factory.size(), 2u);
    EXPECT_EQ(factory[1].decay.cutoffDistanceMetres, c.built);
    EXPECT_EQ(ObjectOf(voice.instance().processor), factory[1].object);
  }
}

// The gains are compared as numbers, not as bits. Going from the default 1 to 0 is a change and
// gives the second build; going from 0 to -0 is none.
TEST_F(RebuildTrigger, NegativeZeroEqualsZero) {
  Voice voice;
  ASSERT_EQ(voice.Create(), 0);
  voice.Set(kUnityGainDist, 0.0f);
  Render(voice);
  ASSERT_EQ(Builds(), 2u);
  voice.Set(kUnityGainDist, -0.0f);
  Render(voice);
  EXPECT_EQ(Builds(), 2u);
}

// A NaN gain is built once; it does not rebuild the processor on every buffer.
TEST_F(RebuildTrigger, NanGainRebuildsOnceNotEveryBuffer) {
  const std::int32_t gains[] = {kMinGain, kMaxGain, kUnityGainDist};
  for (std::int32_t index : gains) {
    SCOPED_TRACE(index);
    ResetPlatform();
    StoreLastAppliedGains(kLoadedGains);
    Voice voice;
    ASSERT_EQ(voice.Create(), 0);
    voice.Set(index, std::numeric_limits<float>::quiet_NaN());
    // With a plain != the stored NaN would differ from itself on all five buffers and give six
    // builds instead of two.
    for (int i = 0; i < 5; ++i) Render(voice);
    EXPECT_EQ(Builds(), 2u);
    voice.Set(index, 3.0f);  // and a number again rebuilds
    Render(voice);
    EXPECT_EQ(Builds(), 3u);
  }
}

// Two sources with different gains keep their processors: each compares with its own build.
TEST_F(RebuildTrigger, InstancesWithDifferentGainsDoNotRebuildEachOther) {
  Voice a;
  Voice b;
  ASSERT_EQ(a.Create(), 0);
  ASSERT_EQ(b.Create(), 0);
  // 12 is already the default, so this is no change for a, and only b rebuilds.
  a.Set(kMaxGain, 12.0f);
  b.Set(kMaxGain, 6.0f);
  Render(a);
  Render(b);
  ASSERT_EQ(Builds(), 3u);  // two creates, b's change
  const int aObject = ObjectOf(a.instance().processor);
  const int bObject = ObjectOf(b.instance().processor);
  // Alternating the two would expose a comparison with the shared last gains: a would find b's 6
  // and rebuild with 12, then b would find 12 and rebuild with 6, eight extra builds in four
  // rounds.
  for (int i = 0; i < 4; ++i) {
    Render(a);
    Render(b);
  }
  EXPECT_EQ(Builds(), 3u);
  EXPECT_EQ(ObjectOf(a.instance().processor), aObject);
  EXPECT_EQ(ObjectOf(b.instance().processor), bObject);
  EXPECT_EQ(LoadLastAppliedGains().maxGainDb, 6.0f);  // the last build's
}

// A change is applied even when it matches what another source last built with.
TEST_F(RebuildTrigger, ChangeMatchingAnotherInstancesBuildIsStillApplied) {
  Voice a;
  Voice b;
  ASSERT_EQ(a.Create(), 0);
  ASSERT_EQ(b.Create(), 0);
  a.Set(kMaxGain, 6.0f);
  Render(a);
  ASSERT_EQ(LoadLastAppliedGains().maxGainDb, 6.0f);
  // Leaves only b's build to be counted.
  ClearPlatformLog();
  // The shared gains already hold 6 from a's build, so comparing with them would find no
  // difference and leave b with its 12 dB processor.
  b.Set(kMaxGain, 6.0f);
  Render(b);
  const std::vector<Call> factory = CallsOf(CallKind::kFactory);
  ASSERT_EQ(factory.size(), 1u);
  EXPECT_EQ(factory[0].decay.maxGainDb, 6.0f);
  EXPECT_EQ(ObjectOf(b.instance().processor), factory[0].object);
}

// A build notes the gains it was tried with even when it fails, so the next buffers see no change
// and do not repeat a costly attempt. The three buffers here bring one failed build, the second in
// all, and the instance goes on taking buffers without a processor.
TEST_F(RebuildTrigger, FailedBuildIsNotRetriedUntilAGainChanges) {
  Voice voice;
  ASSERT_EQ(voice.Create(), 0);
  PlatformSwitches().factoryStatus = kFail;
  voice.Set(kMinGain, -50.0f);
  for (int i = 0; i < 3; ++i) Render(voice);
  EXPECT_EQ(Builds(), 2u);
  EXPECT_EQ(voice.instance().processor, nullptr);
  EXPECT_EQ(voice.instance().hrtfParameters, nullptr);
  EXPECT_EQ(LoadLastAppliedGains().minGainDb, -50.0f);

  PlatformSwitches().factoryStatus = kOk;
  // It takes a new value, not just a working factory, to start the third build: -60 differs from
  // the -50 of the failed one.
  voice.Set(kMinGain, -60.0f);
  Render(voice);
  EXPECT_EQ(Builds(), 3u);
  EXPECT_NE(voice.instance().processor, nullptr);
}

}  // namespace
}  // namespace veltrix::testing
