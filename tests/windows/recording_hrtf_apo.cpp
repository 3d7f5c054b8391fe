// A recording double of the platform's HrtfApo.dll, built as its own DLL. Its factory is
// exported by ordinal 1 only, without a name, as the platform's is; its journal is a named
// export that the test host reads.
//
// The object is written the way a COM object is written in C++: abstract classes of virtual
// methods, one per interface, implemented by one class through multiple inheritance. The
// compiler, not the plug-in's vtable records, decides the slot layout and the `this` passing
// here, so the plug-in's declarations meet an independently compiled object at the binary level.
#include <atomic>
#include <new>

#include "abi/platform_contract.h"
#include "tests/windows/platform_double_journal.h"

namespace veltrix::wine_test {
namespace {

constexpr std::uint32_t kJournalCapacity = 16384;
DoubleEvent journal[kJournalCapacity];
// Counts events, including those beyond the array's capacity, and is never reset. To look at one
// stretch of calls, note the length before it and read the entries from there on.
std::atomic<std::uint32_t> journalLength{0};
std::atomic<std::uint32_t> objectSerials{0};

// Claims an entry and returns it zeroed apart from the three arguments, so callers fill in only
// the fields their call has. The atomic increment gives concurrent callers different indices. From
// index 16384 on, events land in the shared overflow entry, so the result is never null and
// callers write through it unchecked. The length grows before the entry is filled, which is why a
// reader has to wait for the calls to return.
DoubleEvent* Record(DoubleCall call, DoubleInterface via, std::uint32_t object) {
  static DoubleEvent overflow;
  const std::uint32_t index = journalLength.fetch_add(1, std::memory_order_relaxed);
  DoubleEvent* event = index < kJournalCapacity ? &journal[index] : &overflow;
  *event = DoubleEvent{};
  event->call = call;
  event->via = via;
  event->object = object;
  return event;
}

// The interfaces, slot by slot in declaration order. Slots the plug-in must never call take no
// arguments; a call there is recorded and fails.
class XapoSlots {
 public:
  // Declaration order is the binary layout: QueryInterface is slot 0, LockForProcess slot 8,
  // Process slot 10 and CalcOutputFrames slot 12. Adding, moving or removing a virtual method, a
  // virtual destructor included, would shift the slots the plug-in calls by position.
  virtual HResult __stdcall QueryInterface(const Guid* iid, void** object) = 0;
  virtual std::uint32_t __stdcall AddRef() = 0;
  virtual std::uint32_t __stdcall Release() = 0;
  virtual HResult __stdcall GetRegistrationProperties() = 0;
  virtual HResult __stdcall IsInputFormatSupported() = 0;
  virtual HResult __stdcall IsOutputFormatSupported() = 0;
  virtual HResult __stdcall Initialize() = 0;
  virtual HResult __stdcall Reset() = 0;
  virtual HResult __stdcall LockForProcess(std::uint32_t inputCount,
                                           const XapoLockParameters* input,
                                           std::uint32_t outputCount,
                                           const XapoLockParameters* output) = 0;
  virtual HResult __stdcall UnlockForProcess() = 0;
  virtual void __stdcall Process(std::uint32_t inputCount, const XapoBufferParameters* input,
                                 std::uint32_t outputCount, XapoBufferParameters* output,
                                 std::int32_t enabled) = 0;
  virtual HResult __stdcall CalcInputFrames() = 0;
  virtual HResult __stdcall CalcOutputFrames() = 0;
};

class HrtfParametersSlots {
 public:
  // The first three slots repeat those of XapoSlots, as every COM interface starts with them;
  // SetSourcePosition is slot 3 and SetEnvironment slot 6. The two classes share no base, so each
  // has its own vtable pointer in the object.
  virtual HResult __stdcall QueryInterface(const Guid* iid, void** object) = 0;
  virtual std::uint32_t __stdcall AddRef() = 0;
  virtual std::uint32_t __stdcall Release() = 0;
  virtual HResult __stdcall SetSourcePosition(const HrtfPosition* position) = 0;
  virtual HResult __stdcall SetSourceOrientation() = 0;
  virtual HResult __stdcall SetSourceGain() = 0;
  virtual HResult __stdcall SetEnvironment(std::int32_t environment) = 0;
};

class RecordingHrtfApo;

// Each interface's entry points pass on which interface pointer arrived as `this`. The tag
// after each vtable pointer shows whether that pointer was one of ours at all.
constexpr std::uint32_t kXapoTag = 0x58415030;            // "XAP0"
constexpr std::uint32_t kHrtfParametersTag = 0x48525446;  // "HRTF"

class XapoEntry : public XapoSlots {
 public:
  HResult __stdcall QueryInterface(const Guid* iid, void** object) override;
  std::uint32_t __stdcall AddRef() override;
  std::uint32_t __stdcall Release() override;
  // The literal is the method's slot index counted from 0, and it is what the journal shows in
  // words[0]. It has to match the position in XapoSlots, which the compiler does not check.
  HResult __stdcall GetRegistrationProperties() override { return Unexpected(3); }
  HResult __stdcall IsInputFormatSupported() override { return Unexpected(4); }
  HResult __stdcall IsOutputFormatSupported() override { return Unexpected(5); }
  HResult __stdcall Initialize() override { return Unexpected(6); }
  HResult __stdcall Reset() override { return Unexpected(7); }
  HResult __stdcall LockForProcess(std::uint32_t inputCount, const XapoLockParameters* input,
                                   std::uint32_t outputCount,
                                   const XapoLockParameters* output) override;
  HResult __stdcall UnlockForProcess() override { return Unexpected(9); }
  void __stdcall Process(std::uint32_t inputCount, const XapoBufferParameters* input,
                         std::uint32_t outputCount, XapoBufferParameters* output,
                         std::int32_t enabled) override;
  HResult __stdcall CalcInputFrames() override { return Unexpected(11); }
  HResult __stdcall CalcOutputFrames() override { return Unexpected(12); }

