// The built library driven as the engine drives it: dlopen, the exported entry, then only the
// callbacks of the definition. Holds whichever processor the library was built with: where it
// has none, stereo buffers pass through; where it has one, they come back one block late.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "abi/host_records.h"
#include "core/effect_definition.h"

namespace {

using veltrix::AudioEffectDefinition;
using veltrix::HostEffectState;
using veltrix::SpatialSourceInfo;
using EntryFn = std::int32_t (*)(AudioEffectDefinition***);

constexpr std::uint32_t kBlockFrames = 1024;
// Fills the output before each call. Tone stays within 0.5 of zero, so a copied sample cannot be
// mistaken for it.
constexpr float kGuard = 1234.5f;

class HostLevelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loaded once and kept, as an engine keeps a plug-in.
    static void* const library = dlopen(VELTRIX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW makes an unresolved symbol fail here, not at the first call that needs it. A failed
    // ASSERT in SetUp also keeps the test body from running.
    ASSERT_NE(library, nullptr) << dlerror();
    entry_ = reinterpret_cast<EntryFn>(dlsym(library, "VantorGetAudioEffectDefinitions"));
    ASSERT_NE(entry_, nullptr);
    AudioEffectDefinition** table = nullptr;
    ASSERT_EQ(entry_(&table), 1);
    ASSERT_NE(table, nullptr);
    effect_ = table[0];
    ASSERT_NE(effect_, nullptr);
  }
  // A source 2 m to the listener's right, listener at the origin.
  struct Source {
    // state points at the info member beside it, so a Source must stay where it was built; a copy
    // would still point at the first one's info.
    HostEffectState state{};
    SpatialSourceInfo info{};
    explicit Source(std::uint32_t sampleRateHz = 48000) {
      state.sampleRate = sampleRateHz;
      state.spatialInfo = &info;
      // Indices 0, 5, 10 and 15 are the diagonal, so both matrices start as identity; element 12
      // is then the source's x position.
      for (int i = 0; i < 4; ++i) info.listenerMatrix[5 * i] = 1.0f;
      for (int i = 0; i < 4; ++i) info.sourceMatrix[5 * i] = 1.0f;
      info.sourceMatrix[12] = 2.0f;
      info.outputFactor = 1.0f;
    }
  };

  // Renders `input`, checking that exactly frames * outChannels samples are written.
  std::vector<float> Render(Source& source, const std::vector<float>& input,
                            std::uint32_t inChannels, std::uint32_t outChannels) {
    const auto frames = static_cast<std::uint32_t>(input.size() / inChannels);
    const std::size_t samples = static_cast<std::size_t>(frames) * outChannels;
    // Eight guard samples follow the expected output. With zero frames they are the whole buffer,
    // and the callback must leave them all untouched.
    std::vector<float> output(samples + 8, kGuard);
    EXPECT_EQ(effect_->onProcess(&source.state, input.data(), output.data(), frames, inChannels,
                                 outChannels),
              0);
    for (std::size_t i = samples; i < output.size(); ++i) EXPECT_EQ(output[i], kGuard);
    output.resize(samples);
    return output;
  }

  static std::vector<float> Tone(std::uint32_t frames, std::uint32_t channels,
                                 std::uint32_t first) {
    std::vector<float> samples(static_cast<std::size_t>(frames) * channels);
    // first counts frames, so consecutive blocks continue one sine: first = 1024 with 2 channels
    // starts at phase 0.01 * 2048. The phase advances with every interleaved sample, so the
    // channels of a frame differ and a swap would show.
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = 0.5f * std::sin(0.01f * static_cast<float>(first * channels + i));
    }
    return samples;
  }

  EntryFn entry_ = nullptr;
  const AudioEffectDefinition* effect_ = nullptr;
};

