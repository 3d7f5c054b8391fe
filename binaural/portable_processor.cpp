/*
 * Implements a reference-counted processor with two interfaces, one for audio and one for
 * parameters, whose function tables lead to the same object. After creation, LockForProcess checks
 * the formats, takes the shared kernels for the rate and prepares the renderer; Process then
 * renders block by block. Until a lock succeeds, Process writes silence. The parameter setters
 * store into atomics, which Process reads once per block and hands to the renderer. The last
 * release through either interface deletes the object.
 */
#include "binaural/portable_processor.h"

#include <atomic>
#include <cstring>
#include <new>

#include "abi/com_faces.h"
#include "binaural/binaural_renderer.h"
#include "binaural/denormal_guard.h"
#include "binaural/hrir_set.h"
#include "binaural/live_processors.h"
#include "binaural/rate_kernels.h"

namespace veltrix::binaural {
namespace {

// Defined below, with the functions they point to.
extern const IXAPOVtbl kXapoVtbl;
// Without extern, a const table could not be declared here ahead of its initialiser.
extern const IXAPOHrtfParametersVtbl kParametersVtbl;

// Owner: its counted references; the object deletes itself with the last one. Position and
// environment are whole 32-bit relaxed atomics, as SetSourcePosition and SetEnvironment may
// run on another thread than Process. Lock state is written by LockForProcess only, which the
// caller does not overlap with Process.
struct PortableProcessor {
  explicit PortableProcessor(const DistanceDecay& decay) : renderer(decay) {
    CountProcessorCreated();
  }
  ~PortableProcessor() {
    // The kernels go back before the count drops, because the per-rate caches may free their
    // memory at unload once no processor is counted.
    ReleaseRateKernels(kernels);
    CountProcessorDestroyed();
  }
  // The faces are built with this object's address and the kernels reference is counted once, so a
  // copy would break both.
  PortableProcessor(const PortableProcessor&) = delete;
  PortableProcessor& operator=(const PortableProcessor&) = delete;

