// The plug-in under input that a careless or broken host can send: huge and empty buffers, odd
// channel layouts, shared buffers, matrices and factors that are not numbers or not invertible,
// values at the ends of the float range. Each gets a defined result, never a write outside the
// output, and finite output whenever the audio input is finite. Built once with the default
// binding and once with the echo processor double, so that the render path is exercised even
// where the default binding builds no processor.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "abi/entry_point.h"
#include "core/counted_reference.h"
#include "core/processor_factory.h"
#include "tests/support/matrices.h"

namespace veltrix {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::uint32_t kCanaryBits = 0x7fc0dead;  // a NaN payload no computation produces
constexpr std::size_t kCanaryFloats = 16;

// Samples that end exactly where their allocation ends (so that AddressSanitizer sees any read
// or write past them), followed, for an output, by a canary that an ordinary build checks.
class Samples {
 public:
  explicit Samples(std::size_t count, std::size_t canary = 0)
      : count_(count), canary_(canary), storage_(new float[count + canary]) {
    for (std::size_t i = 0; i < count + canary; ++i) SetBits(storage_[i], kCanaryBits);
  }
  float* data() { return storage_.get(); }
  std::size_t size() const { return count_; }
  float& operator[](std::size_t i) { return storage_[i]; }
  bool CanaryIntact() const {
    for (std::size_t i = count_; i < count_ + canary_; ++i) {
      std::uint32_t bits;
      std::memcpy(&bits, &storage_[i], sizeof bits);
      if (bits != kCanaryBits) return false;
    }
    return true;
  }
  std::size_t CountNonFinite() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count_; ++i) n += std::isfinite(storage_[i]) ? 0 : 1;
    return n;
  }

 private:
  static void SetBits(float& f, std::uint32_t bits) { std::memcpy(&f, &bits, sizeof f); }
  std::size_t count_;
  std::size_t canary_;
  std::unique_ptr<float[]> storage_;
};

void FillSignal(Samples& s, float amplitude = 0.5f) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = amplitude * std::sin(0.01f * static_cast<float>(i)) * ((i % 2) ? 1.0f : -0.7f);
  }
}

// True when the linked binding builds a processor, so that stereo buffers are rendered rather
// than passed through.
bool BindingRenders() {
  HrtfDistanceDecay decay{0, 12.0f, -96.0f, 1.0f, 999.0f};
  HrtfDirectivity directivity{0, 1.0f};
  HrtfApoInit init{&decay, &directivity};
  ScopedReference<IXAPO> created;
  return !Failed(CreateHrtfProcessor(&init, created.out())) && created.get() != nullptr;
}

using testing::Identity;

class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override {
    AudioEffectDefinition** table = nullptr;
    ASSERT_EQ(VantorGetAudioEffectDefinitions(&table), 1);
    definition_ = table[0];
    Identity(info_.listenerMatrix);
    Identity(info_.sourceMatrix);
    info_.sourceMatrix[12] = 1.0f;
    info_.sourceMatrix[14] = -2.0f;
    info_.outputFactor = 1.0f;
    info_.attenuationAngleDegrees = 0.0f;
    state_.sampleRate = 48000;
    state_.spatialInfo = &info_;
    ASSERT_EQ(definition_->onCreate(&state_), 0);
    ASSERT_NE(state_.effectData, nullptr);
  }
  void TearDown() override { definition_->onRelease(&state_); }

  void Process(const float* in, float* out, std::uint32_t frames, std::uint32_t inChannels = 2,
               std::uint32_t outChannels = 2) {
    ASSERT_EQ(definition_->onProcess(&state_, in, out, frames, inChannels, outChannels), 0);
  }

  // Renders `frames` stereo frames of a finite signal and returns how many output samples are
  // not finite (and whether the output stayed inside its buffer).
  std::size_t RenderFinite(std::uint32_t frames, float amplitude = 0.5f) {
    Samples in(2 * std::size_t{frames});
    Samples out(2 * std::size_t{frames}, kCanaryFloats);
    FillSignal(in, amplitude);
    Process(in.data(), out.data(), frames);
    EXPECT_TRUE(out.CanaryIntact());
    return out.CountNonFinite();
  }

  AudioEffectDefinition* definition_ = nullptr;
  SpatialSourceInfo info_{};
  HostEffectState state_{};
};

