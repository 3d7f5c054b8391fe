// The tests' main for the kernel sets: --cpu-level=NAME runs every test with the kernels of that
// instruction-set level forced; a level this CPU cannot run skips them all.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cpu/cpu_features.h"

namespace {

class SkipUnsupportedLevel : public ::testing::Environment {
 public:
  explicit SkipUnsupportedLevel(const char* name) : name_(name) {}
  void SetUp() override { GTEST_SKIP() << "this CPU cannot run the " << name_ << " kernels"; }

 private:
  std::string name_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  constexpr char kFlag[] = "--cpu-level=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kFlag, sizeof kFlag - 1) != 0) {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return 2;
    }
    const char* name = argv[i] + sizeof kFlag - 1;
    bool known = false;
    for (const veltrix::cpu::Level level : veltrix::cpu::kLevels) {
      if (std::strcmp(name, veltrix::cpu::Name(level)) != 0) continue;
      known = true;
      if (!veltrix::cpu::ForceForTesting(level)) {
        ::testing::AddGlobalTestEnvironment(new SkipUnsupportedLevel(name));
      }
    }
    if (!known) {
      std::fprintf(stderr, "unknown CPU level: %s\n", name);
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
