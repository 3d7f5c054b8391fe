// Rendering the host's buffers: block timing, what reaches the processor, output gain and
// pass-through.
#include "core/block_renderer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/effect_instance.h"
#include "tests/support/recording_processor.h"
#include "tests/support/test_voice.h"

namespace veltrix::testing {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One frame's mono sample: the mean of its halves, silence when that is not finite.
float Mean(float left, float right) {
  // Each side is halved before the sum because adding first could overflow: two samples at FLT_MAX
  // average to FLT_MAX this way, but would sum to infinity and be turned into silence. Infinities
  // of opposite sign still give NaN, which becomes 0.
  const float mean = left * 0.5f + right * 0.5f;
  return std::isfinite(mean) ? mean : 0.0f;
}

// One played sample: the gain times the rendering, held within the finite range.
float Played(float gain, float rendered) {
  const float sample = gain * rendered;
  // An overflowed product is infinite and compares greater than FLT_MAX, so it lands on the limit.
  // A NaN fails both comparisons and would come back unchanged.
  if (sample > FLT_MAX) return FLT_MAX;
  if (sample < -FLT_MAX) return -FLT_MAX;
  return sample;
}

// The frame loop written the plain way, one frame at a time, with the double's rendering at
// every block end. What ProcessCallback outputs must match it bit for bit.
class ReferenceRenderer {
 public:
  // The gain is fixed for the whole call, while position_ and both blocks carry over to the next,
  // so splitting the same frames into other buffer lengths gives the same output.
  void Process(const float* input, float* output, std::uint32_t frames, float gain) {
    for (std::uint32_t j = 0; j < frames; ++j) {
      const float left = input[2 * j];
      const float right = input[2 * j + 1];
      inputBlock_[position_] = Mean(left, right);
      // Plays what was rendered from the same position of the preceding block, which makes the
      // delay exactly one block. The frame just stored in inputBlock_ is heard only after the
      // block end has been reached.
      output[2 * j] = Played(gain, outputBlock_[2 * position_]);
      output[2 * j + 1] = Played(gain, outputBlock_[2 * position_ + 1]);
      // Rendering comes after this frame's output has been written. Done earlier, the last frame
      // of a block would already play the new rendering instead of the old one.
      if (++position_ == kBlockFrames) {
        for (int i = 0; i < kBlockFrames; ++i) {
          outputBlock_[2 * i] = RenderedLeft(inputBlock_[i]);
          outputBlock_[2 * i + 1] = RenderedRight(inputBlock_[i]);
        }
        position_ = 0;
      }
    }
  }
  int position() const { return position_; }

 private:
  int position_ = 0;
  float inputBlock_[kBlockFrames] = {};
  // Starts at zero, so the first block plays as silence until a block end has filled it.
  float outputBlock_[2 * kBlockFrames] = {};
};

float Downmix(const std::vector<float>& stereo, std::size_t frame) {
  return Mean(stereo[2 * frame], stereo[2 * frame + 1]);
}

class BlockRendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPlatform();
    // Puts the stored gains back to the same starting values, so a test does not depend on gains
    // that an earlier one left behind.
    StoreLastAppliedGains(kLoadedGains);
  }
  // Runs while the fixture's members still exist, so it covers the platform calls made up to the
  // end of the test body, not those made when a fixture's voice is destroyed.
  void TearDown() override { EXPECT_TRUE(PlatformViolations().empty()); }
};

// One voice with a complete processor, created before the test starts.
class LiveVoice : public BlockRendererTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first: it resets the platform, which must not happen after the
    // voice has created its objects there.
    BlockRendererTest::SetUp();
    ASSERT_EQ(voice_.Create(), 0);
    // Checked apart from the return value because Create also returns 0 when the processor could
    // not be completed, as IncompleteProcessorPassesThrough relies on.
    ASSERT_NE(voice_.instance().processor, nullptr);
    // Drops the calls made during creation, so that counts and the front of the log in the tests
    // show only what the test itself caused.
    ClearPlatformLog();
  }

  Voice voice_;
};