 private:
  // Reads the tag through `this` exactly as it arrived. Both entry classes hold a vtable pointer
  // followed by a tag, so the other interface's pointer would show the other tag here and be
  // journalled as kNone.
  DoubleInterface Via() const {
    return tag_ == kXapoTag ? DoubleInterface::kXapo : DoubleInterface::kNone;
  }
  RecordingHrtfApo& Owner();
  HResult Unexpected(std::uint32_t slot);
  std::uint32_t tag_ = kXapoTag;
};

class HrtfParametersEntry : public HrtfParametersSlots {
 public:
  HResult __stdcall QueryInterface(const Guid* iid, void** object) override;
  std::uint32_t __stdcall AddRef() override;
  std::uint32_t __stdcall Release() override;
  HResult __stdcall SetSourcePosition(const HrtfPosition* position) override;
  // Slots 4 and 5 by their position in HrtfParametersSlots; the same numbers mean different
  // methods on the other interface, so a journal reader needs `via` as well as words[0].
  HResult __stdcall SetSourceOrientation() override { return Unexpected(4); }
  HResult __stdcall SetSourceGain() override { return Unexpected(5); }
  HResult __stdcall SetEnvironment(std::int32_t environment) override;

 private:
  DoubleInterface Via() const {
    return tag_ == kHrtfParametersTag ? DoubleInterface::kHrtfParameters : DoubleInterface::kNone;
  }
  RecordingHrtfApo& Owner();
  HResult Unexpected(std::uint32_t slot);
  std::uint32_t tag_ = kHrtfParametersTag;
};

// The one object behind both interfaces. The entry classes hold only a tag and forward here, so a
// reference taken through one interface can be released through the other: both work on the same
// refCount_.
class RecordingHrtfApo final : public XapoEntry, public HrtfParametersEntry {
 public:
  // fetch_add returns the value before the addition, so the first object gets 1 and serial 0 stays
  // free for factory events.
  const std::uint32_t serial = objectSerials.fetch_add(1, std::memory_order_relaxed) + 1;

