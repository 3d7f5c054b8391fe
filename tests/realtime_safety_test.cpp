// The audio path's promise, counted: once an instance is warm, rendering stereo buffers with a
// moving source and a changing environment allocates nothing and takes no lock, and neither does
// the processor's own Process. A gain change allocates, but only inside the processor rebuild
// that it triggers by design. Counts come from the heap and mutex probe linked into this test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "abi/entry_point.h"
#include "core/counted_reference.h"
#include "core/effect_instance.h"
#include "core/processor_factory.h"
#include "tests/support/heap_probe.h"
#include "tests/support/matrices.h"

namespace veltrix {
namespace {

using testing::HeapCounts;
using testing::HeapProbe;

using testing::Identity;

class RealtimeSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    AudioEffectDefinition** table = nullptr;
    ASSERT_EQ(VantorGetAudioEffectDefinitions(&table), 1);
    definition_ = table[0];
    Identity(info_.listenerMatrix);
    Identity(info_.sourceMatrix);
    info_.outputFactor = 1.0f;
    state_.sampleRate = 48000;
    state_.spatialInfo = &info_;
    ASSERT_EQ(definition_->onCreate(&state_), 0);
    in_.resize(2 * 4096);
    out_.resize(2 * 4096);
    for (std::size_t i = 0; i < in_.size(); ++i) in_[i] = 0.4f * std::sin(0.013f * float(i));
  }
  void TearDown() override { definition_->onRelease(&state_); }

  // A stream of stereo buffers of varied lengths, the source circling the listener and the
  // environment stepping through every value, the factors changing, every fifth buffer beyond the
  // cutoff; no gain or cutoff change, which would rebuild.
  void Stream(int buffers) {
    static const float kEnvironments[] = {0.0f, 1.0f, 2.0f, 3.0f, 2.6f, -1.0f, 7.0f};
    definition_->onSetFloatParameter(&state_, kCutoffDist, 4.0f);
    for (int b = 0; b < buffers; ++b) {
      const float angle = 0.1f * static_cast<float>(b);
      const float radiusMetres = (b % 5) ? 3.0f : 5.0f;
      info_.sourceMatrix[12] = radiusMetres * std::cos(angle);
      info_.sourceMatrix[13] = 0.5f * std::sin(0.3f * angle);
      info_.sourceMatrix[14] = radiusMetres * std::sin(angle);
      info_.attenuationAngleDegrees = static_cast<float>(b % 90);
      info_.outputFactor = 0.5f + 0.01f * static_cast<float>(b % 50);
      definition_->onSetFloatParameter(&state_, kEnvironment, kEnvironments[b % 7]);
      const std::uint32_t frames = 1 + static_cast<std::uint32_t>((b * 737) % 4096);
      definition_->onProcess(&state_, in_.data(), out_.data(), frames, 2, 2);
    }
  }

  AudioEffectDefinition* definition_ = nullptr;
  SpatialSourceInfo info_{};
  HostEffectState state_{};
  std::vector<float> in_, out_;
};

TEST_F(RealtimeSafety, WarmStereoStreamAllocatesNothingAndTakesNoLock) {
  Stream(20);
  HeapProbe probe;
  Stream(300);
  const HeapCounts counts = probe.Stop();
  EXPECT_EQ(counts.allocations, 0);
  EXPECT_EQ(counts.frees, 0);
  EXPECT_EQ(counts.mutexLocks, 0);
}

TEST_F(RealtimeSafety, SetAndGetAllocateNothingAndTakeNoLock) {
  HeapProbe probe;
  for (std::int32_t index = -1; index <= 5; ++index) {
    float value = 0.0f;
    char text[8];
    definition_->onSetFloatParameter(&state_, index, 3.0f);
    definition_->onGetFloatParameter(&state_, index, &value, text);
  }
  const HeapCounts counts = probe.Stop();
  EXPECT_EQ(counts.allocations, 0);
  EXPECT_EQ(counts.mutexLocks, 0);
}