TEST_F(BlockRendererTest, BlockTimingAcrossBufferLengths) {
  struct Buffer {
    std::uint32_t frames;
    std::int32_t positionAfter;
    // Counted from the start of the case, since the log is not cleared between buffers. With T
    // frames so far, the count is T / 1024 and the position T % 1024: two buffers of 2500 make
    // 5000 frames, hence 4 calls and position 904.
    std::size_t processCallsAfter;
  };
  const struct {
    const char* what;
    std::vector<Buffer> buffers;
  } cases[] = {
      {"256 frames", {{256, 256, 0}, {256, 512, 0}, {256, 768, 0}, {256, 0, 1}, {256, 256, 1}}},
      {"1024 frames", {{1024, 0, 1}, {1024, 0, 2}, {1024, 0, 3}}},
      {"2500 frames", {{2500, 452, 2}, {2500, 904, 4}}},
      {"30 frames from 1000", {{1000, 1000, 0}, {30, 6, 1}, {30, 36, 1}}},
      {"0 frames", {{0, 0, 0}, {700, 700, 0}, {0, 700, 0}}},
      {"1 frame", {{1023, 1023, 0}, {1, 0, 1}, {1, 1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetPlatform();
    Voice voice;
    ASSERT_EQ(voice.Create(), 0);
    ClearPlatformLog();
    ReferenceRenderer reference;
    // Index of the next buffer's first frame, so the ramp runs on across the buffers of a case and
    // a block put together from the wrong frames shows up in the samples.
    std::uint32_t frame = 0;
    for (const Buffer& buffer : c.buffers) {
      const std::vector<float> input = StereoRamp(buffer.frames, frame);
      std::vector<float> expected(input.size());
      reference.Process(input.data(), expected.data(), buffer.frames, 1.0f);
      EXPECT_EQ(voice.Process(input), expected) << "buffer from frame " << frame;
      EXPECT_EQ(voice.instance().blockPosition, buffer.positionAfter);
      EXPECT_EQ(CountOf(CallKind::kProcess), buffer.processCallsAfter);
      frame += buffer.frames;
    }
    // Whatever the host's buffer lengths, the processor is handed the instance's own two blocks
    // and a full 1024 frames, never a pointer into the host's buffers.
    for (const Call& call : CallsOf(CallKind::kProcess)) {
      EXPECT_EQ(call.inputCount, 1u);
      EXPECT_EQ(call.outputCount, 1u);
      EXPECT_EQ(call.inputBuffer.buffer, voice.instance().inputBlock);
      EXPECT_EQ(call.inputBuffer.flags, 1u);
      EXPECT_EQ(call.inputBuffer.validFrameCount, 1024u);
      EXPECT_EQ(call.outputBuffer.buffer, voice.instance().outputBlock);
      EXPECT_EQ(call.outputBuffer.flags, 0u);
      EXPECT_EQ(call.outputBuffer.validFrameCount, 0u);
    }
    EXPECT_TRUE(PlatformViolations().empty());
  }
}

TEST_F(LiveVoice, FirstBlockIsSilentThenPlaysOneBlockLate) {
  // A value far from silence, so a sample that leaks through undelayed cannot be mistaken for the
  // expected 0.
  std::vector<float> loud(2 * 1024, 1e30f);
  for (float sample : voice_.Process(loud)) ASSERT_EQ(sample, 0.0f);
  // The ramp passed in here only fills the next block. What comes out is the rendering of the loud
  // block before it, whose downmix is exactly 1e30 since both sides are equal.
  const std::vector<float> next = voice_.Process(StereoRamp(1024));
  for (std::size_t frame = 0; frame < 1024; ++frame) {
    ASSERT_EQ(next[2 * frame], RenderedLeft(1e30f));
    ASSERT_EQ(next[2 * frame + 1], RenderedRight(1e30f));
  }
}

TEST_F(LiveVoice, LongBufferRendersItsOwnFirstBlockInItsSecond) {
  const std::vector<float> input = StereoRamp(2500);
  const std::vector<float> output = voice_.Process(input);
  // Of the 2500 output frames, 0 to 1023 are silent and 1024 to 2047 play the rendering of input
  // frames 0 to 1023, made when the call crossed its first block end.
  for (std::size_t frame = 0; frame < 1024; ++frame) {
    ASSERT_EQ(output[2 * frame], 0.0f);
    ASSERT_EQ(output[2 * (frame + 1024)], RenderedLeft(Downmix(input, frame)));
    ASSERT_EQ(output[2 * (frame + 1024) + 1], RenderedRight(Downmix(input, frame)));
  }
  // Both blocks of the call go out with the call's one position and flag.
  const std::vector<Call> process = CallsOf(CallKind::kProcess);
  ASSERT_EQ(process.size(), 2u);
  EXPECT_EQ(process[0].enabled, process[1].enabled);
  ASSERT_EQ(CountOf(CallKind::kSetSourcePosition), 1u);
  // The position goes out ahead of both Process calls, so the first block rendered in this call
  // already uses it.
  EXPECT_EQ(PlatformLog().front().kind, CallKind::kSetSourcePosition);
}

// Random buffer lengths, gains and in-place calls against the frame-by-frame loop, with
// samples that are not finite, huge or subnormal mixed in.
TEST_F(LiveVoice, RunLoopMatchesTheFrameByFrameLoopBitForBit) {
  // The fixed seed repeats the same sequence from run to run, so the call number in a failure
  // message leads back to the same case.
  std::mt19937 random(20261222);
  std::uniform_int_distribution<std::uint32_t> length(0, 3000);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  std::uniform_real_distribution<float> angle(0.0f, 360.0f);
  std::uniform_int_distribution<int> pick(0, 63);
  const float hostile[] = {kNaN, kInf, -kInf, 3e38f, -3e38f, 1e-40f, -0.0f, FLT_MAX};
  ReferenceRenderer reference;
  for (int call = 0; call < 200; ++call) {
    const std::uint32_t frames = length(random);
    std::vector<float> input(2 * static_cast<std::size_t>(frames));
    for (float& s : input) {
      // Values 0 to 7 of the 64 index the hostile table, so about one sample in eight is hostile.
      // The bound must stay equal to the table's length.
      const int choice = pick(random);
      s = choice < 8 ? hostile[choice] : sample(random);
    }
    voice_.info().attenuationAngleDegrees = angle(random);
    // A factor of 8 on each third call pushes huge renderings past the float range and exercises
    // the clamp in Played; the other calls stay within -1 to 1 and include negative gains.
    voice_.info().outputFactor = call % 3 == 0 ? 8.0f : sample(random);
    const float gain = OutputGain(voice_.info());

    std::vector<float> expected(input.size());
    reference.Process(input.data(), expected.data(), frames, gain);
    // Even calls render in place over this copy. Odd calls get it as a separate output that
    // already holds data, so a sample left unwritten keeps its input value and fails the
    // comparison.
    std::vector<float> output = input;
    if (call % 2 == 0) {
      ProcessCallback(&voice_.state(), output.data(), output.data(), frames, 2, 2);
    } else {
      ProcessCallback(&voice_.state(), input.data(), output.data(), frames, 2, 2);
    }
    // Compares bytes rather than values: == would accept -0.0 for 0.0 and would reject a NaN that
    // matches exactly.
    ASSERT_EQ(std::memcmp(output.data(), expected.data(), output.size() * sizeof(float)), 0)
        << "call " << call << ", " << frames << " frames";
    ASSERT_EQ(voice_.instance().blockPosition, reference.position());
    ClearPlatformLog();
  }
}

TEST_F(LiveVoice, EnvironmentSentOnEveryStereoBuffer) {
  // The setting is rounded with halves going up, then held to 0 to 3, and NaN counts as 0. So 2.5
  // is sent as 3 and 3.6 also as 3, while 0.5, 1.0 and 1.49 all come to 1, the one value that is
  // not sent.
  const struct {
    float environment;
    bool sent;
    std::int32_t value;
  } cases[] = {
      {0.5f, false, 0}, {1.49f, false, 0}, {1.0f, false, 0}, {1.5f, true, 2}, {2.5f, true, 3},
      {3.6f, true, 3},  {0.49f, true, 0},  {-0.5f, true, 0}, {kNaN, true, 0}, {kInf, true, 3},
      {-kInf, true, 0}, {2.0f, true, 2},   {0.0f, true, 0},  {3.0f, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment);
    voice_.Set(kEnvironment, c.environment);
    // The second buffer has the same setting and must send it again: sending does not depend on a
    // change.
    for (int buffer = 0; buffer < 2; ++buffer) {
      ClearPlatformLog();
      voice_.Process(StereoRamp(16));
      const std::vector<Call> sent = CallsOf(CallKind::kSetEnvironment);
      ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
      if (c.sent) {
        EXPECT_EQ(sent[0].environment, c.value);
        EXPECT_EQ(PlatformLog().front().kind, CallKind::kSetEnvironment);
      }
    }
  }
  // Not part of a non-stereo buffer.
  ClearPlatformLog();
  voice_.Process(StereoRamp(16), 2, 1);
  EXPECT_TRUE(PlatformLog().empty());
}

TEST_F(LiveVoice, EnvironmentGoesToTheProcessorHeldBeforeARebuild) {
  voice_.Set(kEnvironment, 2.0f);
  // Changing this parameter makes the next stereo buffer rebuild the processor. Objects are
  // numbered in order of creation, so 1 is the original and 2 its replacement.
  voice_.Set(kMinGain, -40.0f);
  voice_.Process(StereoRamp(16));
  const std::vector<Call>& log = PlatformLog();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].kind, CallKind::kSetEnvironment);
  EXPECT_EQ(log[0].object, 1);
  EXPECT_EQ(log[1].kind, CallKind::kRelease);  // then the rebuild
  const std::vector<Call> position = CallsOf(CallKind::kSetSourcePosition);
  ASSERT_EQ(position.size(), 1u);
  EXPECT_EQ(position[0].object, 2);  // the new processor gets the position in the same call
  ClearPlatformLog();
  voice_.Process(StereoRamp(16));  // and its first environment with the next buffer
  const std::vector<Call> environment = CallsOf(CallKind::kSetEnvironment);
  ASSERT_EQ(environment.size(), 1u);
  EXPECT_EQ(environment[0].object, 2);
  EXPECT_EQ(environment[0].environment, 2);
}

TEST_F(LiveVoice, PositionDistanceAndEnabledFlag) {
  struct Case {
    const char* what;
    float listenerTranslation[3];
    float source[3];
    float cutoff;
    HrtfPosition sent;
    std::int32_t enabled;
  };
  const float root14 = std::sqrt(14.0f);
  // A source is in range only when its distance is strictly below the cutoff, so equality, a zero
  // cutoff and NaN all give 0. Source (10, 0, 5) with translation (-10, 0, 0) lies at (0, 0, 5),
  // distance 5; z is negated when sent, giving -5, and nextafter supplies the smallest cutoff that
  // still enables it.
  const Case cases[] = {
      {"identity", {0, 0, 0}, {1, 2, 3}, 999.0f, {1, 2, -3}, 1},
      {"translated listener", {-10, 0, 0}, {10, 0, 5}, 999.0f, {0, 0, -5}, 1},
      {"distance equals cutoff", {-10, 0, 0}, {10, 0, 5}, 5.0f, {0, 0, -5}, 0},
      {"just inside cutoff", {-10, 0, 0}, {10, 0, 5}, std::nextafter(5.0f, 6.0f), {0, 0, -5}, 1},
      {"cutoff zero", {0, 0, 0}, {0, 0, 0}, 0.0f, {0, 0, -0.0f}, 0},
      {"cutoff NaN", {0, 0, 0}, {1, 2, 3}, kNaN, {1, 2, -3}, 0},
      {"cutoff above sqrt 14", {0, 0, 0}, {1, 2, 3}, std::nextafter(root14, 5.0f), {1, 2, -3}, 1},
      {"cutoff sqrt 14", {0, 0, 0}, {1, 2, 3}, root14, {1, 2, -3}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 3; ++i) voice_.info().listenerMatrix[12 + i] = c.listenerTranslation[i];
    voice_.PlaceSource(c.source[0], c.source[1], c.source[2]);
    voice_.Set(kCutoffDist, c.cutoff);
    ClearPlatformLog();
    // A whole block, so each case reaches exactly one block end and the next starts at position 0
    // again. A shorter buffer might produce no Process call to read the flag from.
    voice_.Process(StereoRamp(1024));
    const std::vector<Call> position = CallsOf(CallKind::kSetSourcePosition);
    ASSERT_EQ(position.size(), 1u);
    const float sent[3] = {position[0].position.x, position[0].position.y, position[0].position.z};
    const float wanted[3] = {c.sent.x, c.sent.y, c.sent.z};
    // Compared by bits because the source at the origin must send z as -0.0, which == cannot tell
    // from 0.0.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Bits(sent[i]), Bits(wanted[i])) << "component " << i;
    // A cutoff change rebuilds: the new processor and the one it replaced render the block.
    const std::vector<Call> process = CallsOf(CallKind::kProcess);
    ASSERT_GE(process.size(), 1u);
    EXPECT_EQ(process[0].object, ObjectOf(voice_.instance().processor));
    for (const Call& call : process) EXPECT_EQ(call.enabled, c.enabled);
  }
}

TEST_F(LiveVoice, ListenerRotationAppliesToThePosition) {
  // Listener turned 90 degrees about y: world +x lies along listener -z.
  float* m = voice_.info().listenerMatrix;
  // The matrix is stored by columns, element (row, column) at m[column * 4 + row]. Source (2, 0,
  // 0) therefore becomes z = -2 for the listener and is sent as +2 after the sign change, with the
  // distance still 2.
  std::memset(m, 0, 16 * sizeof(float));
  m[0 * 4 + 2] = -1.0f;  // column 0 (world x) -> listener z
  m[1 * 4 + 1] = 1.0f;
  m[2 * 4 + 0] = 1.0f;  // column 2 (world z) -> listener x
  m[15] = 1.0f;
  voice_.PlaceSource(2.0f, 0.0f, 0.0f);
  float distance = 0.0f;
  const HrtfPosition position = ListenerRelativePosition(voice_.info(), &distance);
  EXPECT_EQ(position.x, 0.0f);
  EXPECT_EQ(position.y, 0.0f);
  EXPECT_EQ(position.z, 2.0f);
  EXPECT_EQ(distance, 2.0f);
}

TEST_F(BlockRendererTest, OutputGainFromBothHostFactors) {
  // The gains follow the factor times the cosine of half the angle: 120 degrees gives cos 60 =
  // 0.5, and 360 gives -1, an inverted signal. At 180 the single-precision cosine is not quite
  // zero, hence -4.37e-8 with its own narrow tolerance.
  const struct {
    float angle;
    float factor;
    float gain;
    float tolerance;
  } cases[] = {
      {0.0f, 1.0f, 1.0f, 0.0f},    {0.0f, 0.25f, 0.25f, 0.0f},       {120.0f, 1.0f, 0.5f, 1e-6f},
      {120.0f, 2.0f, 1.0f, 2e-6f}, {180.0f, 1.0f, -4.37e-8f, 1e-9f}, {360.0f, 1.0f, -1.0f, 0.0f},
      {360.0f, 0.5f, -0.5f, 0.0f}, {90.0f, 0.0f, 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.angle << " degrees, factor " << c.factor);
    ResetPlatform();
    Voice voice;
    ASSERT_EQ(voice.Create(), 0);
    voice.info().attenuationAngleDegrees = c.angle;
    voice.info().outputFactor = c.factor;
    const float gain = OutputGain(voice.info());
    EXPECT_NEAR(gain, c.gain, c.tolerance);
    // Applied to what the processor rendered one block earlier.
    const std::vector<float> input = StereoRamp(1024);
    voice.Process(input);
    const std::vector<float> output = voice.Process(input);
    // A step of 97 checks 11 frames spread over the block, from 0 to 970.
    for (std::size_t frame = 0; frame < 1024; frame += 97) {
      EXPECT_EQ(output[2 * frame], gain * RenderedLeft(Downmix(input, frame)));
      EXPECT_EQ(output[2 * frame + 1], gain * RenderedRight(Downmix(input, frame)));
    }
  }
}

// Host factors that are not finite silence the output instead of filling it with NaN.
TEST_F(BlockRendererTest, NonFiniteOutputGainGivesSilence) {
  const struct {
    float angle;
    float factor;
  } cases[] = {{0.0f, kNaN}, {kNaN, 1.0f}, {0.0f, kInf}, {0.0f, -kInf}, {kInf, 1.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.angle << " degrees, factor " << c.factor);
    ResetPlatform();
    Voice voice;
    ASSERT_EQ(voice.Create(), 0);
    voice.info().attenuationAngleDegrees = c.angle;
    voice.info().outputFactor = c.factor;
    EXPECT_EQ(OutputGain(voice.info()), 0.0f);
    // Fills and renders a block first, so the zeros in the next call come from the gain and not
    // from the initial silence.
    voice.Process(StereoRamp(1024));
    for (float sample : voice.Process(StereoRamp(1024))) ASSERT_EQ(sample, 0.0f);
  }
}

TEST_F(LiveVoice, EmptyBufferStillSendsAndRebuilds) {
  // A position other than 0, so that a reset or a step by the empty buffer would be noticed.
  voice_.instance().blockPosition = 77;
  voice_.Set(kEnvironment, 2.0f);
  voice_.Set(kMaxGain, 3.0f);
  float unused = 0.0f;
  EXPECT_EQ(ProcessCallback(&voice_.state(), &unused, &unused, 0, 2, 2), 0);
  EXPECT_EQ(CountOf(CallKind::kSetEnvironment), 1u);
  EXPECT_EQ(CountOf(CallKind::kFactory), 1u);
  EXPECT_EQ(CountOf(CallKind::kSetSourcePosition), 1u);
  EXPECT_EQ(CountOf(CallKind::kProcess), 0u);
  EXPECT_EQ(voice_.instance().blockPosition, 77);
}

TEST_F(LiveVoice, RebuildInTheMiddleOfABlockCarriesTheBlockOn) {
  ReferenceRenderer reference;
  std::vector<float> expected(2 * 600);
  std::vector<float> input = StereoRamp(600);
  reference.Process(input.data(), expected.data(), 600, 1.0f);
  EXPECT_EQ(voice_.Process(input), expected);

  voice_.Set(kMinGain, -20.0f);
  input = StereoRamp(600, 600);
  reference.Process(input.data(), expected.data(), 600, 1.0f);
  // The reference knows nothing of rebuilds, so equality here means that the 600 frames gathered
  // before the change were kept and the block ended where it would have anyway.
  EXPECT_EQ(voice_.Process(input), expected);  // rebuilt, then the same block completed
  // The new processor renders the block, then the one it replaced, which then goes.
  const std::vector<Call> process = CallsOf(CallKind::kProcess);
  ASSERT_EQ(process.size(), 2u);
  EXPECT_EQ(process[0].object, 2);
  EXPECT_EQ(process[1].object, 1);
  EXPECT_FALSE(ObjectAlive(1));
  // 600 + 600 = 1200 frames, one block of 1024 and 176 frames of the next.
  EXPECT_EQ(voice_.instance().blockPosition, 176);

  input = StereoRamp(1024, 1200);
  expected.resize(input.size());
  reference.Process(input.data(), expected.data(), 1024, 1.0f);
  // The first 848 frames play out the block both processors rendered; the last 176 come from the
  // following block, which the new processor rendered alone.
  EXPECT_EQ(voice_.Process(input), expected);
}

// Two rebuilds within one block: the processor built first never rendered, so it goes at once,
// and the processor that did render keeps fading out under the newest one.
TEST_F(LiveVoice, SecondRebuildWithinABlockKeepsTheProcessorThatRendered) {
  // Completes a block, which makes object 1 a processor that has rendered. The two buffers of 100
  // frames that follow each trigger a rebuild but reach only position 200, so object 2 is replaced
  // before any block end.
  voice_.Process(StereoRamp(1024));
  voice_.Set(kMinGain, -20.0f);
  voice_.Process(StereoRamp(100));
  voice_.Set(kMinGain, -30.0f);
  voice_.Process(StereoRamp(100));
  EXPECT_FALSE(ObjectAlive(2));
  EXPECT_EQ(ObjectOf(voice_.instance().fadingProcessor), 1);
  EXPECT_EQ(ObjectOf(voice_.instance().processor), 3);
  ClearPlatformLog();
  voice_.Process(StereoRamp(1024));
  const std::vector<Call> process = CallsOf(CallKind::kProcess);
  ASSERT_EQ(process.size(), 2u);
  EXPECT_EQ(process[0].object, 3);
  EXPECT_EQ(process[1].object, 1);
  EXPECT_FALSE(ObjectAlive(1));
  EXPECT_EQ(voice_.instance().fadingProcessor, nullptr);
  EXPECT_EQ(ReferencesHeld(), 2u);
}

TEST_F(LiveVoice, SameBufferInAndOutRendersAsSeparateBuffers) {
  Voice separate;
  ASSERT_EQ(separate.Create(), 0);
  // Each voice keeps its state through the four buffers, ending them at positions 1000, 452, 482
  // and 934. In-place calls thus start in mid-block and cross up to two block ends, where writing
  // output before reading the input would corrupt later frames.
  for (std::uint32_t frames : {1000u, 1500u, 30u, 2500u}) {
    const std::vector<float> input = StereoRamp(frames, frames);
    std::vector<float> shared = input;
    ProcessCallback(&voice_.state(), shared.data(), shared.data(), frames, 2, 2);
    EXPECT_EQ(shared, separate.Process(input));
  }
}

// Other layouts are copied through; where the output has more channels than the input, only
// what the input holds is copied and the rest is silence.
TEST_F(LiveVoice, OtherLayoutsPassThrough) {
  // Samples are copied in sequence, not channel by channel. With 1 in and 2 out, the 300 input
  // samples fill the first 150 output frames and the other 150 are silent; with 0 in, the input
  // pointer is null and the output is all silence.
  const struct {
    std::uint32_t inChannels;
    std::uint32_t outChannels;
  } cases[] = {{1, 1}, {6, 6}, {2, 1}, {1, 2}, {2, 6}, {8, 2}, {0, 2}, {2, 0}};
  constexpr std::uint32_t kFrames = 300;
  voice_.Set(kMinGain, -10.0f);  // would rebuild on a stereo buffer
  voice_.Set(kEnvironment, 2.0f);
  voice_.instance().blockPosition = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.inChannels << " in, " << c.outChannels << " out");
    const std::size_t inSamples = static_cast<std::size_t>(kFrames) * c.inChannels;
    const std::size_t outSamples = static_cast<std::size_t>(kFrames) * c.outChannels;
    std::vector<float> input(inSamples);
    // Counting from 1 keeps 0 out of the input, so a copied sample cannot be confused with
    // silence.
    for (std::size_t i = 0; i < inSamples; ++i) input[i] = static_cast<float>(i + 1);
    std::vector<float> output(outSamples + 4, 7.0f);  // four guard samples after the end
    EXPECT_EQ(ProcessCallback(&voice_.state(), input.empty() ? nullptr : input.data(),
                              output.data(), kFrames, c.inChannels, c.outChannels),
              0);
    for (std::size_t i = 0; i < outSamples; ++i) {
      ASSERT_EQ(output[i], i < inSamples ? input[i] : 0.0f) << "sample " << i;
    }
    for (std::size_t i = outSamples; i < output.size(); ++i) ASSERT_EQ(output[i], 7.0f);
  }
  // The pending gain and environment changes stay unsent: a layout other than stereo neither talks
  // to the processor nor moves the block.
  EXPECT_TRUE(PlatformLog().empty());
  EXPECT_EQ(voice_.instance().blockPosition, 5);
}

