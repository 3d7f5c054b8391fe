// The plug-in's Windows binding through the real loader and calling convention: with the
// recording double of HrtfApo.dll in system32, with a HrtfApo.dll that lacks the factory, with
// none at all, and with a copy planted beside the .exe. One suite per arrangement; the test
// host runs the suite of the arrangement it was started with.
#include <gtest/gtest.h>
#include <windows.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tests/windows/platform_arrangement.h"
#include "tests/windows/platform_double_journal.h"
#include "tests/windows/plugin_under_test.h"

namespace veltrix::wine_test {
namespace {

using Events = std::vector<DoubleEvent>;

// The double's journal, read through its named export.
const DoubleEvent* JournalStart(std::uint32_t* length) {
  // GetModuleHandleW neither loads the DLL nor adds a reference, so reading the journal does not
  // change what the tests observe. On the early returns *length stays as the caller set it, which
  // is why callers start it at 0.
  HMODULE module = GetModuleHandleW(L"HrtfApo.dll");
  if (module == nullptr) return nullptr;
  // The step through void (*)() avoids compiler warnings about a cast between unlike function
  // types.
  auto journal = reinterpret_cast<DoubleJournalFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, kDoubleJournalExport)));
  if (journal == nullptr) return nullptr;
  const DoubleEvent* events = nullptr;
  *length = journal(&events);
  return events;
}

// Position to hand to JournalSince later. It is 0 while the DLL is not loaded, so a mark taken
// before the first load still covers everything recorded afterwards.
std::uint32_t JournalMark() {
  std::uint32_t length = 0;
  JournalStart(&length);
  return length;
}

// Copies the events, so a test's list stays the same while later calls extend the journal. A mark
// equal to the length, meaning nothing new was recorded, gives an empty list.
Events JournalSince(std::uint32_t mark) {
  std::uint32_t length = 0;
  const DoubleEvent* events = JournalStart(&length);
  if (events == nullptr || mark >= length) return {};
  return Events(events + mark, events + length);
}

std::string Describe(const Events& events) {
  // Both tables are indexed by the enumerators' numeric values, so their order must follow the
  // enumerations, and the bounds 11 and 3 below must follow the table sizes.
  static const char* const kNames[] = {
      "?",       "Factory",           "QueryInterface", "AddRef",    "Release",       "Lock",
      "Process", "SetSourcePosition", "SetEnvironment", "Destroyed", "UnexpectedSlot"};
  static const char* const kVia[] = {"-", "IXAPO", "IXAPOHrtfParameters"};
  std::ostringstream text;
  for (const DoubleEvent& e : events) {
    const auto call = static_cast<std::uint32_t>(e.call);
    const auto via = static_cast<std::uint32_t>(e.via);
    text << "\n  " << (call < 11 ? kNames[call] : "?") << " via " << (via < 3 ? kVia[via] : "?")
         << " object " << e.object << " refs " << e.refCount << " words";
    for (std::uint32_t w : e.words) text << ' ' << w;
    text << " values";
    for (float v : e.values) text << ' ' << v;
  }
  return text.str();
}

// Tells ExpectCalls to leave an entry's reference count unchecked.
constexpr std::int32_t kAnyCount = -1000;

struct Expected {
  DoubleCall call;
  DoubleInterface via;
  std::int32_t refCount = kAnyCount;
};

// The calls in order, each through the interface it belongs to.
void ExpectCalls(const Events& events, const std::vector<Expected>& expected) {
  // A failed ASSERT leaves only this helper, not the test that called it. Callers that index the
  // events afterwards must therefore check HasFatalFailure() first, or a short journal would be
  // read past its end.
  ASSERT_EQ(events.size(), expected.size()) << Describe(events);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events[i].call, expected[i].call) << "call " << i << Describe(events);
    EXPECT_EQ(events[i].via, expected[i].via) << "call " << i << Describe(events);
    if (expected[i].refCount != kAnyCount) {
      EXPECT_EQ(events[i].refCount, expected[i].refCount) << "call " << i << Describe(events);
    }
  }
}

