// The portable processor's platform contract: statuses, interfaces, reference counts, the
// init and lock records it accepts, and Process before a lock.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "binaural/portable_factory.h"
#include "tests/support/binaural_fixtures.h"

namespace veltrix {
namespace {

using binaural::CreatePortableHrtfProcessor;

// The init record holds pointers, so it is aimed at local copies that the const arguments can be
// copied into. Those copies end with this call, so a processor must have taken what it needs from
// them before the factory returns.
HResult Create(const HrtfDistanceDecay& decay, const HrtfDirectivity& directivity, IXAPO** out) {
  HrtfDistanceDecay d = decay;
  HrtfDirectivity v = directivity;
  HrtfApoInit init{&d, &v};
  return CreatePortableHrtfProcessor(&init, out);
}

// The maximum gain comes before the minimum here, the reverse of the order in GainSettings; then
// follow unity distance and cutoff.
constexpr HrtfDistanceDecay kDecay{0, 12.0f, -96.0f, 1.0f, 999.0f};
constexpr HrtfDirectivity kOmni{0, 1.0f};

TEST(BinauralContract, FactoryAcceptsValidRecordsAndGivesOneReference) {
  IXAPO* xapo = reinterpret_cast<IXAPO*>(0x1);
  ASSERT_EQ(Create(kDecay, kOmni, &xapo), kOk);
  ASSERT_NE(xapo, nullptr);
  EXPECT_EQ(xapo->vtbl->Release(xapo), 0u);  // the factory's reference was the only one
}

TEST(BinauralContract, FactoryRejectsInvalidInitRecords) {
  const float nan = std::nanf("");
  // Each record is meant to fail for the reason it names. For "min gain above max", -10 and 0 both
  // lie within -96 to 12, so only their order can be refused. For "max gain below -96", both gains
  // are -97, which keeps the order valid and leaves only the range to refuse.
  struct Case {
    const char* what;
    HrtfDistanceDecay decay;
    HrtfDirectivity directivity;
  } cases[] = {
      {"decay type 1", {1, 12, -96, 1, 999}, kOmni},
      {"max gain above 12", {0, 12.5f, -96, 1, 999}, kOmni},
      {"max gain below -96", {0, -97, -97, 1, 999}, kOmni},
      {"min gain below -96", {0, 12, -96.5f, 1, 999}, kOmni},
      {"min gain above max", {0, -10, 0, 1, 999}, kOmni},
      {"unity distance below 0.05", {0, 12, -96, 0.04f, 999}, kOmni},
      {"unity distance infinite", {0, 12, -96, INFINITY, 999}, kOmni},
      {"cutoff zero", {0, 12, -96, 1, 0}, kOmni},
      {"cutoff negative", {0, 12, -96, 1, -1}, kOmni},
      {"NaN max gain", {0, nan, -96, 1, 999}, kOmni},
      {"NaN min gain", {0, 12, nan, 1, 999}, kOmni},
      {"NaN unity distance", {0, 12, -96, nan, 999}, kOmni},
      {"NaN cutoff", {0, 12, -96, 1, nan}, kOmni},
      {"directivity type 1", kDecay, {1, 1.0f}},
      {"directivity scaling 0.5", kDecay, {0, 0.5f}},
      {"directivity scaling NaN", kDecay, {0, nan}},
  };
  for (const Case& c : cases) {
    // A non-null start value, set anew for each case, shows that the factory itself clears the
    // pointer when it refuses a record.
    IXAPO* xapo = reinterpret_cast<IXAPO*>(0x1);
    EXPECT_EQ(Create(c.decay, c.directivity, &xapo), kInvalidArg) << c.what;
    EXPECT_EQ(xapo, nullptr) << c.what;
  }
  IXAPO* xapo = reinterpret_cast<IXAPO*>(0x1);
  EXPECT_EQ(CreatePortableHrtfProcessor(nullptr, &xapo), kInvalidArg);
  EXPECT_EQ(xapo, nullptr);
  // The range ends themselves are valid.
  ASSERT_EQ(Create({0, -96, -96, 0.05f, FLT_MIN}, kOmni, &xapo), kOk);
  // Equal gains passed at -96, and so did the smallest normal positive float as cutoff, where 0 is
  // refused.
  xapo->vtbl->Release(xapo);
  // The two distances differ at the top: an infinite cutoff is valid, while the unity distance
  // must stay finite, so FLT_MAX is its largest value.
  ASSERT_EQ(Create({0, 12, 12, FLT_MAX, INFINITY}, kOmni, &xapo), kOk);
  xapo->vtbl->Release(xapo);
}

TEST(BinauralContract, QueryInterfaceAndSharedReferenceCount) {
  IXAPO* xapo = nullptr;
  ASSERT_EQ(Create(kDecay, kOmni, &xapo), kOk);
  void* unknown = nullptr;
  void* again = nullptr;
  void* parameters = nullptr;
  EXPECT_EQ(xapo->vtbl->QueryInterface(xapo, &kIidUnknown, &unknown), kOk);
  EXPECT_EQ(unknown, xapo);
  EXPECT_EQ(xapo->vtbl->QueryInterface(xapo, &kIidXapo, &again), kOk);
  EXPECT_EQ(again, xapo);
  ASSERT_EQ(xapo->vtbl->QueryInterface(xapo, &kIidXapoHrtfParameters, &parameters), kOk);
  auto* hrtf = static_cast<IXAPOHrtfParameters*>(parameters);
  ASSERT_NE(hrtf, nullptr);
  // The parameter interface has an address of its own within the object, so the two pointers
  // cannot be used for one another.
  EXPECT_NE(parameters, static_cast<void*>(xapo));

  // From the parameter interface, IUnknown is still the object's one identity.
  void* fromParameters = nullptr;
  EXPECT_EQ(hrtf->vtbl->QueryInterface(hrtf, &kIidUnknown, &fromParameters), kOk);
  EXPECT_EQ(fromParameters, xapo);

  const Guid other = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
  void* none = reinterpret_cast<void*>(0x1);
  // A refused query must clear the output pointer and add no reference; a stray one would upset
  // the counts checked below.
  EXPECT_EQ(xapo->vtbl->QueryInterface(xapo, &other, &none), kNoInterface);
  EXPECT_EQ(none, nullptr);
  none = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(hrtf->vtbl->QueryInterface(hrtf, &other, &none), kNoInterface);
  EXPECT_EQ(none, nullptr);

  // References: the factory's, unknown, again, parameters, fromParameters = 5, one count.
  EXPECT_EQ(hrtf->vtbl->AddRef(hrtf), 6u);
  // Four of the six references were obtained as xapo pointers and two as hrtf, yet three are
  // released through each. That balances only because both interfaces share one count.
  EXPECT_EQ(xapo->vtbl->Release(xapo), 5u);
  EXPECT_EQ(hrtf->vtbl->Release(hrtf), 4u);
  EXPECT_EQ(xapo->vtbl->Release(xapo), 3u);
  EXPECT_EQ(xapo->vtbl->Release(xapo), 2u);
  EXPECT_EQ(hrtf->vtbl->Release(hrtf), 1u);
  // The object lives on through the parameter interface alone.
  EXPECT_EQ(hrtf->vtbl->SetEnvironment(hrtf, 2), kOk);
  EXPECT_EQ(hrtf->vtbl->Release(hrtf), 0u);
}

struct LockCase {
  const char* what;
  std::uint32_t inputCount, outputCount;
  std::uint16_t inChannels, outChannels;
  std::uint32_t inRate, outRate;
  std::uint32_t inMax, outMax;
  HResult expected;
};

// Every case gets its own processor, because a successful lock would make the next one fail. If
// creation fails, the result is kFail, which no case expects.
HResult TryLock(const LockCase& c) {
  IXAPO* xapo = nullptr;
  if (Failed(Create(kDecay, kOmni, &xapo))) return kFail;
  // Byte rate and block size are derived for 16-bit PCM, so the header stays consistent whatever
  // the case changes. Mono at 44100 Hz gives 88200 bytes per second and 2 bytes per frame; stereo
  // gives 176400 and 4.
  WAVEFORMATEX in{1,
                  c.inChannels,
                  c.inRate,
                  c.inRate * 2u * c.inChannels,
                  static_cast<std::uint16_t>(2 * c.inChannels),
                  16,
                  0};
  WAVEFORMATEX out{1,
                   c.outChannels,
                   c.outRate,
                   c.outRate * 2u * c.outChannels,
                   static_cast<std::uint16_t>(2 * c.outChannels),
                   16,
                   0};
  XapoLockParameters inLock{&in, c.inMax}, outLock{&out, c.outMax};
  // The counts are passed apart from the records. With "two inputs" the pointer still leads to a
  // single record, so the count has to be refused before a second is read.
  const HResult status =
      xapo->vtbl->LockForProcess(xapo, c.inputCount, &inLock, c.outputCount, &outLock);
  xapo->vtbl->Release(xapo);
  return status;
}

TEST(BinauralContract, LockForProcessDemandsMonoToStereoAtOneRate) {
  // Values follow the field order of LockCase. The accepted rates include both ends, 8000 and
  // 192000, and the refused ones lie 1 Hz outside them.
  const LockCase cases[] = {
      {"44.1 kHz", 1, 1, 1, 2, 44100, 44100, 1024, 1024, kOk},
      {"8 kHz", 1, 1, 1, 2, 8000, 8000, 1024, 1024, kOk},
      {"192 kHz", 1, 1, 1, 2, 192000, 192000, 1024, 1024, kOk},
      {"shorter blocks", 1, 1, 1, 2, 48000, 48000, 256, 256, kOk},
      {"rate 0", 1, 1, 1, 2, 0, 0, 1024, 1024, kInvalidArg},
      {"rate below 8 kHz", 1, 1, 1, 2, 7999, 7999, 1024, 1024, kInvalidArg},
      {"rate above 192 kHz", 1, 1, 1, 2, 192001, 192001, 1024, 1024, kInvalidArg},
      {"unequal rates", 1, 1, 1, 2, 44100, 48000, 1024, 1024, kInvalidArg},
      {"stereo in", 1, 1, 2, 2, 48000, 48000, 1024, 1024, kInvalidArg},
      {"mono out", 1, 1, 1, 1, 48000, 48000, 1024, 1024, kInvalidArg},
      {"two inputs", 2, 1, 1, 2, 48000, 48000, 1024, 1024, kInvalidArg},
      {"no output", 1, 0, 1, 2, 48000, 48000, 1024, 1024, kInvalidArg},
      {"2048 frames", 1, 1, 1, 2, 48000, 48000, 2048, 2048, kInvalidArg},
      {"0 frames", 1, 1, 1, 2, 48000, 48000, 0, 0, kInvalidArg},
  };
  for (const LockCase& c : cases) EXPECT_EQ(TryLock(c), c.expected) << c.what;
}

TEST(BinauralContract, LockRejectsMissingRecordsAndASecondLock) {
  testing::DirectProcessor processor(48000);
  ASSERT_TRUE(processor.ok());
  IXAPO* xapo = processor.xapo();
  WAVEFORMATEX in{1, 1, 48000, 96000, 2, 16, 0}, out{1, 2, 48000, 192000, 4, 16, 0};
  XapoLockParameters inLock{&in, 1024}, outLock{&out, 1024}, noFormat{nullptr, 1024};
  EXPECT_EQ(xapo->vtbl->LockForProcess(xapo, 1, nullptr, 1, &outLock), kInvalidArg);
  EXPECT_EQ(xapo->vtbl->LockForProcess(xapo, 1, &noFormat, 1, &outLock), kInvalidArg);
  // Both records are complete here, so the refusal has to come from the lock the processor already
  // holds. Any negative status counts as failure.
  EXPECT_LT(xapo->vtbl->LockForProcess(xapo, 1, &inLock, 1, &outLock), 0);
}

TEST(BinauralContract, ProcessBeforeLockWritesSilence) {
  IXAPO* xapo = nullptr;
  ASSERT_EQ(Create(kDecay, kOmni, &xapo), kOk);
  std::vector<float> mono = testing::WhiteNoise(1024);
  // The 7.0 fill makes an untouched sample visible: Process has to write all 2048 values, not
  // merely leave the buffer flagged silent.
  std::vector<float> stereo(2048, 7.0f);
  XapoBufferParameters in{mono.data(), kBufferValid, 1024};
  XapoBufferParameters out{stereo.data(), kBufferSilent, 0};
  xapo->vtbl->Process(xapo, 1, &in, 1, &out, 1);
  for (const float v : stereo) ASSERT_EQ(v, 0.0f);
  xapo->vtbl->Release(xapo);
}

TEST(BinauralContract, EnvironmentAndPositionValues) {
  testing::DirectProcessor processor(48000);
  ASSERT_TRUE(processor.ok());
  IXAPOHrtfParameters* hrtf = processor.parameters();
  // The order matters: 3 is accepted last, so it is the environment in force when the impulse is
  // rendered below.
  for (std::int32_t environment : {0, 1, 2, 3}) {
    EXPECT_EQ(hrtf->vtbl->SetEnvironment(hrtf, environment), kOk) << environment;
  }
  for (std::int32_t environment : {-1, 4, 1000}) {
    EXPECT_EQ(hrtf->vtbl->SetEnvironment(hrtf, environment), kInvalidArg) << environment;
  }
  // The rejected values left Outdoors in place: an impulse leaves no tail.
  std::vector<float> impulse(8192, 0.0f);
  impulse[0] = 1.0f;
  processor.SetPosition(0, 0, -1);
  const std::vector<float> out = processor.Render(impulse);
  double tail = 0;
  // Output is interleaved stereo, so index 8192 is frame 4096. The frames before it are left for
  // the direct response; from there on each sample must be exactly zero.
  for (std::size_t i = 2 * 4096; i < out.size(); ++i)
    tail = std::max(tail, double(std::fabs(out[i])));
  EXPECT_EQ(tail, 0.0);
  EXPECT_EQ(hrtf->vtbl->SetSourcePosition(hrtf, nullptr), kInvalidArg);
}

}  // namespace
}  // namespace veltrix
