/*
 * Implements a fake platform processor whose whole state sits in one static Platform. A factory
 * call makes an object and hands out its processing interface; a call through either interface
 * table is traced back to its object by pointer, logged, checked and only then acted on. Because
 * logging comes before checking, refused interface calls are in the log too. Breaches of the
 * contract add a violation text instead of stopping the test, and the accessor functions read the
 * same state back.
 */
#include "tests/support/recording_processor.h"

#include <cstddef>
#include <memory>
#include <new>

#include "abi/com_faces.h"
#include "core/processor_factory.h"

namespace veltrix::testing {
namespace {

constexpr std::size_t kLogReserve = 8192;

extern const IXAPOVtbl kProcessingVtbl;
extern const IXAPOHrtfParametersVtbl kParametersVtbl;

struct Object {
  using Faces = ComFaces<Object, IXAPO, IXAPOHrtfParameters>;
  Faces faces{this, &kProcessingVtbl, &kParametersVtbl};
  int id = 0;
  bool fallback = false;  // made by the fallback factory
  // Counted per interface, so that a release through the wrong one shows up even while the object
  // as a whole still holds references.
  std::uint32_t processingCount = 0;
  std::uint32_t parametersCount = 0;
  bool alive = true;
  bool retired = false;  // made before the last ResetPlatform
  bool locked = false;
  std::uint32_t lockedInputFrames = 0;
  std::uint32_t lockedOutputFrames = 0;
};

struct Platform {
  std::vector<std::unique_ptr<Object>> objects;
  // Objects from before a reset: kept, so that a reference someone still holds stays callable
  // and the call shows up as a violation.
  std::vector<std::unique_ptr<Object>> retired;
  std::vector<Call> log;
  std::vector<std::string> violations;
  Switches switches;
};

Platform& State() {
  // Built on the first call, so it exists whenever a factory or a test first asks for it.
  static Platform platform;
  return platform;
}

void Violation(const Object* object, const char* what) {
  std::string text = what;
  if (object != nullptr) text += " (object " + std::to_string(object->id) + ")";
  State().violations.push_back(std::move(text));
}

// The reference points into the log and holds only until the next call is recorded, which may move
// the entries. Callers finish filling it in before recording another; violations go to a separate
// list and do not disturb it.
Call& Record(CallKind kind, Through through, const Object* object) {
  Call call{};
  call.kind = kind;
  call.through = through;
  call.object = object != nullptr ? object->id : 0;
  State().log.push_back(call);
  return State().log.back();
}

// Found by search rather than through the face, so that a pointer that is not ours is reported
// instead of followed.
Object* FromProcessing(IXAPO* self) {
  // Retired objects are searched as well, so a stale pointer is reported as coming from before the
  // reset and not as unknown.
  for (auto* list : {&State().objects, &State().retired}) {
    for (auto& object : *list) {
      if (object->faces.first() == self) return object.get();
    }
  }
  return nullptr;
}

Object* FromParameters(IXAPOHrtfParameters* self) {
  for (auto* list : {&State().objects, &State().retired}) {
    for (auto& object : *list) {
      if (object->faces.second() == self) return object.get();
    }
  }
  return nullptr;
}

// Checks that a call arrives at a live object of ours; logs a violation otherwise.
bool Reachable(const Object* object, const char* operation) {
  if (object == nullptr) {
    Violation(nullptr, (std::string(operation) + " on an unknown interface pointer").c_str());
    return false;
  }
  // Tested before alive, because a retired object may be either alive or dead and the reset is the
  // more telling cause.
  if (object->retired) {
    Violation(object, (std::string(operation) + " on an object from before the reset").c_str());
    return false;
  }
  if (!object->alive) {
    Violation(object, (std::string(operation) + " through a released reference").c_str());
    return false;
  }
  return true;
}

HResult Query(Object* object, Through through, const Guid* iid, void** out) {
  Call& call = Record(CallKind::kQueryInterface, through, object);
  if (iid != nullptr) call.iid = *iid;
  // Assigning inside the return keeps the logged status and the returned one equal on every path.
  if (out == nullptr) return call.status = kPointer;
  *out = nullptr;
  if (!Reachable(object, "QueryInterface")) return call.status = kFail;
  if (iid == nullptr) return call.status = kPointer;
  void* face = object->faces.Find(*iid, kIidXapo, kIidXapoHrtfParameters);
  if (face == nullptr) return call.status = kNoInterface;
  if (face == object->faces.second()) {
    // queryStatus affects only requests for the parameters interface. Requests for the processing
    // interface still succeed, and a refused request takes no reference.
    if (!object->fallback && Failed(State().switches.queryStatus)) {
      return call.status = State().switches.queryStatus;
    }
    // The count follows the interface handed out, not the one asked: querying the processing
    // interface for the parameters one raises parametersCount.
    ++object->parametersCount;
  } else {
    ++object->processingCount;
  }
  *out = face;
  return call.status = kOk;
}

std::uint32_t Count(Object* object, Through through, int delta) {
  Call& call = Record(delta > 0 ? CallKind::kAddRef : CallKind::kRelease, through, object);
  // On an unreachable object the counts stay as they are, and the log entry keeps zeros in its
  // count fields.
  if (!Reachable(object, delta > 0 ? "AddRef" : "Release")) return 0;
  std::uint32_t& count =
      through == Through::kProcessing ? object->processingCount : object->parametersCount;
  if (delta > 0) {
    ++count;
  } else if (count == 0) {
    // The count stays at 0, since subtracting one from an unsigned 0 would wrap round to a huge
    // number of references.
    Violation(object, "Release of an interface that holds no reference");
  } else {
    --count;
  }
  // The object lives while either interface is held. After the factory and one parameters query
  // the counts are 1 and 1; releasing the processing interface leaves 0 and 1, still alive, and
  // releasing the other marks it dead. Nothing sets alive back to true.
  if (object->processingCount + object->parametersCount == 0) object->alive = false;
  call.interfaceCount = count;
  call.objectCount = object->processingCount + object->parametersCount;
  return count;
}

HResult VELTRIX_PLATFORM_CALL ProcessingQuery(IXAPO* self, const Guid* iid, void** out) {
  return Query(FromProcessing(self), Through::kProcessing, iid, out);
}
std::uint32_t VELTRIX_PLATFORM_CALL ProcessingAddRef(IXAPO* self) {
  return Count(FromProcessing(self), Through::kProcessing, +1);
}
std::uint32_t VELTRIX_PLATFORM_CALL ProcessingRelease(IXAPO* self) {
  return Count(FromProcessing(self), Through::kProcessing, -1);
}

HResult VELTRIX_PLATFORM_CALL LockForProcess(IXAPO* self, std::uint32_t inputCount,
                                             const XapoLockParameters* input,
                                             std::uint32_t outputCount,
                                             const XapoLockParameters* output) {
  Object* object = FromProcessing(self);
  Call& call = Record(CallKind::kLockForProcess, Through::kProcessing, object);
  call.inputCount = inputCount;
  call.outputCount = outputCount;
  // The records are copied before the checks, so a test can inspect the arguments of a refused
  // call. The formats are copied as well, because the log would otherwise hold only pointers to
  // the caller's memory.
  if (input != nullptr) {
    call.inputLock = *input;
    if (input->format != nullptr) call.inputFormat = *input->format;
  }
  if (output != nullptr) {
    call.outputLock = *output;
    if (output->format != nullptr) call.outputFormat = *output->format;
  }
  if (!Reachable(object, "LockForProcess")) return call.status = kFail;
  if (input == nullptr || output == nullptr || inputCount != 1 || outputCount != 1) {
    Violation(object, "LockForProcess without one input and one output record");
    return call.status = kInvalidArg;
  }
  // A failure asked for by the switch is no violation, and it leaves the object's lock state and
  // frame limits as they were.
  if (!object->fallback && Failed(State().switches.lockStatus)) {
    return call.status = State().switches.lockStatus;
  }
  object->locked = true;
  // Process checks each block against these limits. A later successful lock replaces them.
  object->lockedInputFrames = input->maxFrameCount;
  object->lockedOutputFrames = output->maxFrameCount;
  return call.status = kOk;
}

void VELTRIX_PLATFORM_CALL Process(IXAPO* self, std::uint32_t inputCount,
                                   const XapoBufferParameters* input, std::uint32_t outputCount,
                                   XapoBufferParameters* output, std::int32_t enabled) {
  Object* object = FromProcessing(self);
  Call& call = Record(CallKind::kProcess, Through::kProcessing, object);
  call.inputCount = inputCount;
  call.outputCount = outputCount;
  call.enabled = enabled;
  if (input != nullptr) call.inputBuffer = *input;
  if (output != nullptr) call.outputBuffer = *output;
  // From here on, a failed check returns before any sample is written, so the output buffer keeps
  // what it held.
  if (!Reachable(object, "Process")) return;
  if (!object->locked) {
    Violation(object, "Process on an object that was never locked");
    return;
  }
  if (input == nullptr || output == nullptr || inputCount != 1 || outputCount != 1 ||
      input->buffer == nullptr || output->buffer == nullptr) {
    Violation(object, "Process without one input and one output buffer");
    return;
  }
  const std::uint32_t frames = input->validFrameCount;
  // A block must fit both limits: locked with 480 input and 512 output frames, 480 frames pass and
  // 481 are a violation.
  if (frames > object->lockedInputFrames || frames > object->lockedOutputFrames) {
    Violation(object, "Process with more frames than locked");
    return;
  }
  const auto* mono = static_cast<const float*>(input->buffer);
  auto* stereo = static_cast<float*>(output->buffer);
  for (std::uint32_t i = 0; i < frames; ++i) {
    // Output is interleaved stereo, so the buffer needs room for two floats per input frame. An
    // input of 0.5 gives 0.5 and -0.25.
    stereo[2 * i] = RenderedLeft(mono[i]);
    stereo[2 * i + 1] = RenderedRight(mono[i]);
  }
}

HResult VELTRIX_PLATFORM_CALL ParametersQuery(IXAPOHrtfParameters* self, const Guid* iid,
                                              void** out) {
  return Query(FromParameters(self), Through::kParameters, iid, out);
}
std::uint32_t VELTRIX_PLATFORM_CALL ParametersAddRef(IXAPOHrtfParameters* self) {
  return Count(FromParameters(self), Through::kParameters, +1);
}
std::uint32_t VELTRIX_PLATFORM_CALL ParametersRelease(IXAPOHrtfParameters* self) {
  return Count(FromParameters(self), Through::kParameters, -1);
}

HResult VELTRIX_PLATFORM_CALL SetSourcePosition(IXAPOHrtfParameters* self,
                                                const HrtfPosition* position) {
  Object* object = FromParameters(self);
  Call& call = Record(CallKind::kSetSourcePosition, Through::kParameters, object);
  if (position != nullptr) call.position = *position;
  if (!Reachable(object, "SetSourcePosition")) return call.status = kFail;
  // A null position is logged with zeros and answered with kPointer, but does not count as a
  // violation.
  return call.status = position != nullptr ? kOk : kPointer;
}

HResult VELTRIX_PLATFORM_CALL SetEnvironment(IXAPOHrtfParameters* self, std::int32_t environment) {
  Object* object = FromParameters(self);
  Call& call = Record(CallKind::kSetEnvironment, Through::kParameters, object);
  call.environment = environment;
  if (!Reachable(object, "SetEnvironment")) return call.status = kFail;
  if (environment < 0 || environment > 3) {
    Violation(object, "SetEnvironment outside 0 to 3");
    return call.status = kInvalidArg;
  }
  return call.status = kOk;
}

// The order of entries is the interface's slot order. Null slots are methods the double does not
// provide.
const IXAPOVtbl kProcessingVtbl = {
    ProcessingQuery, ProcessingAddRef, ProcessingRelease, nullptr, nullptr, nullptr, nullptr,
    nullptr,         LockForProcess,   nullptr,           Process, nullptr, nullptr,
};

const IXAPOHrtfParametersVtbl kParametersVtbl = {
    ParametersQuery, ParametersAddRef, ParametersRelease, SetSourcePosition,
    nullptr,         nullptr,          SetEnvironment,
};

const Object* Find(int id) {
  // Ids start at 1 and match positions, so id 3 is objects[2]. This holds because objects are only
  // appended or cleared all together; ids outside the range give null, which the accessors turn
  // into 0 or false.
  if (id < 1 || id > static_cast<int>(State().objects.size())) return nullptr;
  return State().objects[static_cast<std::size_t>(id - 1)].get();
}

}  // namespace

void ResetPlatform() {
  Platform& platform = State();
  for (auto& object : platform.objects) {
    object->retired = true;
    // Moving the unique_ptr leaves the object at its address, so interface pointers a caller still
    // holds keep pointing at it.
    platform.retired.push_back(std::move(object));
  }
  platform.objects.clear();
  platform.log.clear();
  // Clearing a vector keeps its capacity, so this allocates only when the log has less room than
  // kLogReserve, typically on the first reset.
  platform.log.reserve(kLogReserve);
  platform.violations.clear();
  platform.switches = Switches{};
}

// Assigning through this reference takes effect from the next call. It stays valid across
// ResetPlatform, which overwrites the switches in place.
Switches& PlatformSwitches() { return State().switches; }

const std::vector<Call>& PlatformLog() { return State().log; }

// Returns copies, which outlast a later clearing of the log.
std::vector<Call> CallsOf(CallKind kind) {
  std::vector<Call> calls;
  for (const Call& call : State().log) {
    if (call.kind == kind) calls.push_back(call);
  }
  return calls;
}

std::size_t CountOf(CallKind kind) {
  std::size_t count = 0;
  for (const Call& call : State().log) count += call.kind == kind ? 1 : 0;
  return count;
}

// Keeps the reserved room, as well as the objects, violations and switches.
void ClearPlatformLog() { State().log.clear(); }

int ObjectCount() { return static_cast<int>(State().objects.size()); }

std::uint32_t ProcessingReferences(int object) {
  const Object* found = Find(object);
  return found != nullptr ? found->processingCount : 0;
}

std::uint32_t ParameterReferences(int object) {
  const Object* found = Find(object);
  return found != nullptr ? found->parametersCount : 0;
}

bool ObjectAlive(int object) {
  const Object* found = Find(object);
  return found != nullptr && found->alive;
}

// Covers objects made since the last reset; references still held on retired ones are not
// included.
std::uint32_t ReferencesHeld() {
  std::uint32_t held = 0;
  for (const auto& object : State().objects) {
    held += object->processingCount + object->parametersCount;
  }
  return held;
}

int ObjectOf(const IXAPO* processor) {
  for (const auto& object : State().objects) {
    if (object->faces.first() == processor) return object->id;
  }
  return 0;
}

int ObjectOf(const IXAPOHrtfParameters* parameters) {
  for (const auto& object : State().objects) {
    if (object->faces.second() == parameters) return object->id;
  }
  return 0;
}

const std::vector<std::string>& PlatformViolations() { return State().violations; }

}  // namespace veltrix::testing