// Frame i of every test signal carries (i + 1) / 4096 on both channels: exact in float, so
// the downmix gives it back bit for bit.
float Ramp(std::size_t frame) { return static_cast<float>(frame + 1) / 4096.0f; }

// firstFrame lets successive buffers continue one ramp: RampBuffer(600, 600) starts at 601 / 4096.
// A sample's value thus tells which input frame it came from.
std::vector<float> RampBuffer(std::size_t firstFrame, std::size_t frames) {
  std::vector<float> buffer(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) buffer[2 * i] = buffer[2 * i + 1] = Ramp(firstFrame + i);
  return buffer;
}

// Asks the module itself where it was loaded from, because DLLs of the same name can lie in two
// folders. Empty when none is loaded.
std::wstring LoadedPlatformDllPath() {
  HMODULE module = GetModuleHandleW(L"HrtfApo.dll");
  if (module == nullptr) return L"";
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  return std::wstring(path, length);
}

bool SamePath(const std::wstring& a, const std::wstring& b) {
  // Case is ignored, since the loader and GetSystemDirectoryW may spell the same folder
  // differently.
  return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

constexpr DoubleInterface kNone = DoubleInterface::kNone;
constexpr DoubleInterface kXapo = DoubleInterface::kXapo;
constexpr DoubleInterface kHrtf = DoubleInterface::kHrtfParameters;

// A copy of the double lies beside the .exe too, first in the default search order.
TEST(RecordingDouble, PlatformDllComesFromSystem32) {
  Voice voice(1.0f, 2.0f, 3.0f);
  ASSERT_EQ(voice.createResult(), 0);
  // The DLL must be loaded by the time creation returns; if it were not, the empty path would fail
  // the comparison as well.
  const std::wstring loaded = LoadedPlatformDllPath();
  EXPECT_TRUE(SamePath(loaded, SystemFolder() + L"HrtfApo.dll"))
      << "loaded " << testing::PrintToString(loaded);
}

TEST(RecordingDouble, CreateSendsTheInitRecordsLocksAndKeepsBothReferences) {
  const std::uint32_t mark = JournalMark();
  Voice voice(1.0f, 2.0f, 3.0f, 44100);
  ASSERT_EQ(voice.createResult(), 0);
  const Events events = JournalSince(mark);
  // The counts add up from one reference by the factory and one by QueryInterface: AddRef makes 3
  // and Release brings it back to 2, the two references that the source holds until it is released
  // or rebuilt.
  ExpectCalls(events, {{DoubleCall::kFactory, kNone},
                       {DoubleCall::kQueryInterface, kXapo},
                       {DoubleCall::kLockForProcess, kXapo},
                       {DoubleCall::kAddRef, kXapo, 3},
                       {DoubleCall::kRelease, kXapo, 2}});
  if (HasFatalFailure()) return;

  const DoubleEvent& factory = events[0];
  EXPECT_EQ(factory.words[0], 0u) << "natural distance decay";
  EXPECT_EQ(factory.words[1], 0u) << "omnidirectional";
  EXPECT_EQ(factory.words[2], 1u) << "the reference slot is emptied before the call";
  // Compared with what the parameters return, not with fixed numbers, so the check holds whatever
  // the defaults are. Note that the factory takes the maximum before the minimum.
  EXPECT_EQ(factory.values[0], voice.Get(kMaxGain));
  EXPECT_EQ(factory.values[1], voice.Get(kMinGain));
  EXPECT_EQ(factory.values[2], voice.Get(kUnityGainDist));
  EXPECT_EQ(factory.values[3], voice.Get(kCutoffDist));
  EXPECT_EQ(factory.values[4], 1.0f);

  EXPECT_EQ(events[1].words[0], static_cast<std::uint32_t>(DoubleIid::kHrtfParameters));
  EXPECT_EQ(events[1].words[1], 1u);

  // 44100 must be the rate given to the Voice above, and 1024 is the block length that the frame
  // counts in the later tests rely on.
  const std::vector<std::uint32_t> lock(events[2].words, events[2].words + 8);
  EXPECT_EQ(lock, (std::vector<std::uint32_t>{1, 1, 1, 2, 44100, 44100, 1024, 1024}));
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i].object, events[1].object) << "one object";
  }
}