// Layouts other than stereo in and out copy what the input holds of the output, fill the rest
// with silence, and touch nothing outside either buffer, up to 2^20 frames.
TEST_F(HostileInput, NonStereoLayoutsCopyWithinTheBuffers) {
  struct Case {
    std::uint32_t frames, inChannels, outChannels;
  };
  const Case cases[] = {{1u << 20, 1, 1}, {1u << 20, 2, 1}, {1u << 20, 1, 2}, {1u << 20, 0, 2},
                        {1u << 20, 2, 0}, {4096, 8, 8},     {4096, 3, 8},     {4096, 8, 3},
                        {4096, 0, 0},     {0, 8, 8},        {1u << 20, 6, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.frames << " frames, " << c.inChannels << " in, " << c.outChannels << " out");
    const std::size_t inSamples = std::size_t{c.frames} * c.inChannels;
    const std::size_t outSamples = std::size_t{c.frames} * c.outChannels;
    Samples in(inSamples);
    Samples out(outSamples, kCanaryFloats);
    FillSignal(in);
    Process(in.data(), out.data(), c.frames, c.inChannels, c.outChannels);
    const std::size_t copied = std::min(inSamples, outSamples);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < outSamples; ++i) {
      const float expected = i < copied ? in[i] : 0.0f;
      wrong += std::memcmp(&out[i], &expected, sizeof expected) != 0 ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_TRUE(out.CanaryIntact());
  }
}

// One stereo buffer of 2^20 frames completes 1024 blocks in one call; a zero-length buffer
// changes nothing; the instance keeps rendering afterwards.
TEST_F(HostileInput, HugeAndEmptyStereoBuffersStayFiniteAndInBounds) {
  EXPECT_EQ(RenderFinite(1u << 20), 0u);
  Process(nullptr, nullptr, 0);
  Samples empty(0, kCanaryFloats);
  Process(empty.data(), empty.data(), 0);
  EXPECT_TRUE(empty.CanaryIntact());
  EXPECT_EQ(RenderFinite(3000), 0u);
}

// A stereo buffer rendered in place gives, bit for bit, what separate buffers give.
TEST_F(HostileInput, InPlaceStereoMatchesSeparateBuffers) {
  HostEffectState other{};
  other.sampleRate = state_.sampleRate;
  other.spatialInfo = &info_;
  ASSERT_EQ(definition_->onCreate(&other), 0);
  const std::uint32_t lengths[] = {1, 1023, 1024, 1025, 2500, 64, 4096, 7};
  std::size_t mismatches = 0;
  for (std::uint32_t frames : lengths) {
    Samples in(2 * std::size_t{frames});
    FillSignal(in, 0.25f + 0.01f * static_cast<float>(frames % 17));
    Samples separate(in.size(), kCanaryFloats);
    Samples shared(in.size(), kCanaryFloats);
    std::memcpy(shared.data(), in.data(), in.size() * sizeof(float));
    Process(in.data(), separate.data(), frames);
    ASSERT_EQ(definition_->onProcess(&other, shared.data(), shared.data(), frames, 2, 2), 0);
    mismatches += std::memcmp(separate.data(), shared.data(), in.size() * sizeof(float)) != 0;
    EXPECT_TRUE(shared.CanaryIntact());
    info_.sourceMatrix[12] += 0.5f;  // both instances see the same move
  }
  EXPECT_EQ(mismatches, 0u);
  definition_->onRelease(&other);
}

// Matrices that are not numbers, infinite, all zero or singular: finite output for finite
// audio, and a source that later gets sane matrices back renders again.
TEST_F(HostileInput, HostileMatricesGiveFiniteOutputAndRecover) {
  struct Case {
    const char* name;
    float listenerFill;  // every listener element
    float sourceFill;    // source position elements 12-14
    bool rankOne;        // listener matrix with only its first column set
  };
  const Case cases[] = {
      {"listener NaN", kNaN, 1.0f, false},     {"listener +Inf", kInf, 1.0f, false},
      {"listener -Inf", -kInf, 1.0f, false},   {"listener zero", 0.0f, 1.0f, false},
      {"listener rank one", 1.0f, 1.0f, true}, {"source NaN", 1.0f, kNaN, false},
      {"source Inf", 1.0f, kInf, false},       {"source huge", 1.0f, FLT_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 16; ++i) info_.listenerMatrix[i] = c.listenerFill;
    if (c.rankOne) {
      for (int i = 4; i < 16; ++i) info_.listenerMatrix[i] = 0.0f;
    }
    if (c.listenerFill == 1.0f && !c.rankOne) Identity(info_.listenerMatrix);
    for (int i = 12; i < 15; ++i) info_.sourceMatrix[i] = c.sourceFill;
    EXPECT_EQ(RenderFinite(2500), 0u);

    Identity(info_.listenerMatrix);
    info_.sourceMatrix[12] = 1.0f;
    info_.sourceMatrix[13] = 0.0f;
    info_.sourceMatrix[14] = -2.0f;
    Samples in(2 * 4096);
    Samples out(2 * 4096, kCanaryFloats);
    FillSignal(in);
    Process(in.data(), out.data(), 4096);
    EXPECT_EQ(out.CountNonFinite(), 0u);
    // The last block played is a rendering of sane input from a sane position.
    bool audible = false;
    for (std::size_t i = 2 * 3072; i < out.size(); ++i) audible = audible || out[i] != 0.0f;
    EXPECT_TRUE(audible);
  }
}

