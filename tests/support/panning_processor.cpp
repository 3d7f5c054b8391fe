// A stand-in processor for the command-line host's tests: it pans each block by the source's
// direction (all left at -x, all right at +x, even straight ahead) with no delay of its own,
// so that a library built with it renders through a processor, with the block latency, on any
// branch. Linked as the platform binding of a test copy of the plug-in.
#include <atomic>
#include <cmath>
#include <new>

#include "abi/com_faces.h"
#include "core/processor_factory.h"

namespace veltrix {
namespace {

// Declared ahead of their definitions because the object's initialiser needs the tables'
// addresses, while the tables need functions that work on the object.
extern const IXAPOVtbl kProcessingTable;
extern const IXAPOHrtfParametersVtbl kParametersTable;

struct PanningProcessor {
  using Faces = ComFaces<PanningProcessor, IXAPO, IXAPOHrtfParameters>;
  Faces faces{this, &kProcessingTable, &kParametersTable};
  // Starts at 1 for the reference the factory hands to its caller. Both interfaces share this
  // count.
  std::atomic<std::uint32_t> references{1};
  // Written by SetPosition and read by Process; being atomic, it can change while a block is
  // rendered on another thread.
  std::atomic<float> rightShare{0.5f};  // 0 all left, 1 all right
};

PanningProcessor* FromProcessing(IXAPO* self) { return PanningProcessor::Faces::OwnerOf(self); }

PanningProcessor* FromParameters(IXAPOHrtfParameters* self) {
  return PanningProcessor::Faces::OwnerOf(self);
}

std::uint32_t AddRefObject(PanningProcessor* object) { return ++object->references; }

std::uint32_t ReleaseObject(PanningProcessor* object) {
  // The decremented value is kept in a local because the object may be gone by the return. Only
  // the call that brings the count to 0 deletes it.
  const std::uint32_t left = --object->references;
  if (left == 0) delete object;
  return left;
}

HResult QueryObject(PanningProcessor* object, const Guid* iid, void** result) {
  *result = object->faces.Find(*iid, kIidXapo, kIidXapoHrtfParameters);
  // An unknown interface id leaves the result null and takes no reference; a successful query adds
  // one that the caller must release.
  if (*result == nullptr) return kNoInterface;
  AddRefObject(object);
  return kOk;
}

HResult ProcessingQuery(IXAPO* self, const Guid* iid, void** result) {
  return QueryObject(FromProcessing(self), iid, result);
}
std::uint32_t ProcessingAddRef(IXAPO* self) { return AddRefObject(FromProcessing(self)); }
std::uint32_t ProcessingRelease(IXAPO* self) { return ReleaseObject(FromProcessing(self)); }
HResult Lock(IXAPO*, std::uint32_t, const XapoLockParameters*, std::uint32_t,
             const XapoLockParameters*) {
  return kOk;
}
void Process(IXAPO* self, std::uint32_t, const XapoBufferParameters* input, std::uint32_t,
             XapoBufferParameters* output, std::int32_t enabled) {
  // The share is read once, so a whole block uses the same gains even if the position changes
  // meanwhile. A disabled call writes silence instead of passing the input through.
  const float right = enabled ? FromProcessing(self)->rightShare.load() : 0.0f;
  const float left = enabled ? 1.0f - right : 0.0f;
  const float* mono = static_cast<const float*>(input->buffer);
  float* stereo = static_cast<float*>(output->buffer);
  for (std::uint32_t i = 0; i < input->validFrameCount; ++i) {
    stereo[2 * i] = left * mono[i];
    stereo[2 * i + 1] = right * mono[i];
  }
  output->validFrameCount = input->validFrameCount;
}

HResult ParametersQuery(IXAPOHrtfParameters* self, const Guid* iid, void** result) {
  return QueryObject(FromParameters(self), iid, result);
}
std::uint32_t ParametersAddRef(IXAPOHrtfParameters* self) {
  return AddRefObject(FromParameters(self));
}
std::uint32_t ParametersRelease(IXAPOHrtfParameters* self) {
  return ReleaseObject(FromParameters(self));
}
HResult SetPosition(IXAPOHrtfParameters* self, const HrtfPosition* position) {
  const float length = std::hypot(position->x, position->z);
  // Maps x / length from -1..1 to 0..1. For x = 3 and z = -4 the length is 5 and the share 0.8,
  // leaving 0.2 for the left. Only the horizontal direction matters: y and the distance have no
  // effect, and a source with x and z both zero is centred, which also avoids dividing by zero.
  const float share = length > 0.0f ? 0.5f + 0.5f * position->x / length : 0.5f;
  FromParameters(self)->rightShare.store(share);
  return kOk;
}
HResult SetEnvironment(IXAPOHrtfParameters*, std::int32_t) { return kOk; }

// Entries are positional, so their order must match the interface's table. The null slots have no
// implementation, and callers must keep to the filled ones.
const IXAPOVtbl kProcessingTable = {
    ProcessingQuery, ProcessingAddRef, ProcessingRelease, nullptr, nullptr,
    nullptr,         nullptr,          nullptr,           Lock,    nullptr,
    Process,         nullptr,          nullptr,
};
const IXAPOHrtfParametersVtbl kParametersTable = {
    ParametersQuery, ParametersAddRef, ParametersRelease, SetPosition,
    nullptr,         nullptr,          SetEnvironment,
};

}  // namespace

HResult CreateHrtfProcessor(const HrtfApoInit*, IXAPO** processor) noexcept {
  // The function is noexcept, so a failed allocation has to come back as null and become a status
  // rather than an exception.
  auto* object = new (std::nothrow) PanningProcessor;
  if (object == nullptr) {
    *processor = nullptr;
    return kOutOfMemory;
  }
  *processor = object->faces.first();
  return kOk;
}

// Refuses without writing to the output pointer.
HResult CreateFallbackHrtfProcessor(const HrtfApoInit*, IXAPO**) noexcept {
  return kNotImplemented;
}

}  // namespace veltrix