// The old processor renders the next block too (its rendering fades out under the new one's),
// then goes.
TEST(RecordingDouble, GainChangeBuildsWithTheNewGainsAndReleasesTheOldProcessorABlockLater) {
  Voice voice(1.0f, 2.0f, 3.0f);
  ASSERT_EQ(voice.createResult(), 0);
  // Setting a parameter does not rebuild by itself. The mark comes after all four calls, and the
  // next Process must show a single factory call that carries all four values.
  voice.Set(kMinGain, -40.0f);
  voice.Set(kMaxGain, 6.0f);
  voice.Set(kUnityGainDist, 2.0f);
  voice.Set(kCutoffDist, 50.0f);
  const std::uint32_t mark = JournalMark();
  // 256 frames do not fill a block of 1024, so the rebuild appears in the journal without any
  // rendering.
  voice.Process(RampBuffer(0, 256));
  const Events events = JournalSince(mark);
  // The old object loses its parameter interface at once, going from 2 references to 1. Its IXAPO
  // reference stays, which keeps it alive for one more block.
  ExpectCalls(events, {{DoubleCall::kRelease, kHrtf, 1},
                       {DoubleCall::kFactory, kNone},
                       {DoubleCall::kQueryInterface, kXapo},
                       {DoubleCall::kLockForProcess, kXapo},
                       {DoubleCall::kAddRef, kXapo, 3},
                       {DoubleCall::kRelease, kXapo, 2},
                       {DoubleCall::kSetSourcePosition, kHrtf}});
  if (HasFatalFailure()) return;
  EXPECT_EQ(events[1].values[0], 6.0f);
  EXPECT_EQ(events[1].values[1], -40.0f);
  EXPECT_EQ(events[1].values[2], 2.0f);
  EXPECT_EQ(events[1].values[3], 50.0f);
  EXPECT_NE(events[2].object, events[0].object) << "a new object";
  EXPECT_EQ(events[6].object, events[2].object) << "the position goes to the new object";

  const std::uint32_t blockMark = JournalMark();
  // With the 256 frames already waiting, these 1024 complete one block and leave 256 over, so each
  // of the two processors runs exactly once.
  voice.Process(RampBuffer(256, 1024));
  const Events block = JournalSince(blockMark);
  ExpectCalls(block, {{DoubleCall::kSetSourcePosition, kHrtf},
                      {DoubleCall::kProcess, kXapo},
                      {DoubleCall::kProcess, kXapo},
                      {DoubleCall::kRelease, kXapo, 0},
                      {DoubleCall::kDestroyed, kNone}});
  if (HasFatalFailure()) return;
  // The earlier list supplies the identities: events[0] was recorded on the old object and
  // events[2] on the new one.
  EXPECT_EQ(block[1].object, events[2].object) << "the new processor renders first";
  EXPECT_EQ(block[2].object, events[0].object) << "then the old one, which then goes";
  EXPECT_EQ(block[3].object, events[0].object);
}

// Values outside their ranges reach the platform's factory clamped, as they reach ours; the
// parameters keep them as set.
TEST(RecordingDouble, OutOfRangeGainsReachTheFactoryWithinTheirRanges) {
  Voice voice(1.0f, 2.0f, 3.0f);
  ASSERT_EQ(voice.createResult(), 0);
  voice.Set(kMinGain, -100.0f);
  voice.Set(kMaxGain, 40.0f);
  voice.Set(kUnityGainDist, 0.0f);
  voice.Set(kCutoffDist, 20000.0f);
  const std::uint32_t mark = JournalMark();
  // The rebuild happens in this call, and a buffer shorter than a block is enough to trigger it.
  voice.Process(RampBuffer(0, 256));
  Events factories;
  for (const DoubleEvent& e : JournalSince(mark)) {
    if (e.call == DoubleCall::kFactory) factories.push_back(e);
  }
  ASSERT_EQ(factories.size(), 1u);
  // The factory's order differs from that of the Set calls: 40 is limited to 12, -100 to -96, 0 to
  // 0.05 and 20000 to 10000.
  EXPECT_EQ(factories[0].values[0], 12.0f);
  EXPECT_EQ(factories[0].values[1], -96.0f);
  EXPECT_EQ(factories[0].values[2], 0.05f);
  EXPECT_EQ(factories[0].values[3], 10000.0f);
  EXPECT_EQ(voice.Get(kMinGain), -100.0f);
  EXPECT_EQ(voice.Get(kMaxGain), 40.0f);
}