  // The event is recorded before any check, so refused queries are journalled too, with words[1]
  // left at 0. An unknown interface also leaves words[0] at 0, which is kOther. *object is cleared
  // before the identifier is looked at, so each later failure leaves the caller a null pointer. A
  // query for kIidUnknown gives the Xapo pointer whichever interface it came through, as COM
  // identity requires: words are then 1, 1.
  HResult QueryInterfaceVia(DoubleInterface via, const Guid* iid, void** object) {
    DoubleEvent* event = Record(DoubleCall::kQueryInterface, via, serial);
    if (object == nullptr) return kPointer;
    *object = nullptr;
    if (iid == nullptr) return kInvalidArg;
    if (*iid == kIidXapoHrtfParameters) {
      event->words[0] = static_cast<std::uint32_t>(DoubleIid::kHrtfParameters);
      *object = static_cast<HrtfParametersSlots*>(this);
    } else if (*iid == kIidXapo || *iid == kIidUnknown) {
      event->words[0] =
          static_cast<std::uint32_t>(*iid == kIidXapo ? DoubleIid::kXapo : DoubleIid::kUnknown);
      *object = static_cast<XapoSlots*>(this);
    } else {
      return kNoInterface;
    }
    // The reference handed out here appears as words[1] of the query, not as a kAddRef event.
    // After the factory and one successful query the count is 2, so the next two releases record 1
    // and 0.
    refCount_.fetch_add(1, std::memory_order_relaxed);
    event->words[1] = 1;
    return kOk;
  }

  std::uint32_t AddRefVia(DoubleInterface via) {
    const std::int32_t count = refCount_.fetch_add(1, std::memory_order_relaxed) + 1;
    Record(DoubleCall::kAddRef, via, serial)->refCount = count;
    return static_cast<std::uint32_t>(count);
  }

  std::uint32_t ReleaseVia(DoubleInterface via) {
    // acq_rel makes what other threads did before their releases visible to the thread that drops
    // the last reference and deletes the object.
    const std::int32_t count = refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    Record(DoubleCall::kRelease, via, serial)->refCount = count;
    if (count == 0) {
      // Has to come before the delete, because serial is a member. The return below uses only the
      // local count, so nothing touches the object once it is gone.
      Record(DoubleCall::kDestroyed, DoubleInterface::kNone, serial);
      delete this;
    }
    return static_cast<std::uint32_t>(count < 0 ? 0 : count);
  }

  HResult UnexpectedVia(DoubleInterface via, std::uint32_t slot) {
    Record(DoubleCall::kUnexpectedSlot, via, serial)->words[0] = slot;
    return kNotImplemented;
  }

  HResult Lock(DoubleInterface via, std::uint32_t inputCount, const XapoLockParameters* input,
               std::uint32_t outputCount, const XapoLockParameters* output) {
    // The counts are stored before the null checks and the formats before the shape check, so a
    // refused lock still shows what was asked for. Only the first element of each parameter array
    // is read.
    DoubleEvent* event = Record(DoubleCall::kLockForProcess, via, serial);
    event->words[0] = inputCount;
    event->words[1] = outputCount;
    if (input == nullptr || output == nullptr || input->format == nullptr ||
        output->format == nullptr) {
      return kInvalidArg;
    }
    event->words[2] = input->format->nChannels;
    event->words[3] = output->format->nChannels;
    event->words[4] = input->format->nSamplesPerSec;
    event->words[5] = output->format->nSamplesPerSec;
    event->words[6] = input->maxFrameCount;
    event->words[7] = output->maxFrameCount;
    // Accepts one mono input and one stereo output, the layout Render relies on when it writes two
    // samples per frame. The output's rate and frame limit are journalled but not compared with
    // the input's.
    if (inputCount != 1 || outputCount != 1 || input->format->nChannels != 1 ||
        output->format->nChannels != 2) {
      return kInvalidArg;
    }
    if (input->format->nSamplesPerSec == kDoubleRefusedRateHz) return kFail;
    // Reached only on success, so a refused lock leaves the limit of an earlier one in force.
    maxFrames_ = input->maxFrameCount;
    return kOk;
  }

