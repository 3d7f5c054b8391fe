// A processor double for the hardening tests and fuzzers: it renders every block as the mono
// input on both ears, so that the block path, the output gain and the playback are exercised
// without the portable processor. It checks the calls it receives against the platform contract
// and aborts on a violation, which a fuzzer or a test then reports as a crash.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "abi/com_faces.h"
#include "core/processor_factory.h"

namespace veltrix {
namespace {

// Supplies the processor factory with an object that copies its mono input to both output channels
// and aborts when a call breaks the expected contract. One EchoProcessor carries two interface
// faces; the table functions turn an interface pointer back into its owner, so both faces share
// one reference count and one lock flag. LockForProcess has to come before Process, which checks
// the flag. The two tables are declared ahead because a new object points its faces at them, and
// defined once the functions they list exist.
extern const IXAPOVtbl kXapoVtbl;
extern const IXAPOHrtfParametersVtbl kParametersVtbl;

struct EchoProcessor {
  using Faces = ComFaces<EchoProcessor, IXAPO, IXAPOHrtfParameters>;
  // The faces are given this object's address to find their owner again, so an object has to stay
  // where it was created.
  Faces faces{this, &kXapoVtbl, &kParametersVtbl};
  // Starts at 1 for the pointer that the factory hands to its caller.
  std::atomic<std::uint32_t> references{1};
  bool locked = false;
};

[[noreturn]] void Violation(const char* what) {
  std::fprintf(stderr, "echo processor: contract violation: %s\n", what);
  std::abort();
}

EchoProcessor* FromXapo(IXAPO* self) { return EchoProcessor::Faces::OwnerOf(self); }
EchoProcessor* FromParameters(IXAPOHrtfParameters* self) {
  return EchoProcessor::Faces::OwnerOf(self);
}

std::uint32_t AddRefObject(EchoProcessor* object) {
  // Relaxed order is enough: the caller already holds a reference, so the object cannot go away
  // meanwhile.
  return object->references.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint32_t ReleaseObject(EchoProcessor* object) {
  // fetch_sub gives the count before the drop: 1 means this was the last reference, so the object
  // is deleted and 0 returned. The acquire-release order makes what other threads wrote before
  // their own release visible to the delete. The result comes from the local copy, as the object
  // may be gone.
  const std::uint32_t before = object->references.fetch_sub(1, std::memory_order_acq_rel);
  if (before == 0) Violation("Release without a reference");
  if (before == 1) delete object;
  return before - 1;
}

// A match adds a reference that the caller must release, whichever face was asked for. An unknown
// id leaves a null pointer in out and the count unchanged.
HResult QueryObject(EchoProcessor* object, const Guid* iid, void** out) {
  if (out == nullptr) return kPointer;
  *out = object->faces.Find(*iid, kIidXapo, kIidXapoHrtfParameters);
  if (*out == nullptr) return kNoInterface;
  AddRefObject(object);
  return kOk;
}

HResult XapoQuery(IXAPO* self, const Guid* iid, void** out) {
  return QueryObject(FromXapo(self), iid, out);
}
std::uint32_t XapoAddRef(IXAPO* self) { return AddRefObject(FromXapo(self)); }
std::uint32_t XapoRelease(IXAPO* self) { return ReleaseObject(FromXapo(self)); }

HResult Lock(IXAPO* self, std::uint32_t inputCount, const XapoLockParameters* input,
             std::uint32_t outputCount, const XapoLockParameters* output) {
  // Has to come first, since the format check below reads through both pointers. Violation does
  // not return.
  if (inputCount != 1 || outputCount != 1 || input == nullptr || output == nullptr) {
    Violation("LockForProcess arguments");
  }
  if (input->maxFrameCount != 1024 || output->maxFrameCount != 1024 ||
      input->format->nChannels != 1 || output->format->nChannels != 2) {
    Violation("LockForProcess formats");
  }
  FromXapo(self)->locked = true;
  return kOk;
}

void Process(IXAPO* self, std::uint32_t inputCount, const XapoBufferParameters* input,
             std::uint32_t outputCount, XapoBufferParameters* output, std::int32_t enabled) {
  if (!FromXapo(self)->locked) Violation("Process before LockForProcess");
  if (inputCount != 1 || outputCount != 1 || input->validFrameCount != 1024) {
    Violation("Process arguments");
  }
  // Exactly 0 or 1 is accepted, not just any non-zero value for true.
  if (enabled != 0 && enabled != 1) Violation("enabled flag");
  const float* mono = static_cast<const float*>(input->buffer);
  float* stereo = static_cast<float*>(output->buffer);
  // The output is interleaved: mono[3] goes to stereo[6] and stereo[7], so 1024 input frames fill
  // 2048 floats.
  for (int i = 0; i < 1024; ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
}

HResult ParametersQuery(IXAPOHrtfParameters* self, const Guid* iid, void** out) {
  return QueryObject(FromParameters(self), iid, out);
}
std::uint32_t ParametersAddRef(IXAPOHrtfParameters* self) {
  return AddRefObject(FromParameters(self));
}
std::uint32_t ParametersRelease(IXAPOHrtfParameters* self) {
  return ReleaseObject(FromParameters(self));
}
HResult SetPosition(IXAPOHrtfParameters*, const HrtfPosition* position) {
  if (position == nullptr) Violation("null position");
  return kOk;
}
HResult SetEnvironment(IXAPOHrtfParameters*, std::int32_t environment) {
  // Accepts 0, 2 and 3; 1 lies inside the range but aborts too.
  if (environment < 0 || environment > 3 || environment == 1) Violation("environment value");
  return kOk;
}

// Functions are found by their position in the table. A null entry is a call this double does not
// serve, so code that starts to use one needs a function here first.
const IXAPOVtbl kXapoVtbl = {XapoQuery, XapoAddRef, XapoRelease, nullptr, nullptr, nullptr, nullptr,
                             nullptr,   Lock,       nullptr,     Process, nullptr, nullptr};
const IXAPOHrtfParametersVtbl kParametersVtbl = {
    ParametersQuery, ParametersAddRef, ParametersRelease, SetPosition,
    nullptr,         nullptr,          SetEnvironment};

}  // namespace

HResult CreateHrtfProcessor(const HrtfApoInit* init, IXAPO** processor) noexcept {
  if (init == nullptr || init->distanceDecay == nullptr || init->directivity == nullptr) {
    Violation("init record");
  }
  // The nothrow form turns a failed allocation into a result code, which this noexcept function
  // needs. The out pointer is written only on success.
  auto* object = new (std::nothrow) EchoProcessor;
  if (object == nullptr) return kOutOfMemory;
  *processor = object->faces.first();
  return kOk;
}

// Fails without writing the out pointer, so a build that falls back to it gets no processor.
HResult CreateFallbackHrtfProcessor(const HrtfApoInit*, IXAPO**) noexcept {
  return kNotImplemented;
}

}  // namespace veltrix