TEST(RecordingDouble, PositionArrivesWithZNegated) {
  struct Case {
    float x, y, z;
  };
  // Each axis has a positive and a negative value across the two cases, and the magnitudes differ,
  // so swapped axes or a wrong sign would show. A z of 4 must arrive as -4, and -8 as 8.
  for (const Case& c : {Case{1.5f, -2.0f, 4.0f}, Case{-3.0f, 0.25f, -8.0f}}) {
    Voice voice(c.x, c.y, c.z);
    ASSERT_EQ(voice.createResult(), 0);
    // Taken after creation, so the calls that build the processor stay out of the list.
    const std::uint32_t mark = JournalMark();
    voice.Process(RampBuffer(0, 128));
    const Events events = JournalSince(mark);
    ExpectCalls(events, {{DoubleCall::kSetSourcePosition, kHrtf}});
    if (HasFatalFailure()) return;
    EXPECT_EQ(events[0].values[0], c.x);
    EXPECT_EQ(events[0].values[1], c.y);
    EXPECT_EQ(events[0].values[2], -c.z);
  }
}

TEST(RecordingDouble, EnvironmentIsSentOnEveryStereoBufferExceptTheDefault) {
  struct Case {
    float parameter;
    std::int32_t sent;  // -1: nothing sent
  };
  Voice voice(1.0f, 2.0f, 3.0f);
  ASSERT_EQ(voice.createResult(), 0);
  // The default runs first, on a source that has not sent any environment yet.
  for (const Case& c : {Case{1.0f, -1}, Case{2.0f, 2}, Case{0.0f, 0}, Case{3.0f, 3}}) {
    voice.Set(kEnvironment, c.parameter);
    // The second buffer shows that a value is sent again although it has not changed. The eight
    // buffers of 128 frames add up to 1024, so the last one completes a block, and its Process
    // event has to be filtered out below.
    for (int buffer = 0; buffer < 2; ++buffer) {
      const std::uint32_t mark = JournalMark();
      voice.Process(RampBuffer(0, 128));
      Events events;  // what each buffer sends; a block that fills up also processes
      for (const DoubleEvent& e : JournalSince(mark)) {
        if (e.call != DoubleCall::kProcess) events.push_back(e);
      }
      if (c.sent < 0) {
        ExpectCalls(events, {{DoubleCall::kSetSourcePosition, kHrtf}});
      } else {
        ExpectCalls(events, {{DoubleCall::kSetEnvironment, kHrtf},
                             {DoubleCall::kSetSourcePosition, kHrtf}});
        if (HasFatalFailure()) return;
        EXPECT_EQ(static_cast<std::int32_t>(events[0].words[0]), c.sent);
      }
      if (HasFatalFailure()) return;
    }
  }
}