TEST_F(HostLevelTest, EnumeratesTheEffect) {
  // Read as raw bytes at fixed offsets, not through the struct's fields, so that a change of
  // layout in the shared header cannot hide itself from this test.
  const auto* bytes = reinterpret_cast<const unsigned char*>(effect_);
  std::uint32_t words[6];
  std::memcpy(words, bytes, sizeof words);
  EXPECT_EQ(words[0], 136u);
  EXPECT_EQ(words[1], 64u);
  EXPECT_EQ(words[2], 0x00010300u);
  EXPECT_EQ(words[3], 0x00010000u);
  EXPECT_EQ(words[4], 0u);
  EXPECT_EQ(words[5], 5u);
  std::uint64_t flags;
  std::memcpy(&flags, bytes + 24, sizeof flags);
  EXPECT_EQ(flags, 2u);
  // All 32 bytes are compared, so the zero padding after the name is checked as well.
  EXPECT_EQ(std::memcmp(bytes + 32, "Veltrix Spatializer\0\0\0\0\0\0\0\0\0\0\0\0\0", 32), 0);
  EXPECT_EQ(effect_->spareSlotA, nullptr);
  EXPECT_EQ(effect_->spareSlotB, nullptr);
  const char* names[5] = {"CutoffDist", "Environment", "MinGain", "MaxGain", "UnityGainDist"};
  const float defaults[5] = {999.0f, 1.0f, -96.0f, 12.0f, 1.0f};
  for (int i = 0; i < 5; ++i) {
    EXPECT_STREQ(effect_->parameterTable[i].name, names[i]);
    EXPECT_EQ(effect_->parameterTable[i].defaultValue, defaults[i]);
  }
  // A host may keep the pointer, so asking again must give the same definition.
  AudioEffectDefinition** again = nullptr;
  EXPECT_EQ(entry_(&again), 1);
  EXPECT_EQ(again[0], effect_);
}

TEST_F(HostLevelTest, ParametersThroughTheCallbacks) {
  Source source;
  ASSERT_EQ(effect_->onCreate(&source.state), 0);
  ASSERT_NE(source.state.effectData, nullptr);
  const float defaults[5] = {999.0f, 1.0f, -96.0f, 12.0f, 1.0f};
  for (int i = 0; i < 5; ++i) {
    float value = 0.0f;
    // Starts non-empty so that the check below proves the callback wrote an empty string.
    char text[8] = "unset";
    EXPECT_EQ(effect_->onGetFloatParameter(&source.state, i, &value, text), 0);
    EXPECT_EQ(value, defaults[i]);
    EXPECT_EQ(text[0], '\0');
  }
  // A NaN with its own payload must come back bit for bit, so the setter may neither clamp nor
  // replace it. NaN never compares equal to itself, hence the comparison of bits.
  const std::uint32_t nanBits = 0x7FC0BEEFu;
  float nan;
  std::memcpy(&nan, &nanBits, sizeof nan);
  EXPECT_EQ(effect_->onSetFloatParameter(&source.state, 1, nan), 0);
  float value = 0.0f;
  EXPECT_EQ(effect_->onGetFloatParameter(&source.state, 1, &value, nullptr), 0);
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  EXPECT_EQ(bits, nanBits);
  // The nearest indices on either side of the valid 0 to 4; both callbacks must refuse them with
  // 1.
  for (std::int32_t index : {-1, 5}) {
    EXPECT_EQ(effect_->onSetFloatParameter(&source.state, index, 1.0f), 1);
    EXPECT_EQ(effect_->onGetFloatParameter(&source.state, index, &value, nullptr), 1);
  }
  EXPECT_EQ(effect_->onReservedQuery(&source.state), 0);
  EXPECT_EQ(effect_->onRelease(&source.state), 0);
}

