// Keeps the shipped library loadable on glibc 2.17 and later, as the runtimes that games ship in
// are: no import may carry a symbol version newer than the architecture's oldest glibc one.
//
// The library is built against the build machine's glibc, whose headers and libraries bind each
// call to the newest version of a symbol, and it links libstdc++ and libgcc statically, whose
// archives were built against that glibc too. What those pull in, and how each goes:
// - libm entry points whose default version moved (pow and log2 at 2.29, expf at 2.27, hypot at
//   2.35, ...): every reference, ours or the runtime's, is redirected here by `--wrap` and bound
//   to the baseline version, which every glibc since has kept with the same results;
// - `_dl_find_object` (2.35), which the unwinder uses to find unwind tables: defined here over
//   `dl_iterate_phdr`, the search the unwinder made before 2.35;
// - `__libc_single_threaded` (2.32), which the runtime reads to skip atomic reference counts:
//   defined here as 0, so the runtime always counts atomically, as it did before 2.32;
// - `pthread_once` and `__pthread_key_create` (2.34, weak references of the unwinder, which
//   older glibc keeps in libpthread): a lock-free once, and an address that tells the unwinder
//   that threads may run;
// - `arc4random` (2.36) and `getentropy` (2.25), from std::random_device, which the runtime's
//   copy-on-write string instantiations name: the one entry they call is defined here, so the
//   random device never comes into the library (nothing here makes one).
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>

#include <cstdint>
#include <cstdlib>

#if defined(__x86_64__)
#define VELTRIX_GLIBC_BASELINE "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define VELTRIX_GLIBC_BASELINE "GLIBC_2.17"
#else
#error "no glibc baseline version known for this architecture"
#endif

// Declares `Baseline<name>` as the import `<name>@<baseline version>` and defines the wrapper that
// `--wrap=<name>` sends every reference to `<name>` to.
#define VELTRIX_BASELINE_MATH1(type, name)                                 \
  type Baseline_##name(type) noexcept;                                     \
  __asm__(".symver Baseline_" #name "," #name "@" VELTRIX_GLIBC_BASELINE); \
  type __wrap_##name(type x) noexcept { return Baseline_##name(x); }
#define VELTRIX_BASELINE_MATH2(type, name)                                 \
  type Baseline_##name(type, type) noexcept;                               \
  __asm__(".symver Baseline_" #name "," #name "@" VELTRIX_GLIBC_BASELINE); \
  type __wrap_##name(type x, type y) noexcept { return Baseline_##name(x, y); }

extern "C" {

VELTRIX_BASELINE_MATH1(double, exp)
VELTRIX_BASELINE_MATH1(double, exp2)
VELTRIX_BASELINE_MATH1(double, log)
VELTRIX_BASELINE_MATH1(double, log2)
VELTRIX_BASELINE_MATH2(double, pow)
VELTRIX_BASELINE_MATH2(double, hypot)
VELTRIX_BASELINE_MATH1(float, expf)
VELTRIX_BASELINE_MATH1(float, exp2f)
VELTRIX_BASELINE_MATH1(float, logf)
VELTRIX_BASELINE_MATH1(float, log2f)
VELTRIX_BASELINE_MATH2(float, powf)
VELTRIX_BASELINE_MATH2(float, hypotf)

// 0: the process may have several threads, so reference counts stay atomic.
char __libc_single_threaded = 0;

// pthread_once_t is an int that starts at 0 (PTHREAD_ONCE_INIT): 0 not run, 1 running, 2 done.
// As with glibc's, an init that leaves by an exception has not run, and the next caller runs it.
int __wrap_pthread_once(pthread_once_t* once, void (*init)()) {
  for (;;) {
    int state = __atomic_load_n(once, __ATOMIC_ACQUIRE);
    if (state == 2) return 0;
    if (state == 0 &&
        __atomic_compare_exchange_n(once, &state, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      try {
        init();
      } catch (...) {
        __atomic_store_n(once, 0, __ATOMIC_RELEASE);
        throw;
      }
      __atomic_store_n(once, 2, __ATOMIC_RELEASE);
      return 0;
    }
    sched_yield();
  }
}

// The unwinder only takes this function's address, to learn whether threads may run (non-null:
// they may, so it takes its locks); it never calls it.
int __wrap___pthread_key_create(pthread_key_t*, void (*)(void*)) noexcept { return ENOSYS; }

}  // extern "C"

// Only a glibc of 2.35 or later declares the record; the unwinder uses the call only there.
#if defined(DLFO_STRUCT_HAS_EH_DBASE)
namespace {

struct ObjectSearch {
  std::uintptr_t address;
  dl_find_object* result;
  bool found;
};

int MatchLoadedObject(dl_phdr_info* info, std::size_t, void* data) noexcept {
  auto* search = static_cast<ObjectSearch*>(data);
  std::uintptr_t start = UINTPTR_MAX;
  std::uintptr_t end = 0;
  bool contains = false;
  void* ehFrameHeader = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_LOAD) {
      if (begin < start) start = begin;
      if (begin + segment.p_memsz > end) end = begin + segment.p_memsz;
      if (search->address >= begin && search->address - begin < segment.p_memsz) contains = true;
    } else if (segment.p_type == PT_GNU_EH_FRAME) {
      ehFrameHeader = reinterpret_cast<void*>(begin);
    }
  }
  if (!contains) return 0;
  *search->result = dl_find_object{};
  search->result->dlfo_map_start = reinterpret_cast<void*>(start);
  search->result->dlfo_map_end = reinterpret_cast<void*>(end);
  search->result->dlfo_link_map = nullptr;  // not known here; the unwinder does not read it
  search->result->dlfo_eh_frame = ehFrameHeader;
  search->found = true;
  return 1;
}

}  // namespace

// The object that contains `address` and its unwind table header (PT_GNU_EH_FRAME); 0 when found,
// -1 when no loaded object contains the address.
extern "C" int _dl_find_object(void* address, dl_find_object* result) noexcept {
  ObjectSearch search{reinterpret_cast<std::uintptr_t>(address), result, false};
  dl_iterate_phdr(MatchLoadedObject, &search);
  return search.found ? 0 : -1;
}
#endif

// std::random_device::_M_init(const char*, size_t), the one random-device entry that the runtime's
// copy-on-write string instantiations refer to. Nothing in the library makes a random device, so
// this is never called. Code that did make one would pull the real definition in beside this one,
// and the link would fail on the duplicate instead of shipping the device.
[[noreturn]] void RandomDeviceInit(const char*,
                                   std::size_t) __asm__("_ZNSt13random_device7_M_initEPKcm");
[[noreturn]] void RandomDeviceInit(const char*, std::size_t) { std::abort(); }