  void Render(DoubleInterface via, std::uint32_t inputCount, const XapoBufferParameters* input,
              std::uint32_t outputCount, XapoBufferParameters* output, std::int32_t enabled) {
    // Process returns nothing, so the event is the only trace of a block that is not rendered.
    // Each early return below leaves the remaining fields at 0. `enabled` is recorded but does not
    // change the rendering, and neither do the input flags.
    DoubleEvent* event = Record(DoubleCall::kProcess, via, serial);
    event->words[0] = inputCount;
    event->words[1] = outputCount;
    event->words[4] = static_cast<std::uint32_t>(enabled);
    if (input == nullptr || input->buffer == nullptr) return;
    event->words[2] = input->validFrameCount;
    event->words[3] = input->flags;
    event->words[5] = output != nullptr && output->buffer != nullptr ? 1 : 0;
    // Limits the block to the locked maximum, while words[2] keeps the count as it arrived. With a
    // lock of 512, a block of 1024 valid frames records 1024, renders 512, and values[1] is
    // mono[511].
    const std::uint32_t frames =
        input->validFrameCount < maxFrames_ ? input->validFrameCount : maxFrames_;
    // Also keeps mono[frames - 1] from wrapping round to a huge index on an empty block.
    if (frames == 0) return;
    const auto* mono = static_cast<const float*>(input->buffer);
    event->values[0] = mono[0];
    event->values[1] = mono[frames - 1];
    if (event->words[5] == 0) return;
    auto* stereo = static_cast<float*>(output->buffer);
    // Output is interleaved: an input of 0.5 at i = 3 gives stereo[6] = 0.5 and stereo[7] = -0.25.
    // The buffers must not overlap, since stereo[1] is written before mono[1] is read. The
    // output's frame count and flags are left as the caller set them.
    for (std::uint32_t i = 0; i < frames; ++i) {
      stereo[2 * i] = DoubleLeft(mono[i]);
      stereo[2 * i + 1] = DoubleRight(mono[i]);
    }
  }

  HResult Position(DoubleInterface via, const HrtfPosition* position) {
    DoubleEvent* event = Record(DoubleCall::kSetSourcePosition, via, serial);
    // A null position is journalled with all values 0, the same as a position at the origin; only
    // the returned code tells them apart.
    if (position == nullptr) return kInvalidArg;
    event->values[0] = position->x;
    event->values[1] = position->y;
    event->values[2] = position->z;
    return kOk;
  }

  HResult Environment(DoubleInterface via, std::int32_t environment) {
    // Any environment is accepted. The signed value is stored as its 32 bits, so -1 reads back as
    // 4294967295.
    Record(DoubleCall::kSetEnvironment, via, serial)->words[0] =
        static_cast<std::uint32_t>(environment);
    return kOk;
  }