  using Faces = ComFaces<PortableProcessor, IXAPO, IXAPOHrtfParameters>;
  // Each interface has its own face and function table; Owner leads from either one back to this
  // object, so both share one reference count.
  Faces faces{this, &kXapoVtbl, &kParametersVtbl};
  std::atomic<std::uint32_t> references{1};
  std::atomic<float> x{0.0f}, y{0.0f}, z{-1.0f};  // a new source stands in front
  std::atomic<std::int32_t> environment{kEnvironmentMedium};
  bool locked = false;
  std::uint32_t maxFrames = 0;
  const RateKernels* kernels = nullptr;  // one counted reference from the lock on
  BinauralRenderer renderer;
};

PortableProcessor* Owner(IXAPO* self) { return PortableProcessor::Faces::OwnerOf(self); }
PortableProcessor* Owner(IXAPOHrtfParameters* self) {
  return PortableProcessor::Faces::OwnerOf(self);
}

// Relaxed is enough for an increment, since the caller already holds a reference that keeps the
// object alive.
std::uint32_t AddReference(PortableProcessor* object) {
  return object->references.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint32_t DropReference(PortableProcessor* object) {
  // fetch_sub returns the old count, so 1 gives 0 left and the object is deleted. Acquire-release
  // makes the other threads' earlier writes visible to the one that deletes. The result is kept in
  // a local because the object may be gone by the return.
  const std::uint32_t left = object->references.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete object;
  return left;
}

HResult Query(PortableProcessor* object, const Guid* iid, void** result) {
  if (result == nullptr) return kPointer;
  *result = nullptr;
  if (iid == nullptr) return kInvalidArg;
  *result = object->faces.Find(*iid, kIidXapo, kIidXapoHrtfParameters);
  if (*result == nullptr) return kNoInterface;
  // Counted only once a face is found, so a failed query leaves nothing to release.
  AddReference(object);
  return kOk;
}

HResult VELTRIX_PLATFORM_CALL XapoQueryInterface(IXAPO* self, const Guid* iid,
                                                 void** object) noexcept {
  return Query(Owner(self), iid, object);
}
std::uint32_t VELTRIX_PLATFORM_CALL XapoAddRef(IXAPO* self) noexcept {
  return AddReference(Owner(self));
}
std::uint32_t VELTRIX_PLATFORM_CALL XapoRelease(IXAPO* self) noexcept {
  return DropReference(Owner(self));
}

// Runs before the lock takes or changes anything, so a refused format leaves the object as it was.
// A 48000 Hz mono input with a 44100 Hz stereo output is refused, as Process writes exactly as
// many frames as it reads.
bool ValidLock(std::uint32_t inputCount, const XapoLockParameters* input, std::uint32_t outputCount,
               const XapoLockParameters* output) {
  if (inputCount != 1 || outputCount != 1 || input == nullptr || output == nullptr) return false;
  const WAVEFORMATEX* in = input->format;
  const WAVEFORMATEX* out = output->format;
  if (in == nullptr || out == nullptr) return false;
  if (in->nChannels != 1 || out->nChannels != 2) return false;
  if (in->nSamplesPerSec != out->nSamplesPerSec) return false;
  if (in->nSamplesPerSec < kMinSampleRateHz || in->nSamplesPerSec > kMaxSampleRateHz) return false;
  if (input->maxFrameCount == 0 || input->maxFrameCount > kMaxBlockFrames) return false;
  if (output->maxFrameCount != input->maxFrameCount) return false;
  return true;
}

HResult VELTRIX_PLATFORM_CALL XapoLockForProcess(IXAPO* self, std::uint32_t inputCount,
                                                 const XapoLockParameters* input,
                                                 std::uint32_t outputCount,
                                                 const XapoLockParameters* output) noexcept {
  PortableProcessor* object = Owner(self);
  if (!ValidLock(inputCount, input, outputCount, output)) return kInvalidArg;
  if (object->locked) return kFail;  // one lock per processor
  const RateKernels* kernels = AcquireRateKernels(input->format->nSamplesPerSec);
  if (kernels == nullptr) return kFail;
  object->kernels = kernels;  // released with the object, whatever follows
  try {
    object->renderer.Prepare(*kernels);
  } catch (...) {
    return kOutOfMemory;
  }
  object->maxFrames = input->maxFrameCount;
  // Set after each step that can fail, so Process renders only with kernels held and the renderer
  // prepared.
  object->locked = true;
  return kOk;
}

void VELTRIX_PLATFORM_CALL XapoProcess(IXAPO* self, std::uint32_t inputCount,
                                       const XapoBufferParameters* input, std::uint32_t outputCount,
                                       XapoBufferParameters* output,
                                       std::int32_t enabled) noexcept {
  PortableProcessor* object = Owner(self);
  // With nowhere to write, the call returns before touching the output record.
  if (outputCount < 1 || output == nullptr || output->buffer == nullptr) return;
  const bool haveInput = inputCount >= 1 && input != nullptr;
  std::uint32_t frames = haveInput ? input->validFrameCount : 0;
  // The block is cut to the length agreed at the lock: after a lock for 480 frames, an input
  // claiming 512 renders 480. Without an input record the count is 0.
  const std::uint32_t limit = object->locked ? object->maxFrames : kMaxBlockFrames;
  if (frames > limit) frames = limit;
  auto* stereo = static_cast<float*>(output->buffer);
  output->validFrameCount = frames;
  // Marked valid even for a silent input, so that what Render writes is not taken for silence.
  output->flags = kBufferValid;
  if (!object->locked) {
    // Two floats per frame: 480 frames clear 3840 bytes.
    std::memset(stereo, 0, static_cast<std::size_t>(frames) * 2 * sizeof(float));
    return;
  }
  // A silent or missing buffer becomes a null pointer while the frame count stays, so Render still
  // runs for the whole block.
  const float* mono = haveInput && input->flags != kBufferSilent && input->buffer != nullptr
                          ? static_cast<const float*>(input->buffer)
                          : nullptr;
  const HrtfPosition position{object->x.load(std::memory_order_relaxed),
                              object->y.load(std::memory_order_relaxed),
                              object->z.load(std::memory_order_relaxed)};
  const std::int32_t environment = object->environment.load(std::memory_order_relaxed);
  // Must be a named local: it then lasts until the function returns and covers Render, where a
  // temporary would end at once.
  const DenormalGuard flushDenormals;
  object->renderer.Render(mono, static_cast<int>(frames), position, environment, enabled != 0,
                          stereo);
}

HResult VELTRIX_PLATFORM_CALL ParametersQueryInterface(IXAPOHrtfParameters* self, const Guid* iid,
                                                       void** object) noexcept {
  return Query(Owner(self), iid, object);
}
std::uint32_t VELTRIX_PLATFORM_CALL ParametersAddRef(IXAPOHrtfParameters* self) noexcept {
  return AddReference(Owner(self));
}
std::uint32_t VELTRIX_PLATFORM_CALL ParametersRelease(IXAPOHrtfParameters* self) noexcept {
  return DropReference(Owner(self));
}

HResult VELTRIX_PLATFORM_CALL SetSourcePosition(IXAPOHrtfParameters* self,
                                                const HrtfPosition* position) noexcept {
  if (position == nullptr) return kInvalidArg;
  PortableProcessor* object = Owner(self);
  // Any value is kept; the renderer keeps the last usable direction for one without.
  object->x.store(position->x, std::memory_order_relaxed);
  object->y.store(position->y, std::memory_order_relaxed);
  object->z.store(position->z, std::memory_order_relaxed);
  return kOk;
}

HResult VELTRIX_PLATFORM_CALL SetEnvironment(IXAPOHrtfParameters* self,
                                             std::int32_t environment) noexcept {
  // The two bounds are the whole check, so each value between them must be an environment the
  // renderer accepts. A refused value leaves the previous one in place.
  if (environment < kEnvironmentSmall || environment > kEnvironmentOutdoors) return kInvalidArg;
  Owner(self)->environment.store(environment, std::memory_order_relaxed);
  return kOk;
}

// Filled by position, so the order must match the fields of IXAPOVtbl: LockForProcess is ninth and
// Process eleventh.
const IXAPOVtbl kXapoVtbl = {
    XapoQueryInterface, XapoAddRef, XapoRelease, nullptr, nullptr, nullptr, nullptr, nullptr,
    XapoLockForProcess, nullptr,    XapoProcess, nullptr, nullptr,
};

// Also positional: SetSourcePosition is fourth and SetEnvironment seventh.
const IXAPOHrtfParametersVtbl kParametersVtbl = {
    ParametersQueryInterface, ParametersAddRef, ParametersRelease,
    SetSourcePosition,        nullptr,          nullptr,
    SetEnvironment,
};

}  // namespace

IXAPO* NewPortableProcessor(const DistanceDecay& decay) noexcept {
  // nothrow turns only a failed allocation into null. An exception from the constructor would end
  // the process in this noexcept function, so work that may throw belongs in Prepare.
  auto* object = new (std::nothrow) PortableProcessor(decay);
  return object != nullptr ? object->faces.first() : nullptr;
}

}  // namespace veltrix::binaural