TEST_F(HostLevelTest, StereoComesBackWholeFiniteAndOneBlockLateOrUnchanged) {
  const std::uint32_t rates[] = {44100, 48000, 96000};
  for (std::uint32_t rate : rates) {
    SCOPED_TRACE(rate);
    Source source(rate);
    ASSERT_EQ(effect_->onCreate(&source.state), 0);
    // The first block tells which kind of library this is.
    const std::vector<float> first = Tone(kBlockFrames, 2, 0);
    const std::vector<float> firstOut = Render(source, first, 2, 2);
    const bool passThrough = firstOut == first;
    if (!passThrough) {
      for (float sample : firstOut) ASSERT_EQ(sample, 0.0f) << "the first block is silence";
    }
    std::uint32_t frame = kBlockFrames;
    // Sizes below and above a block, one longer than two blocks, an empty one, and ones that leave
    // a block partly filled, so that samples must be carried between calls.
    for (std::uint32_t frames : {256u, 30u, 2500u, 0u, 1024u, 777u}) {
      const std::vector<float> input = Tone(frames, 2, frame);
      const std::vector<float> output = Render(source, input, 2, 2);
      // With a processor, only finite samples and intact guards are required here, since the
      // rendered values depend on the processor.
      if (passThrough) {
        EXPECT_EQ(output, input);
      }
      for (float sample : output) ASSERT_TRUE(std::isfinite(sample));
      frame += frames;
    }
    EXPECT_EQ(effect_->onRelease(&source.state), 0);
  }
}

TEST_F(HostLevelTest, OutputFactorScalesWhateverIsRendered) {
  Source full;
  Source half;
  half.info.outputFactor = 0.5f;
  Source muted;
  muted.info.outputFactor = 0.0f;
  // Each source has its own effect state and gets the same input, so the three outputs differ only
  // by the factor.
  for (Source* source : {&full, &half, &muted}) ASSERT_EQ(effect_->onCreate(&source->state), 0);
  // With a processor the first block is silence, which any factor leaves unchanged; the later
  // blocks are the ones that show the scaling.
  for (std::uint32_t block = 0; block < 3; ++block) {
    const std::vector<float> input = Tone(kBlockFrames, 2, block * kBlockFrames);
    const std::vector<float> a = Render(full, input, 2, 2);
    const std::vector<float> b = Render(half, input, 2, 2);
    const std::vector<float> c = Render(muted, input, 2, 2);
    if (a == input) {  // no processor: copied through without any gain
      EXPECT_EQ(b, input);
      EXPECT_EQ(c, input);
      continue;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      // Halving a float of ordinary size is exact, so no tolerance is needed.
      ASSERT_EQ(b[i], 0.5f * a[i]) << "sample " << i;
      ASSERT_EQ(c[i], 0.0f) << "sample " << i;
    }
  }
  for (Source* source : {&full, &half, &muted}) EXPECT_EQ(effect_->onRelease(&source->state), 0);
}

TEST_F(HostLevelTest, OtherLayoutsAreCopiedThrough) {
  Source source;
  ASSERT_EQ(effect_->onCreate(&source.state), 0);
  const struct {
    std::uint32_t in;
    std::uint32_t out;
  } layouts[] = {{1, 1}, {6, 6}, {2, 1}, {1, 2}};
  for (const auto& layout : layouts) {
    SCOPED_TRACE(::testing::Message() << layout.in << " in, " << layout.out << " out");
    const std::vector<float> input = Tone(500, layout.in, 0);
    const std::vector<float> output = Render(source, input, layout.in, layout.out);
    // Samples are copied in their interleaved order, not mixed or spread over channels. From 2 to
    // 1 channels, 500 frames keep the first 500 of 1000 samples; from 1 to 2, the 500 inputs are
    // followed by 500 zeros.
    for (std::size_t i = 0; i < output.size(); ++i) {
      ASSERT_EQ(output[i], i < input.size() ? input[i] : 0.0f) << "sample " << i;
    }
  }
  EXPECT_EQ(effect_->onRelease(&source.state), 0);
  EXPECT_EQ(effect_->onRelease(&source.state), 0);  // a second release finds nothing
}

}  // namespace