// The processor that the default binding builds, driven directly: after its first blocks, its
// Process, SetSourcePosition and SetEnvironment allocate nothing and take no lock.
TEST(RealtimeSafetyProcessor, ProcessAllocatesNothingAndTakesNoLock) {
  HrtfDistanceDecay decay{0, 12.0f, -96.0f, 1.0f, 999.0f};
  HrtfDirectivity directivity{0, 1.0f};
  HrtfApoInit init{&decay, &directivity};
  ScopedReference<IXAPO> processor;
  if (Failed(CreateHrtfProcessor(&init, processor.out())) || processor.get() == nullptr) {
    GTEST_SKIP() << "the default binding builds no processor in this tree";
  }
  IXAPO* xapo = processor.get();
  ScopedReference<IXAPOHrtfParameters> parameters;
  ASSERT_FALSE(Failed(xapo->vtbl->QueryInterface(xapo, &kIidXapoHrtfParameters,
                                                 reinterpret_cast<void**>(parameters.out()))));
  IXAPOHrtfParameters* hrtf = parameters.get();
  WAVEFORMATEX mono{1, 1, 48000, 96000, 2, 16, 0};
  WAVEFORMATEX stereo{1, 2, 48000, 192000, 4, 16, 0};
  XapoLockParameters inputLock{&mono, 1024};
  XapoLockParameters outputLock{&stereo, 1024};
  ASSERT_FALSE(Failed(xapo->vtbl->LockForProcess(xapo, 1, &inputLock, 1, &outputLock)));

  std::vector<float> in(1024), out(2048);
  for (int i = 0; i < 1024; ++i) in[i] = 0.3f * std::sin(0.05f * float(i));
  XapoBufferParameters inputBuffer{in.data(), kBufferValid, 1024};
  XapoBufferParameters outputBuffer{out.data(), kBufferSilent, 0};
  auto blocks = [&](int count) {
    for (int b = 0; b < count; ++b) {
      const float angle = 0.2f * static_cast<float>(b);
      const HrtfPosition position{2.0f * std::cos(angle), 0.3f, 2.0f * std::sin(angle)};
      hrtf->vtbl->SetSourcePosition(hrtf, &position);
      if (b % 3 != 1) hrtf->vtbl->SetEnvironment(hrtf, (b % 3 == 0) ? 0 : 2 + b % 2);
      xapo->vtbl->Process(xapo, 1, &inputBuffer, 1, &outputBuffer, b % 7 != 0);
    }
  };
  blocks(8);
  HeapProbe probe;
  blocks(200);
  const HeapCounts counts = probe.Stop();
  EXPECT_EQ(counts.allocations, 0);
  EXPECT_EQ(counts.frees, 0);
  EXPECT_EQ(counts.mutexLocks, 0);
}

// A gain change makes the next stereo buffer rebuild the processor. Everything that buffer
// allocates and frees is the rebuild's: the same counts as a rebuild on its own with the release
// of the replaced processor (at the block boundary, which a 1024-frame buffer always crosses),
// and no lock.
TEST_F(RealtimeSafety, GainChangeAllocatesOnlyInsideTheRebuild) {
  Stream(20);
  auto* instance = static_cast<EffectInstance*>(state_.effectData);

  definition_->onSetFloatParameter(&state_, kMinGain, -40.0f);
  HeapProbe processProbe;
  definition_->onProcess(&state_, in_.data(), out_.data(), 1024, 2, 2);
  const HeapCounts inProcess = processProbe.Stop();

  definition_->onSetFloatParameter(&state_, kMinGain, -50.0f);
  HeapProbe rebuildProbe;
  RebuildProcessor(instance, state_.sampleRate);
  DropReference(instance->fadingProcessor);
  const HeapCounts inRebuild = rebuildProbe.Stop();

  // The buffer after the rebuild is quiet again.
  HeapProbe afterProbe;
  definition_->onProcess(&state_, in_.data(), out_.data(), 512, 2, 2);
  const HeapCounts after = afterProbe.Stop();

  std::printf("rebuild in a process call: %lld allocations, %lld bytes, %lld frees, %lld locks\n",
              static_cast<long long>(inProcess.allocations),
              static_cast<long long>(inProcess.bytesAllocated),
              static_cast<long long>(inProcess.frees),
              static_cast<long long>(inProcess.mutexLocks));
  RecordProperty("rebuild_allocations", static_cast<int>(inProcess.allocations));
  RecordProperty("rebuild_bytes", static_cast<int>(inProcess.bytesAllocated));
  EXPECT_EQ(inProcess.allocations, inRebuild.allocations);
  EXPECT_EQ(inProcess.bytesAllocated, inRebuild.bytesAllocated);
  EXPECT_EQ(inProcess.frees, inRebuild.frees);
  EXPECT_EQ(inProcess.mutexLocks, inRebuild.mutexLocks);
  // The rate was prepared by the first build: a rebuild on the audio thread must not wait for
  // a lock that a thread preparing another rate may hold for long.
  EXPECT_EQ(inProcess.mutexLocks, 0);
  EXPECT_EQ(after.allocations, 0);
  EXPECT_EQ(after.mutexLocks, 0);
}

// A whole create, render, release cycle gives back everything it took.
TEST_F(RealtimeSafety, CreateRenderReleaseFreesWhatItAllocates) {
  HostEffectState other{};
  other.sampleRate = 48000;
  other.spatialInfo = &info_;
  HeapProbe probe;
  definition_->onCreate(&other);
  definition_->onSetFloatParameter(&other, kMaxGain, 3.0f);
  definition_->onProcess(&other, in_.data(), out_.data(), 3000, 2, 2);
  definition_->onRelease(&other);
  const HeapCounts counts = probe.Stop();
  EXPECT_GT(counts.allocations, 0);
  EXPECT_EQ(counts.allocations, counts.frees);
}

}  // namespace
}  // namespace veltrix