TEST(RecordingDouble, ProcessRunsOncePerBlockAndItsRenderingPlaysOneBlockLater) {
  // 600 does not divide 1024, so the blocks end inside buffers: frame 1024 falls in the second
  // buffer and frame 2048 in the fourth. The remaining 952 of the 3000 frames stay unprocessed.
  constexpr std::size_t kBufferFrames = 600;
  constexpr std::size_t kBuffers = 5;  // 3000 frames: two full blocks
  Voice voice(1.0f, 2.0f, 3.0f);
  ASSERT_EQ(voice.createResult(), 0);
  const std::uint32_t mark = JournalMark();
  std::vector<float> output;
  for (std::size_t b = 0; b < kBuffers; ++b) {
    const std::vector<float> rendered = voice.Process(RampBuffer(b * kBufferFrames, kBufferFrames));
    output.insert(output.end(), rendered.begin(), rendered.end());
  }

  Events processCalls;
  for (const DoubleEvent& e : JournalSince(mark)) {
    if (e.call == DoubleCall::kProcess) processCalls.push_back(e);
  }
  ASSERT_EQ(processCalls.size(), 2u) << Describe(processCalls);
  for (std::size_t block = 0; block < processCalls.size(); ++block) {
    const DoubleEvent& p = processCalls[block];
    EXPECT_EQ(p.via, kXapo);
    const std::vector<std::uint32_t> words(p.words, p.words + 6);
    EXPECT_EQ(words, (std::vector<std::uint32_t>{1, 1, 1024, 1, 1, 1}))
        << "counts, valid frames, valid flag, enabled, output buffer; block " << block;
    // First and last sample of the block. Block 1 must run from 1025 / 4096 to 2048 / 4096, which
    // shows that no frame is lost or repeated where two blocks meet.
    EXPECT_EQ(p.values[0], Ramp(block * 1024));
    EXPECT_EQ(p.values[1], Ramp(block * 1024 + 1023));
  }

  ASSERT_EQ(output.size(), 2 * kBufferFrames * kBuffers);
  for (std::size_t frame = 0; frame < kBufferFrames * kBuffers; ++frame) {
    float left = 0.0f;
    float right = 0.0f;
    // Output frame 1024 is the first to carry a rendering, that of input frame 0, and everything
    // before it is silence. The last output frame, 2999, carries input frame 1975.
    if (frame >= 1024) {
      const float mono = Ramp(frame - 1024);
      left = kVoiceGain * DoubleLeft(mono);
      right = kVoiceGain * DoubleRight(mono);
    }
    // ASSERT stops at the first wrong frame; one shifted block would otherwise report thousands of
    // failures.
    ASSERT_EQ(output[2 * frame], left) << "frame " << frame;
    ASSERT_EQ(output[2 * frame + 1], right) << "frame " << frame;
  }
}

TEST(RecordingDouble, ProcessIsDisabledBeyondTheCutoffDistance) {
  Voice voice(0.0f, 0.0f, 10.0f);
  ASSERT_EQ(voice.createResult(), 0);
  // The source is 10 away, beyond a cutoff of 5 and within one of 20, so the enabled flag must be
  // 0 and then 1.
  for (const auto& [cutoffMetres, enabled] : {std::pair{5.0f, 0u}, std::pair{20.0f, 1u}}) {
    voice.Set(kCutoffDist, cutoffMetres);
    const std::uint32_t mark = JournalMark();
    // A full block is needed here, because Process is not called for less.
    voice.Process(RampBuffer(0, 1024));
    // A cutoff change rebuilds, so that the processor's decay has it too.
    Events factories;
    Events processes;
    for (const DoubleEvent& e : JournalSince(mark)) {
      if (e.call == DoubleCall::kFactory) factories.push_back(e);
      if (e.call == DoubleCall::kProcess) processes.push_back(e);
    }
    ASSERT_EQ(factories.size(), 1u);
    EXPECT_EQ(factories[0].values[3], cutoffMetres);
    // The new processor and the one it replaced render the block.
    ASSERT_EQ(processes.size(), 2u);
    // The flag follows the current cutoff for both processors, even though the replaced one was
    // built with the earlier value.
    for (const DoubleEvent& e : processes) {
      EXPECT_EQ(e.words[4], enabled) << "cutoff " << cutoffMetres;
    }
  }
}

TEST(RecordingDouble, ReleaseDropsTheParameterReferenceThenTheProcessor) {
  Voice voice(1.0f, 2.0f, 3.0f);
  ASSERT_EQ(voice.createResult(), 0);
  const std::uint32_t mark = JournalMark();
  voice.Release();
  // The two references kept since creation go one by one, 2 to 1 and 1 to 0, and the object then
  // records its end. An extra Release would make the list too long and fail.
  ExpectCalls(JournalSince(mark), {{DoubleCall::kRelease, kHrtf, 1},
                                   {DoubleCall::kRelease, kXapo, 0},
                                   {DoubleCall::kDestroyed, kNone}});
}

