/*
 * Turns a command-line name into an arrangement and its suite name, and puts the matching build of
 * HrtfApo.dll into system32, the test host's folder, both or neither. Arrange clears both places
 * before it copies, so what an earlier process left behind cannot decide the outcome. Unarrange
 * clears the same two places and ignores failures, while failing steps of Arrange give their
 * reason through the error string.
 */
#include "tests/windows/platform_arrangement.h"

#include <windows.h>

namespace veltrix::wine_test {
namespace {

constexpr wchar_t kPlatformDll[] = L"HrtfApo.dll";

// Built beside the test host in a subfolder each, so that neither lies where a search finds it.
std::wstring DoublePath(Arrangement arrangement) {
  // The planted, chosen-set and invalid-set cases use the recording double too; they differ in
  // where it lies or in the environment.
  const wchar_t* folder = arrangement == Arrangement::kNoFactory ? L"no-factory\\" : L"recording\\";
  return HostFolder() + L"platform-doubles\\" + folder + kPlatformDll;
}

bool RemoveIfPresent(const std::wstring& path, std::string* error) {
  if (DeleteFileW(path.c_str())) return true;
  const DWORD code = GetLastError();
  // A missing file or folder counts as success, since the aim is that no copy remains.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return true;
  *error = "cannot remove an earlier HrtfApo.dll, error " + std::to_string(code);
  return false;
}

bool CopyTo(const std::wstring& from, const std::wstring& to, std::string* error) {
  // FALSE lets the copy replace a file that is already there.
  if (CopyFileW(from.c_str(), to.c_str(), FALSE)) return true;
  *error = "cannot place HrtfApo.dll, error " + std::to_string(GetLastError());
  return false;
}

}  // namespace

bool ParseArrangement(const std::string& name, Arrangement* arrangement) {
  struct Named {
    const char* name;
    Arrangement arrangement;
  };
  static constexpr Named kNames[] = {
      {"recording-double", Arrangement::kRecordingDouble},
      {"no-factory", Arrangement::kNoFactory},
      {"no-platform-dll", Arrangement::kNoPlatformDll},
      {"planted", Arrangement::kPlanted},
      {"chosen-set", Arrangement::kChosenSet},
      {"invalid-set", Arrangement::kInvalidSet},
  };
  for (const Named& n : kNames) {
    if (name == n.name) {
      *arrangement = n.arrangement;
      return true;
    }
  }
  // *arrangement keeps its old value here.
  return false;
}

const char* SuiteOf(Arrangement arrangement) {
  switch (arrangement) {
    case Arrangement::kRecordingDouble:
      return "RecordingDouble";
    case Arrangement::kNoFactory:
      return "NoFactory";
    case Arrangement::kNoPlatformDll:
      return "NoPlatformDll";
    case Arrangement::kPlanted:
      return "Planted";
    case Arrangement::kChosenSet:
      return "ChosenSet";
    case Arrangement::kInvalidSet:
      return "InvalidSet";
  }
  return "";
}

bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and the one in Windows does not.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::wstring HostFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  // Keeps the last backslash: C:\t\host.exe gives C:\t\. Without a backslash, npos + 1 wraps to 0
  // and the result is empty.
  return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

std::wstring SystemFolder() {
  wchar_t path[MAX_PATH];
  const UINT length = GetSystemDirectoryW(path, MAX_PATH);
  return std::wstring(path, length) + L"\\";
}

bool Arrange(Arrangement arrangement, std::string* error) {
  const std::wstring inSystem = SystemFolder() + kPlatformDll;
  const std::wstring planted = HostFolder() + kPlatformDll;
  if (!RemoveIfPresent(inSystem, error) || !RemoveIfPresent(planted, error)) return false;
  switch (arrangement) {
    case Arrangement::kRecordingDouble:
      // Both copies are the same build, so a test can tell them apart only by the path of the
      // loaded module.
      return CopyTo(DoublePath(arrangement), inSystem, error) &&
             CopyTo(DoublePath(arrangement), planted, error);
    case Arrangement::kNoFactory:
    case Arrangement::kChosenSet:
    case Arrangement::kInvalidSet:
      return CopyTo(DoublePath(arrangement), inSystem, error);
    case Arrangement::kPlanted:
      return CopyTo(DoublePath(arrangement), planted, error);
    case Arrangement::kNoPlatformDll:
      // The removals above are all that this case needs.
      return true;
  }
  return false;
}

void Unarrange() {
  std::string ignored;
  RemoveIfPresent(SystemFolder() + kPlatformDll, &ignored);
  RemoveIfPresent(HostFolder() + kPlatformDll, &ignored);
}

}  // namespace veltrix::wine_test