namespace veltrix {

namespace {

// Both factories of the link seam; the fallback's objects always answer and lock, and without
// fallbackAvailable the fallback factory refuses unlogged.
HResult Create(const HrtfApoInit* init, IXAPO** processor, bool fallback) noexcept {
  using namespace veltrix::testing;
  // Growing the lists and texts can throw, and an exception leaving a noexcept function would end
  // the program, so a shortage becomes kOutOfMemory.
  try {
    Platform& platform = State();
    if (processor == nullptr) return kPointer;
    if (*processor != nullptr) Violation(nullptr, "factory output not emptied beforehand");
    *processor = nullptr;
    const Switches& switches = platform.switches;
    // A binding without a fallback reaches no platform: nothing to log.
    if (fallback && !switches.fallbackAvailable) return kNotImplemented;
    const HResult status = fallback ? kOk : switches.factoryStatus;
    Object* object = nullptr;
    // An object is made on success, or on a failure that should still leave a reference. In that
    // second case the caller gets a failing status together with a pointer whose count is 1.
    if (!Failed(status) || (!fallback && switches.failingFactoryLeavesReference)) {
      auto made = std::make_unique<Object>();
      // Taken before the object is appended, so the first one after a reset gets id 1, as Find
      // expects.
      made->id = static_cast<int>(platform.objects.size()) + 1;
      made->processingCount = 1;
      made->fallback = fallback;
      object = made.get();
      platform.objects.push_back(std::move(made));
    }
    Call& call = Record(CallKind::kFactory, Through::kFactory, object);
    call.fallback = fallback;
    if (init != nullptr && init->distanceDecay != nullptr) call.decay = *init->distanceDecay;
    if (init != nullptr && init->directivity != nullptr) call.directivity = *init->directivity;
    // Set after the steps that can throw, so a caught shortage never hands out a new object.
    if (object != nullptr) *processor = object->faces.first();
    return call.status = status;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

}  // namespace

// The link seam: every processor the core builds in a test binary comes from here.
HResult CreateHrtfProcessor(const HrtfApoInit* init, IXAPO** processor) noexcept {
  return Create(init, processor, false);
}

HResult CreateFallbackHrtfProcessor(const HrtfApoInit* init, IXAPO** processor) noexcept {
  return Create(init, processor, true);
}

}  // namespace veltrix