TEST(RecordingDouble, EveryCallReachesItsOwnSlotWithItsOwnInterfaceAsThis) {
  {
    // The inner scope ends the Voice before the journal is read, so that its processors are among
    // the destroyed ones counted below.
    Voice voice(1.0f, 2.0f, 3.0f);
    ASSERT_EQ(voice.createResult(), 0);
    voice.Set(kEnvironment, 2.0f);
    // Two full blocks with an environment set, then a rebuild and a third block in which the old
    // processor goes: together they produce each kind of call that the switch below accepts, even
    // when this case runs alone.
    voice.Process(RampBuffer(0, 2048));
    voice.Set(kMinGain, -30.0f);
    voice.Process(RampBuffer(0, 1024));
  }
  // The whole journal of this process, every earlier case included.
  const Events events = JournalSince(0);
  int created = 0;
  int destroyed = 0;
  for (const DoubleEvent& e : events) {
    switch (e.call) {
      case DoubleCall::kFactory:
        ++created;
        EXPECT_EQ(e.via, kNone);
        break;
      case DoubleCall::kDestroyed:
        ++destroyed;
        break;
      case DoubleCall::kLockForProcess:
      case DoubleCall::kProcess:
        EXPECT_EQ(e.via, kXapo) << Describe({e});
        break;
      case DoubleCall::kSetSourcePosition:
      case DoubleCall::kSetEnvironment:
        EXPECT_EQ(e.via, kHrtf) << Describe({e});
        break;
      // These belong to both interfaces, so either is accepted, but the call must have come
      // through one of them.
      case DoubleCall::kQueryInterface:
      case DoubleCall::kAddRef:
      case DoubleCall::kRelease:
        EXPECT_NE(e.via, kNone) << Describe({e});
        break;
      default:
        ADD_FAILURE() << "a call the plug-in must never make:" << Describe({e});
    }
  }
  EXPECT_GT(created, 0);
  // The counts match only while no Voice is alive. Each case in this suite keeps its Voice in a
  // local scope, which has ended by now.
  EXPECT_EQ(destroyed, created) << "every processor is released to its end";
}

// Renders a source on the listener's right without the platform's processor: finite output
// of the input's length, and either the input unchanged (no processor at all, where allowed) or
// a binaural rendering from our portable processor, louder in the right ear.
void ExpectRendersWithoutThePlatform(std::uint32_t sampleRateHz = 48000,
                                     bool mayPassThrough = true) {
  Voice voice(2.0f, 0.0f, 0.0f, sampleRateHz);
  ASSERT_EQ(voice.createResult(), 0);
  std::vector<float> input;
  std::vector<float> output;
  // A fixed start value makes the noise the same in each run.
  std::uint32_t noise = 12345;
  // Eight buffers of 512 frames make four blocks of 1024, so a rendering that lags by a block
  // still leaves sound to measure.
  for (int b = 0; b < 8; ++b) {
    std::vector<float> buffer(2 * 512);
    for (std::size_t i = 0; i < 512; ++i) {
      noise = noise * 1664525u + 1013904223u;
      // The shift leaves 24 bits, which a float holds exactly. Dividing by 2^24 and subtracting
      // 0.5 gives samples from -0.5 to just below 0.5.
      buffer[2 * i] = buffer[2 * i + 1] = static_cast<float>(noise >> 8) / 16777216.0f - 0.5f;
    }
    const std::vector<float> rendered = voice.Process(buffer);
    ASSERT_EQ(rendered.size(), buffer.size());
    input.insert(input.end(), buffer.begin(), buffer.end());
    output.insert(output.end(), rendered.begin(), rendered.end());
  }
  // Checked first, because a NaN would otherwise show up below only as energies that fail to
  // compare, without naming the sample.
  for (std::size_t i = 0; i < output.size(); ++i) {
    ASSERT_TRUE(std::isfinite(output[i])) << "sample " << i;
  }
  // Both input channels are equal, so an unchanged output has equal energy in both ears and would
  // fail the comparison below; hence the early return.
  if (output == input) {
    EXPECT_TRUE(mayPassThrough) << "passed through dry";
    return;
  }

  double leftEnergy = 0.0;
  double rightEnergy = 0.0;
  for (std::size_t i = 0; i < output.size(); i += 2) {
    leftEnergy += double{output[i]} * output[i];
    rightEnergy += double{output[i + 1]} * output[i + 1];
  }
  EXPECT_GT(leftEnergy + rightEnergy, 0.0) << "neither passed through nor rendered";
  EXPECT_GT(rightEnergy, leftEnergy) << "a source on the right is louder in the right ear";
}