// Instances without a complete processor copy stereo through: no gain, no block movement.
TEST_F(BlockRendererTest, IncompleteProcessorPassesThrough) {
  const struct {
    const char* what;
    Switches switches;
    bool sendsEnvironment;
  } cases[] = {
      {"factory failed", {kFail, false, kOk, kOk}, false},
      {"query failed", {kOk, false, kNoInterface, kOk}, false},
      {"lock failed", {kOk, false, kOk, kFail}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetPlatform();
    // Set before Create, because creation is where the failure has to strike.
    PlatformSwitches() = c.switches;
    Voice voice;
    ASSERT_EQ(voice.Create(), 0);
    // Would halve the samples if the gain were applied, so output equal to the input proves that
    // it is not.
    voice.info().outputFactor = 0.5f;
    voice.Set(kEnvironment, 2.0f);
    ClearPlatformLog();
    for (std::uint32_t frames : {1024u, 300u, 2500u}) {
      const std::vector<float> input = StereoRamp(frames);
      EXPECT_EQ(voice.Process(input), input);
      std::vector<float> shared = input;
      ProcessCallback(&voice.state(), shared.data(), shared.data(), frames, 2, 2);
      EXPECT_EQ(shared, input);
    }
    EXPECT_EQ(voice.instance().blockPosition, 0);
    // Three lengths, each processed once with separate buffers and once in place, make 6 stereo
    // buffers and 6 sends. The next check shows that nothing else reached the platform.
    EXPECT_EQ(CountOf(CallKind::kSetEnvironment), c.sendsEnvironment ? 6u : 0u);
    EXPECT_EQ(PlatformLog().size(), CountOf(CallKind::kSetEnvironment));
  }
}

TEST_F(LiveVoice, MissingInstanceOrSourceInfoPassesThrough) {
  HostEffectState empty{};
  const std::vector<float> input = StereoRamp(100);
  std::vector<float> output(input.size());
  EXPECT_EQ(ProcessCallback(&empty, input.data(), output.data(), 100, 2, 2), 0);
  EXPECT_EQ(output, input);

  voice_.state().spatialInfo = nullptr;
  // Overwrites the copy left by the first call, which would otherwise satisfy the comparison even
  // if the second call wrote nothing.
  std::fill(output.begin(), output.end(), 9.0f);
  EXPECT_EQ(ProcessCallback(&voice_.state(), input.data(), output.data(), 100, 2, 2), 0);
  EXPECT_EQ(output, input);
  EXPECT_TRUE(PlatformLog().empty());
  // Puts the pointer back so the voice is whole again when the fixture destroys it.
  voice_.state().spatialInfo = &voice_.info();
}

}  // namespace
}  // namespace veltrix::testing
