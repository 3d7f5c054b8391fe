// The test host .exe: `veltrix_wine_host <arrangement> [gtest flags]`. It arranges HrtfApo.dll
// as the arrangement says, loads the plug-in from its own folder as the engine would, and runs
// the test suite of that arrangement. Exits 77 (skipped) outside wine, where it must not write
// to system32.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/windows/platform_arrangement.h"
#include "tests/windows/plugin_under_test.h"

namespace {

constexpr int kSkipped = 77;

}  // namespace

int main(int argc, char** argv) {
  using namespace veltrix::wine_test;
  testing::InitGoogleTest(&argc, argv);
  Arrangement arrangement{};
  if (argc < 2 || !ParseArrangement(argv[1], &arrangement)) {
    std::fprintf(stderr,
                 "usage: veltrix_wine_host recording-double|no-factory|no-platform-dll|planted|"
                 "chosen-set|invalid-set\n");
    return 2;
  }
  if (!RunningUnderWine()) {
    std::fprintf(stderr, "not under wine: these cases rewrite system32, so they do not run\n");
    return kSkipped;
  }
  std::string error;
  if (!Arrange(arrangement, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const veltrix::AudioEffectDefinition* definition =
      LoadPlugin(HostFolder() + L"veltrix_spatializer.dll", &error);
  if (definition == nullptr) {
    std::fprintf(stderr, "%s\n", error.c_str());
    Unarrange();
    return 1;
  }
  SetPlugin(definition);
  testing::GTEST_FLAG(filter) = std::string(SuiteOf(arrangement)) + ".*";
  const int result = RUN_ALL_TESTS();
  Unarrange();
  return result;
}