// A platform processor that refuses the rate is released, and our portable one renders instead
// of the input passing through dry.
TEST(RecordingDouble, RefusedRateFallsBackToThePortableProcessor) {
  const std::uint32_t mark = JournalMark();
  ExpectRendersWithoutThePlatform(kDoubleRefusedRateHz, false);
  const Events events = JournalSince(mark);
  // The refusal comes at the lock, so no AddRef follows, and both references are dropped until the
  // object ends. The list covers all eight buffers and the source's release, so it also shows that
  // the platform's factory is not tried again.
  ExpectCalls(events, {{DoubleCall::kFactory, kNone},
                       {DoubleCall::kQueryInterface, kXapo},
                       {DoubleCall::kLockForProcess, kXapo},
                       {DoubleCall::kRelease, kHrtf, 1},
                       {DoubleCall::kRelease, kXapo, 0},
                       {DoubleCall::kDestroyed, kNone}});
  if (HasFatalFailure()) return;
  EXPECT_EQ(events[2].words[4], kDoubleRefusedRateHz);
}

TEST(NoPlatformDll, PluginLoadsAndRenders) {
  ExpectRendersWithoutThePlatform();
  EXPECT_EQ(GetModuleHandleW(L"HrtfApo.dll"), nullptr);
}

TEST(NoFactory, PluginRendersAndDoesNotKeepTheDll) {
  ExpectRendersWithoutThePlatform();
  // A DLL does lie in system32 in this arrangement. The null handle therefore means that no
  // reference to it is left, not that there was nothing to find.
  EXPECT_EQ(GetModuleHandleW(L"HrtfApo.dll"), nullptr);
}

TEST(Planted, CopyBesideTheExeIsNeverLoaded) {
  ExpectRendersWithoutThePlatform();
  // Has to come before the LoadLibraryW below, which brings the module in itself.
  EXPECT_EQ(GetModuleHandleW(L"HrtfApo.dll"), nullptr);

  // The plant is real: the default search order takes it from the .exe's folder.
  HMODULE planted = LoadLibraryW(L"HrtfApo.dll");
  ASSERT_NE(planted, nullptr);
  const std::wstring loaded = LoadedPlatformDllPath();
  EXPECT_TRUE(SamePath(loaded, HostFolder() + L"HrtfApo.dll"))
      << "loaded " << testing::PrintToString(loaded);
  // Gives back this test's own reference, so that the file is not held open when the planted copy
  // is to be removed.
  FreeLibrary(planted);
}

// A set that the game or the player chose can only be rendered by our processor: the
// platform's is never loaded, and the rendering is binaural.
TEST(ChosenSet, RendersThroughThePortableProcessorAndNeverLoadsThePlatformDll) {
  ExpectRendersWithoutThePlatform(48000, /*mayPassThrough=*/false);
  // The recording double is in system32 here as well, so the null handle shows that it was passed
  // by and not that it was absent.
  EXPECT_EQ(GetModuleHandleW(L"HrtfApo.dll"), nullptr);
}

// A named file that is no table is passed over: the platform's processor renders, as with no
// set chosen.
TEST(InvalidSet, IsPassedOverAndThePlatformProcessorIsUsed) {
  Voice voice(1.0f, 0.0f, 0.0f);
  ASSERT_EQ(voice.createResult(), 0);
  EXPECT_TRUE(SamePath(LoadedPlatformDllPath(), SystemFolder() + L"HrtfApo.dll"));
  // A loaded DLL alone would not show that it was used; a journal with entries does.
  EXPECT_GT(JournalMark(), 0u) << "the platform's factory made the processor";
}

}  // namespace
}  // namespace veltrix::wine_test