// Host factors that are not numbers or infinite give a zero output gain: silence while a
// processor renders, the unchanged input while the instance passes through.
TEST_F(HostileInput, NonFiniteHostFactorsSilenceTheRendering) {
  const bool renders = BindingRenders();
  struct Case {
    float outputFactor, angleDegrees;
  };
  const Case cases[] = {{1.0f, kInf}, {1.0f, -kInf}, {1.0f, kNaN},  {kInf, 0.0f},
                        {kNaN, 0.0f}, {-kInf, 0.0f}, {kInf, 180.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "factor " << c.outputFactor << ", angle " << c.angleDegrees);
    info_.outputFactor = c.outputFactor;
    info_.attenuationAngleDegrees = c.angleDegrees;
    Samples in(2 * 2048);
    Samples out(2 * 2048, kCanaryFloats);
    FillSignal(in);
    Process(in.data(), out.data(), 2048);
    std::size_t unexpected = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      unexpected += out[i] != (renders ? 0.0f : in[i]) ? 1 : 0;
    }
    EXPECT_EQ(unexpected, 0u);
    EXPECT_TRUE(out.CanaryIntact());
  }
}

// Finite values at the ends of the float range: full-scale float samples, an output factor of
// 1e38, an angle whose cosine is finite. The output saturates rather than overflowing.
TEST_F(HostileInput, ExtremeFiniteValuesGiveFiniteOutput) {
  struct Case {
    float amplitude, outputFactor, angleDegrees;
  };
  const Case cases[] = {{FLT_MAX, 1.0f, 0.0f},    {FLT_MAX, 0.0f, 0.0f},  {1.0f, 1e38f, 0.0f},
                        {FLT_MAX, FLT_MAX, 0.0f}, {FLT_MAX, 1.0f, 1e30f}, {1e-40f, 1e38f, 0.0f},
                        {0.5f, -FLT_MAX, 360.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "amplitude " << c.amplitude << ", factor "
                                      << c.outputFactor << ", angle " << c.angleDegrees);
    info_.outputFactor = c.outputFactor;
    info_.attenuationAngleDegrees = c.angleDegrees;
    Samples in(2 * 3000);
    Samples out(2 * 3000, kCanaryFloats);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = (i % 3 == 0) ? -c.amplitude : c.amplitude;
    Process(in.data(), out.data(), 3000);
    EXPECT_EQ(out.CountNonFinite(), 0u);
    EXPECT_TRUE(out.CanaryIntact());
  }
}

// Samples that are not numbers or infinite in one buffer do not make a later buffer's output,
// which plays their block, non-finite: they are collected as silence.
TEST_F(HostileInput, NonFiniteInputDoesNotReachLaterOutput) {
  const float poisons[] = {kNaN, kInf, -kInf};
  for (float poison : poisons) {
    SCOPED_TRACE(::testing::Message() << "input sample " << poison);
    Samples in(2 * 1500);
    Samples out(2 * 1500, kCanaryFloats);
    FillSignal(in);
    for (std::size_t i = 0; i < in.size(); i += 7) in[i] = poison;
    Process(in.data(), out.data(), 1500);
    EXPECT_TRUE(out.CanaryIntact());
    EXPECT_EQ(RenderFinite(3000), 0u);
  }
}

// Parameter values the host may store unchecked: non-numbers, infinities, out of range. The
// instance keeps giving finite output for finite input.
TEST_F(HostileInput, HostileParameterValuesGiveFiniteOutput) {
  const float values[] = {kNaN, kInf, -kInf, FLT_MAX, -FLT_MAX, 1e-45f, -5.0f, 0.0f};
  for (float value : values) {
    for (std::int32_t index = 0; index < 5; ++index) {
      SCOPED_TRACE(::testing::Message() << "parameter " << index << " = " << value);
      ASSERT_EQ(definition_->onSetFloatParameter(&state_, index, value), 0);
      EXPECT_EQ(RenderFinite(1500), 0u);
    }
  }
}

}  // namespace
}  // namespace veltrix
