// Where a test process finds HrtfApo.dll: each wine test case runs in its own process and first
// arranges the platform DLL it needs, in the wine prefix that the whole run shares.
#pragma once

#include <string>

namespace veltrix::wine_test {

enum class Arrangement {
  kRecordingDouble,  // the recording double in system32, and a copy beside the .exe that loses
  kNoFactory,        // a HrtfApo.dll without ordinal 1 in system32
  kNoPlatformDll,    // no HrtfApo.dll anywhere
  kPlanted,          // none in system32, the recording double beside the test host .exe
  // The recording double in system32, and VELTRIX_HRTF (set by the test's environment) naming
  // a valid table (kChosenSet) or a file that is no table (kInvalidSet).
  kChosenSet,
  kInvalidSet,
};

// The arrangement named on the command line ("recording-double", "no-factory",
// "no-platform-dll", "planted", "chosen-set", "invalid-set"); false for any other name.
bool ParseArrangement(const std::string& name, Arrangement* arrangement);

// The test suite that checks an arrangement.
const char* SuiteOf(Arrangement arrangement);

// True when running under wine: the arrangement writes to system32, which only a disposable
// wine prefix may have done to it.
bool RunningUnderWine();

// Removes every HrtfApo.dll of earlier cases (system32 and the test host's folder), then
// places the arrangement's. Returns false with a reason in *error.
bool Arrange(Arrangement arrangement, std::string* error);

// Removes what Arrange placed, as far as it can: a copy that the process still has loaded (the
// plug-in keeps the platform DLL) stays until the next case's Arrange or the next run's fresh
// prefix. The planted copy in the build folder is free again by then and goes.
void Unarrange();

// Folder of the test host .exe, with a trailing backslash.
std::wstring HostFolder();

// system32, with a trailing backslash.
std::wstring SystemFolder();

}  // namespace veltrix::wine_test
