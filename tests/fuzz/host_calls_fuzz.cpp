// libFuzzer target: the input is decoded into a sequence of host calls on three states (create,
// set, get, process, reserved query, the entry, release), and every call's result is checked:
// results and stored values as the host contract gives them, the exact copy of non-stereo
// layouts, and finite output for every stereo buffer whose audio, matrices and host factors are
// finite. Buffers are exact-size heap blocks, so AddressSanitizer reports any access past them.
// Linked with the default binding (host_calls_fuzz) and with the echo processor double
// (host_calls_echo_fuzz).
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "abi/entry_point.h"
#include "core/effect_instance.h"
#include "tests/support/matrices.h"

namespace veltrix {
namespace {

// Turns the fuzzer's bytes into at most 64 host calls on three slots and aborts at the first
// result that breaks an expectation, so that the input is kept as a crash. One byte chooses
// operation and slot, and the operation then reads its own arguments from the same Reader. Each
// Slot pairs the host's state with a model of its parameter values: Create fills the model, Set
// updates it and Get compares against it. Process keeps a copy of the input and checks the output
// against it. Slots last for one input, while the definition behind the entry outlives it.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Reads the fuzzer's bytes; past the end everything reads as zero.
class Reader {
 public:
  // Keeps only the pointer, so the bytes must outlive the reader.
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return offset_ >= size_; }
  std::uint8_t U8() { return offset_ < size_ ? data_[offset_++] : 0; }
  std::uint16_t U16() { return static_cast<std::uint16_t>(U8() | (U8() << 8)); }
  std::uint32_t U32() { return U16() | (static_cast<std::uint32_t>(U16()) << 16); }
  float RawFloat() {
    const std::uint32_t bits = U32();
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  // Mostly values that matter, sometimes any 32-bit pattern.
  float Float() {
    // Holds both zeros, the smallest subnormal, values near overflow, defaults and limits of the
    // parameters, and the non-finite values, which random bits would seldom hit.
    static const float kInteresting[] = {0.0f,
                                         -0.0f,
                                         1.0f,
                                         -1.0f,
                                         0.5f,
                                         2.0f,
                                         3.0f,
                                         2.5f,
                                         1.5f,
                                         0.49f,
                                         -0.5f,
                                         10.0f,
                                         -10.0f,
                                         999.0f,
                                         180.0f,
                                         360.0f,
                                         120.0f,
                                         -96.0f,
                                         12.0f,
                                         -40.0f,
                                         1e-45f,
                                         FLT_MIN,
                                         FLT_MAX,
                                         -FLT_MAX,
                                         1e38f,
                                         -1e38f,
                                         1e30f,
                                         0.05f,
                                         std::numeric_limits<float>::infinity(),
                                         -std::numeric_limits<float>::infinity(),
                                         std::numeric_limits<float>::quiet_NaN(),
                                         -std::numeric_limits<float>::quiet_NaN()};
    // Of the 256 selectors, 64 give raw bits, 96 a table entry and 96 a multiple of 1/8 from -16
    // to 15.875. The table has 32 entries, so each is chosen by three selectors.
    const std::uint8_t selector = U8();
    if (selector < 64) return RawFloat();
    if (selector < 160) return kInteresting[selector % (sizeof kInteresting / sizeof(float))];
    return static_cast<float>(static_cast<std::int8_t>(U8())) / 8.0f;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

// Compares bits, so that a NaN matches itself and -0.0 differs from 0.0.
bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

using testing::Identity;

bool SpatialInfoFinite(const SpatialSourceInfo& info) {
  // Leaves out 3, 7, 11 and 15, the last of each group of four. A non-finite value there does not
  // excuse non-finite output, nor does one in the source matrix outside 12 to 14.
  static const int kListenerRead[] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14};
  for (int i : kListenerRead) {
    if (!std::isfinite(info.listenerMatrix[i])) return false;
  }
  for (int i = 12; i < 15; ++i) {
    if (!std::isfinite(info.sourceMatrix[i])) return false;
  }
  return std::isfinite(info.outputFactor) && std::isfinite(info.attenuationAngleDegrees);
}

// state points at the info of the same slot once Create has run, so a slot must not be copied or
// moved while it is live.
struct Slot {
  HostEffectState state{};
  SpatialSourceInfo info{};
  bool live = false;
  float params[kParameterRows] = {};  // what a get must return
};

constexpr int kSlots = 3;
// The pattern is a NaN. It is compared through SameBits, and a stereo output sample that was never
// written fails the finite check.
constexpr std::uint32_t kSentinelBits = 0x7fa5a5a5;

AudioEffectDefinition* Definition() {
  AudioEffectDefinition** table = nullptr;
  if (VantorGetAudioEffectDefinitions(&table) != 1 || table == nullptr || table[0] == nullptr) {
    Fail("entry gives no definition");
  }
  return table[0];
}

// Selectors below 200 give a valid index, 200 to 239 cover -2 to 5 around the limits (200 gives
// -2, 207 gives 5), and the rest read any 32-bit value.
std::int32_t ReadIndex(Reader& in) {
  const std::uint8_t selector = in.U8();
  if (selector < 200) return selector % kParameterRows;
  if (selector < 240) return static_cast<std::int32_t>(selector % 8) - 2;  // -2 to 5
  return static_cast<std::int32_t>(in.U32());
}

bool ValidIndex(std::int32_t index) { return index >= 0 && index < kParameterRows; }

void Create(AudioEffectDefinition* definition, Slot& slot, Reader& in) {
  static const std::uint32_t kRates[] = {48000, 44100, 96000, 8000, 192000, 22050, 0, 1};
  const std::uint8_t rate = in.U8();
  // A slot can be created again after a release, so nothing of the earlier state may remain.
  slot.state = HostEffectState{};
  slot.state.sampleRate = rate < 240 ? kRates[rate % 8] : in.U32();
  Identity(slot.info.listenerMatrix);
  Identity(slot.info.sourceMatrix);
  // Puts the source two units from the origin along the third axis, so that a new slot does not
  // start with source and listener at the same point.
  slot.info.sourceMatrix[14] = -2.0f;
  slot.info.outputFactor = 1.0f;
  slot.info.attenuationAngleDegrees = 0.0f;
  slot.state.spatialInfo = &slot.info;
  if (definition->onCreate(&slot.state) != 0) Fail("create result");
  if (slot.state.effectData == nullptr) Fail("create stored no instance");
  slot.live = true;
  // The starting values are read back rather than expected as constants, because the gain defaults
  // follow the last rebuild, possibly one from an earlier input.
  for (int i = 0; i < kParameterRows; ++i) {
    if (definition->onGetFloatParameter(&slot.state, i, &slot.params[i], nullptr) != 0) {
      Fail("get after create");
    }
  }
  // These two do not depend on the last applied gains, so they can be checked as constants.
  if (slot.params[kCutoffDist] != 999.0f || slot.params[kEnvironment] != 1.0f) {
    Fail("defaults of a new instance");
  }
}

void Set(AudioEffectDefinition* definition, Slot& slot, Reader& in) {
  const std::int32_t index = ReadIndex(in);
  const float value = in.Float();
  const std::int32_t result = definition->onSetFloatParameter(&slot.state, index, value);
  if (result != (ValidIndex(index) ? 0 : 1)) Fail("set result");
  // The model takes the value as sent, NaN and out-of-range values included, because set must
  // store it unclamped. A rejected index leaves the model alone.
  if (ValidIndex(index)) slot.params[index] = value;
}

void Get(AudioEffectDefinition* definition, Slot& slot, Reader& in) {
  const std::int32_t index = ReadIndex(in);
  // Bits 0 and 1 choose separately whether the value and the text pointer are passed, which covers
  // all four combinations.
  const std::uint8_t mode = in.U8();
  float value;
  std::memcpy(&value, &kSentinelBits, sizeof value);
  char text[4] = {'a', 'b', 'c', 'd'};
  const std::int32_t result = definition->onGetFloatParameter(
      &slot.state, index, (mode & 1) ? &value : nullptr, (mode & 2) ? text : nullptr);
  if (result != (ValidIndex(index) ? 0 : 1)) Fail("get result");
  float sentinel;
  std::memcpy(&sentinel, &kSentinelBits, sizeof sentinel);
  const bool wroteValue = ValidIndex(index) && (mode & 1);
  const bool wroteText = ValidIndex(index) && (mode & 2);
  // The sentinel must survive when the index is invalid or no value pointer was passed.
  if (!SameBits(value, wroteValue ? slot.params[index] : sentinel)) Fail("get value");
  if (text[0] != (wroteText ? '\0' : 'a') || text[1] != 'b') Fail("get text");
}

// The info stays in the slot between calls, so the unchanged case renders with whatever earlier
// calls left. The low two bits of mode choose the matrix change; the bits of value 4 and 8 add a
// new output factor and a new angle independently.
void ReadSpatialInfo(SpatialSourceInfo& info, Reader& in) {
  const std::uint8_t mode = in.U8();
  switch (mode % 4) {
    case 0:  // unchanged
      break;
    case 1:  // identity listener, source moved
      Identity(info.listenerMatrix);
      for (int i = 12; i < 15; ++i) info.sourceMatrix[i] = in.Float();
      break;
    case 2:  // listener translated
      for (int i = 12; i < 15; ++i) info.listenerMatrix[i] = in.Float();
      break;
    default:  // every element arbitrary
      for (float& element : info.listenerMatrix) element = in.Float();
      for (int i = 12; i < 15; ++i) info.sourceMatrix[i] = in.Float();
      break;
  }
  if (mode & 4) info.outputFactor = in.Float();
  if (mode & 8) info.attenuationAngleDegrees = in.Float();
}

void FillInput(float* samples, std::size_t count, Reader& in) {
  const std::uint8_t mode = in.U8();
  const float amplitude = in.Float();
  for (std::size_t i = 0; i < count; ++i) {
    switch (mode % 4) {
      case 0:
        samples[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
        break;
      case 1:
        samples[i] = amplitude;
        break;
      case 2:
        // Starts with -amplitude at index 0, so in an interleaved stereo buffer the left channel
        // is constantly negated against the right.
        samples[i] = (i % 2) ? amplitude : -amplitude;
        break;
      default:
        // Only the first 64 samples use up input bytes, which leaves some for the calls that
        // follow.
        samples[i] = i < 64 ? in.Float() : 0.25f;
        break;
    }
  }
}

// A heap block of exactly `samples` floats (one byte when empty, so that it is never null).
float* ExactBuffer(std::size_t samples) {
  return static_cast<float*>(std::malloc(samples != 0 ? samples * sizeof(float) : 1));
}

void Process(AudioEffectDefinition* definition, Slot& slot, Reader& in, bool stereo) {
  // 0 to 5000 frames: empty buffers, buffers shorter than a 1024-frame block, and ones that span
  // several blocks with a remainder.
  const std::uint32_t frames = in.U16() % 5001;
  // The free layout draws 0 to 8 channels and can itself arrive at two in and two out, which is
  // why the check after the call looks at the channel counts and not at the stereo flag.
  const std::uint32_t inChannels = stereo ? 2 : in.U8() % 9;
  const std::uint32_t outChannels = stereo ? 2 : in.U8() % 9;
  const bool inPlace = (in.U8() & 1) != 0;
  ReadSpatialInfo(slot.info, in);

  const std::size_t inSamples = std::size_t{frames} * inChannels;
  const std::size_t outSamples = std::size_t{frames} * outChannels;
  // An in-place buffer has to hold the larger side: 100 frames from 1 to 8 channels need 800
  // floats, not 100.
  const std::size_t largest = inSamples > outSamples ? inSamples : outSamples;
  // Exact sizes: an access past either buffer is an AddressSanitizer report.
  auto* input = ExactBuffer(inPlace ? largest : inSamples);
  // Needed because an in-place call overwrites the input that the checks compare with.
  float* copy = ExactBuffer(inSamples);
  float* output = inPlace ? input : ExactBuffer(outSamples);
  if (input == nullptr || copy == nullptr || output == nullptr) Fail("test allocation");
  FillInput(input, inSamples, in);
  std::memcpy(copy, input, inSamples * sizeof(float));
  if (!inPlace) {
    for (std::size_t i = 0; i < outSamples; ++i) std::memcpy(&output[i], &kSentinelBits, 4);
  }
  bool inputFinite = true;
  for (std::size_t i = 0; i < inSamples; ++i) inputFinite = inputFinite && std::isfinite(copy[i]);

  if (definition->onProcess(&slot.state, input, output, frames, inChannels, outChannels) != 0) {
    Fail("process result");
  }

  if (inChannels == 2 && outChannels == 2) {
    // Finite output is demanded only when everything that goes in is finite; otherwise the call
    // just has to return 0 and stay inside its buffers.
    if (inputFinite && SpatialInfoFinite(slot.info)) {
      for (std::size_t i = 0; i < outSamples; ++i) {
        if (!std::isfinite(output[i])) Fail("stereo output not finite for finite input");
      }
    }
  } else {
    // The copy runs by sample, not by frame: 2 frames from 1 to 2 channels give in[0], in[1], 0,
    // 0.
    const std::size_t copied = inSamples < outSamples ? inSamples : outSamples;
    for (std::size_t i = 0; i < outSamples; ++i) {
      if (!SameBits(output[i], i < copied ? copy[i] : 0.0f)) Fail("non-stereo copy");
    }
  }
  std::free(copy);
  // In place, output is the same block as input and is freed once, below.
  if (!inPlace) std::free(output);
  std::free(input);
}

}  // namespace
}  // namespace veltrix

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltrix;
  AudioEffectDefinition* definition = Definition();
  Slot slots[kSlots];
  Reader in(data, size);
  // The cap of 64 calls bounds the time one input can take.
  for (int call = 0; call < 64 && !in.empty(); ++call) {
    const std::uint8_t op = in.U8();
    // The operation comes from the low three bits and the slot from the upper four; bit 3 is
    // ignored. 0x17 gives operation 7, a stereo process, on slot 1.
    Slot& slot = slots[(op >> 4) % kSlots];
    switch (op % 8) {
      case 0:
        // Create resets the state, so running it on a live slot would lose the instance stored
        // there.
        if (!slot.live) Create(definition, slot, in);
        break;
      case 1:
        if (slot.live) {
          if (definition->onRelease(&slot.state) != 0) Fail("release result");
          slot.live = false;
        }
        break;
      case 2:
        if (slot.live) Set(definition, slot, in);
        break;
      case 3:
        if (slot.live) Get(definition, slot, in);
        break;
      case 4:
        if (slot.live) Process(definition, slot, in, false);
        break;
      case 5:
        // Runs on a slot whether or not it is live, so a state without an instance has to be
        // accepted too.
        if (definition->onReservedQuery(&slot.state) != 0) Fail("reserved query result");
        break;
      case 6:
        // A null out pointer must be tolerated and still report one definition, and the entry must
        // keep returning the definition fetched at the start.
        if (VantorGetAudioEffectDefinitions(nullptr) != 1 || Definition() != definition) {
          Fail("entry changed");
        }
        break;
      default:
        if (slot.live) Process(definition, slot, in, true);
        break;
    }
  }
  // Whatever the sequence left live is released here; otherwise instances would pile up from one
  // input to the next.
  for (Slot& slot : slots) {
    if (slot.live) definition->onRelease(&slot.state);
  }
  return 0;
}
