// Which HRTF set the processors render from: a table named by VELTRIX_HRTF, one beside the
// library, or the embedded set, chosen once.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "binaural/embedded_hrir_table.h"
#include "binaural/hrtf_set.h"
#include "binaural/live_processors.h"
#include "binaural/per_rate_cache.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <link.h>

#include <cstdint>
#endif

namespace veltrix::binaural {
namespace {

// A set made on the first call that succeeds (a failure, out of memory, is tried again later)
// and kept until the library is unloaded, then freed when it is the holder's own and no
// processor is alive. Any thread.
class SetHolder {
 public:
  // Constant-initialised where std::mutex is (not with mingw's winpthread: see per_rate_cache.h).
  SetHolder() = default;
  SetHolder(const SetHolder&) = delete;
  SetHolder& operator=(const SetHolder&) = delete;
  ~SetHolder() {
    if (AnyProcessorAlive()) return;
    const HrtfSet* set = set_.exchange(nullptr);
    if (owned_.load(std::memory_order_relaxed)) FreeHrtfSet(set);
  }

  // `make(owned)` gives the set, or null, and sets `owned` when the holder is to free it.
  template <typename Make>
  const HrtfSet* Get(Make make) noexcept {
    if (const HrtfSet* set = set_.load(std::memory_order_acquire)) return set;
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      if (const HrtfSet* set = set_.load(std::memory_order_relaxed)) return set;
      bool owned = false;
      const HrtfSet* made = make(owned);
      owned_.store(owned, std::memory_order_relaxed);
      set_.store(made, std::memory_order_release);
      return made;
    } catch (...) {  // out of memory, or the mutex could not be taken
      return nullptr;
    }
  }

  bool owned() const noexcept { return owned_.load(std::memory_order_relaxed); }

 private:
  std::atomic<const HrtfSet*> set_{nullptr};
  std::atomic<bool> owned_{false};
  std::mutex mutex_;
};

VELTRIX_CONSTINIT SetHolder embeddedSet;
VELTRIX_CONSTINIT SetHolder activeSet;

#if defined(_WIN32)
// Wide paths, so that any file name the system allows works.
const HrtfSet* LoadWide(const std::wstring& path) {
  std::FILE* file = _wfopen(path.c_str(), L"rb");
  if (file == nullptr) return nullptr;
  const HrtfSet* set = LoadHrtfSetStream(file);
  std::fclose(file);
  return set;
}

const HrtfSet* FromVariable() {
  const DWORD needed = GetEnvironmentVariableW(L"VELTRIX_HRTF", nullptr, 0);
  if (needed <= 1) return nullptr;  // unset or empty
  std::wstring path(needed, L'\0');
  const DWORD length = GetEnvironmentVariableW(L"VELTRIX_HRTF", path.data(), needed);
  if (length == 0 || length >= needed) return nullptr;
  path.resize(length);
  return LoadWide(path);
}

const HrtfSet* BesideLibrary() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&ActiveHrtfSet), &module)) {
    return nullptr;
  }
  // Long paths are allowed: grow the buffer until the name fits.
  std::wstring file(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(module, file.data(), static_cast<DWORD>(file.size()));
    if (length == 0) return nullptr;
    if (length < file.size()) {
      file.resize(length);
      break;
    }
    if (file.size() >= 32768) return nullptr;
    file.resize(file.size() * 2);
  }
  const std::size_t slash = file.find_last_of(L"\\/");
  file.resize(slash == std::wstring::npos ? 0 : slash + 1);
  file += L"veltrix_spatializer.vhrtf";
  return LoadWide(file);
}
#else
const HrtfSet* FromVariable() {
  const char* path = std::getenv(kHrtfVariable);
  if (path == nullptr || path[0] == '\0') return nullptr;
  return LoadHrtfSetFile(path);
}

// The path of the loaded object whose segments hold `address`. dl_iterate_phdr rather than
// dladdr: dladdr moved into libc at glibc 2.34 under a new symbol version, which older systems
// lack, while dl_iterate_phdr has been in libc since 2.2.4.
struct ObjectSearch {
  std::uintptr_t address;
  std::string path;
  bool found;
};

int MatchObject(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<ObjectSearch*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (search->address >= start && search->address - start < segment.p_memsz) {
      search->path = info->dlpi_name != nullptr ? info->dlpi_name : "";
      search->found = true;
      return 1;
    }
  }
  return 0;
}

const HrtfSet* BesideLibrary() {
  // The object this function is in: the plug-in library. A program that links the library
  // statically has no name here (the main program's is empty) and no file beside it is looked
  // for, so a set is never picked up from whatever the current directory is.
  ObjectSearch search{reinterpret_cast<std::uintptr_t>(&ActiveHrtfSet), {}, false};
  dl_iterate_phdr(MatchObject, &search);
  const std::size_t slash = search.path.find_last_of('/');
  if (!search.found || slash == std::string::npos) return nullptr;
  std::string file = search.path.substr(0, slash + 1);
  file += kHrtfFileName;
  return LoadHrtfSetFile(file.c_str());
}
#endif

}  // namespace

const HrtfSet* EmbeddedHrtfSet() noexcept {
  return embeddedSet.Get([](bool& owned) {
    owned = true;
    return LoadHrtfSet(EmbeddedHrtfTableBytes(), EmbeddedHrtfTableSize(), /*copy=*/false);
  });
}

const HrtfSet* ActiveHrtfSet() noexcept {
  return activeSet.Get([](bool& owned) {
    owned = true;
    if (const HrtfSet* set = FromVariable()) return set;
    if (const HrtfSet* set = BesideLibrary()) return set;
    owned = false;
    return EmbeddedHrtfSet();
  });
}

bool ActiveHrtfSetIsChosen() noexcept { return ActiveHrtfSet() != nullptr && activeSet.owned(); }

}  // namespace veltrix::binaural