 private:
  // Private, so the object can be neither a local nor deleted from outside; `delete this` in
  // ReleaseVia is the one way it ends. The class is final, so that delete needs no virtual
  // destructor.
  ~RecordingHrtfApo() = default;
  // Starts at 1: the reference the factory's caller receives and has to release.
  std::atomic<std::int32_t> refCount_{1};
  std::uint32_t maxFrames_ = 0;  // 0 until locked: Process renders nothing before
};

// Defined after RecordingHrtfApo because the downcast needs the complete class.
RecordingHrtfApo& XapoEntry::Owner() { return *static_cast<RecordingHrtfApo*>(this); }
HResult XapoEntry::Unexpected(std::uint32_t slot) { return Owner().UnexpectedVia(Via(), slot); }
HResult __stdcall XapoEntry::QueryInterface(const Guid* iid, void** object) {
  return Owner().QueryInterfaceVia(Via(), iid, object);
}
std::uint32_t __stdcall XapoEntry::AddRef() { return Owner().AddRefVia(Via()); }
std::uint32_t __stdcall XapoEntry::Release() { return Owner().ReleaseVia(Via()); }
HResult __stdcall XapoEntry::LockForProcess(std::uint32_t inputCount,
                                            const XapoLockParameters* input,
                                            std::uint32_t outputCount,
                                            const XapoLockParameters* output) {
  return Owner().Lock(Via(), inputCount, input, outputCount, output);
}
void __stdcall XapoEntry::Process(std::uint32_t inputCount, const XapoBufferParameters* input,
                                  std::uint32_t outputCount, XapoBufferParameters* output,
                                  std::int32_t enabled) {
  Owner().Render(Via(), inputCount, input, outputCount, output, enabled);
}

// HrtfParametersEntry is the second base and lies behind XapoEntry in the object, so this cast
// moves the pointer back to the object's start. A reinterpret_cast would leave it pointing into
// the middle.
RecordingHrtfApo& HrtfParametersEntry::Owner() { return *static_cast<RecordingHrtfApo*>(this); }
HResult HrtfParametersEntry::Unexpected(std::uint32_t slot) {
  return Owner().UnexpectedVia(Via(), slot);
}
HResult __stdcall HrtfParametersEntry::QueryInterface(const Guid* iid, void** object) {
  return Owner().QueryInterfaceVia(Via(), iid, object);
}
std::uint32_t __stdcall HrtfParametersEntry::AddRef() { return Owner().AddRefVia(Via()); }
std::uint32_t __stdcall HrtfParametersEntry::Release() { return Owner().ReleaseVia(Via()); }
HResult __stdcall HrtfParametersEntry::SetSourcePosition(const HrtfPosition* position) {
  return Owner().Position(Via(), position);
}
HResult __stdcall HrtfParametersEntry::SetEnvironment(std::int32_t environment) {
  return Owner().Environment(Via(), environment);
}

}  // namespace
}  // namespace veltrix::wine_test

using veltrix::wine_test::DoubleCall;
using veltrix::wine_test::DoubleEvent;
using veltrix::wine_test::DoubleInterface;

// Ordinal 1 (see the .def files). Records the init records as they arrive.
extern "C" veltrix::HResult __stdcall RecordingHrtfApoCreate(const veltrix::HrtfApoInit* init,
                                                             void** processor) {
  DoubleEvent* event = veltrix::wine_test::Record(DoubleCall::kFactory, DoubleInterface::kNone, 0);
  if (processor == nullptr) return veltrix::kPointer;
  // Must be read before the next statement clears *processor. It shows whether the caller passed
  // in an empty pointer.
  event->words[2] = *processor == nullptr ? 1 : 0;
  *processor = nullptr;
  // Both nested records are required. If one is missing, the event keeps only words[2] and no
  // object is created.
  if (init == nullptr || init->distanceDecay == nullptr || init->directivity == nullptr) {
    return veltrix::kInvalidArg;
  }
  const veltrix::HrtfDistanceDecay& decay = *init->distanceDecay;
  event->words[0] = decay.type;
  event->words[1] = init->directivity->type;
  event->values[0] = decay.maxGainDb;
  event->values[1] = decay.minGainDb;
  event->values[2] = decay.unityGainDistanceMetres;
  event->values[3] = decay.cutoffDistanceMetres;
  event->values[4] = init->directivity->scaling;
  // The nothrow form turns a failed allocation into a return code, so no exception crosses the C
  // interface. The new object already holds the caller's reference, so no kAddRef event follows.
  auto* object = new (std::nothrow) veltrix::wine_test::RecordingHrtfApo;
  if (object == nullptr) return veltrix::kOutOfMemory;
  *processor = static_cast<veltrix::wine_test::XapoSlots*>(object);
  return veltrix::kOk;
}

// `events` may be null when only the length is wanted. The array is static, so the pointer stays
// valid while the DLL is loaded and later calls add entries behind those already read.
extern "C" std::uint32_t RecordingHrtfApoJournal(const DoubleEvent** events) {
  const std::uint32_t length = veltrix::wine_test::journalLength.load(std::memory_order_acquire);
  if (events != nullptr) *events = veltrix::wine_test::journal;
  // The counter runs on past the array: after 16400 events it holds 16400, but only 16384 can be
  // read. A result equal to the capacity can therefore mean that later events were dropped.
  return length < veltrix::wine_test::kJournalCapacity ? length
                                                       : veltrix::wine_test::kJournalCapacity;
}
