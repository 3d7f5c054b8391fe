// The library's stand-ins for newer glibc entry points, compiled into this test on their own:
// the unwinder's object search agrees with the loader's, the once runs its init exactly once
// (again after an exception), and the baseline math gives the current entry points' results.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

extern "C" {
int __wrap_pthread_once(pthread_once_t* once, void (*init)());
double __wrap_pow(double, double);
double __wrap_log2(double);
double __wrap_exp(double);
float __wrap_powf(float, float);
float __wrap_expf(float);
double __wrap_hypot(double, double);
}

namespace {

int LocalFunction() { return 7; }

#if defined(DLFO_STRUCT_HAS_EH_DBASE)
using FindObjectFn = int (*)(void*, dl_find_object*);

TEST(GlibcBaseline, ObjectSearchAgreesWithTheLoader) {
  // This executable defines the stand-in, so the loader's own is the next definition.
  auto loaders = reinterpret_cast<FindObjectFn>(dlsym(RTLD_NEXT, "_dl_find_object"));
  if (loaders == nullptr) GTEST_SKIP() << "this glibc has no _dl_find_object to compare with";
  void* inLibc = dlsym(RTLD_DEFAULT, "malloc");
  // One address lies in this executable, the others in the objects where dlsym found malloc and
  // the loader's own search, so the main program and shared objects are both looked up.
  void* addresses[] = {reinterpret_cast<void*>(&LocalFunction), inLibc,
                       reinterpret_cast<void*>(loaders)};
  for (void* address : addresses) {
    dl_find_object ours{};
    dl_find_object theirs{};
    ASSERT_EQ(_dl_find_object(address, &ours), 0) << address;
    ASSERT_EQ(loaders(address, &theirs), 0) << address;
    // Checked on its own because two null results would pass the comparison below.
    EXPECT_NE(ours.dlfo_eh_frame, nullptr);
    EXPECT_EQ(ours.dlfo_eh_frame, theirs.dlfo_eh_frame) << address;
    EXPECT_EQ(ours.dlfo_map_start, theirs.dlfo_map_start) << address;
    EXPECT_EQ(ours.dlfo_map_end, theirs.dlfo_map_end) << address;
  }
  dl_find_object none{};
  // Address 16 is in the first page, where no object is mapped, so the search must report failure.
  EXPECT_EQ(_dl_find_object(reinterpret_cast<void*>(std::uintptr_t{16}), &none), -1);
}
#endif

std::atomic<int> runs{0};
std::atomic<bool> finished{false};
void CountedInit() {
  runs.fetch_add(1);
  // Holds the init open so that other threads arrive while it runs. finished is set last, so a
  // caller let through early reads false.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  finished.store(true);
}

TEST(GlibcBaseline, OnceRunsItsInitOnceAndEveryCallerSeesItDone) {
  pthread_once_t once = PTHREAD_ONCE_INIT;
  std::atomic<int> sawUnfinished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      EXPECT_EQ(__wrap_pthread_once(&once, CountedInit), 0);
      if (!finished.load()) sawUnfinished.fetch_add(1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(sawUnfinished.load(), 0);
  EXPECT_EQ(__wrap_pthread_once(&once, CountedInit), 0);
  EXPECT_EQ(runs.load(), 1);
}

int attempts = 0;
void FailingFirstInit() {
  // Counted before the throw, so the failed run is included: call one throws, call two completes,
  // call three finds the once done, and attempts ends at 2.
  if (++attempts == 1) throw std::runtime_error("first attempt");
}

TEST(GlibcBaseline, OnceLeftByAnExceptionRunsAgain) {
  pthread_once_t once = PTHREAD_ONCE_INIT;
  EXPECT_THROW(__wrap_pthread_once(&once, FailingFirstInit), std::runtime_error);
  EXPECT_EQ(__wrap_pthread_once(&once, FailingFirstInit), 0);
  EXPECT_EQ(__wrap_pthread_once(&once, FailingFirstInit), 0);
  EXPECT_EQ(attempts, 2);
}

TEST(GlibcBaseline, BaselineMathGivesTheCurrentResults) {
  constexpr double kRelativeTolerance = 1e-15;  // both are correctly rounded to within an ulp
  const struct {
    double baseline;
    double current;
  } cases[] = {
      {__wrap_pow(2.0, 0.5), std::pow(2.0, 0.5)},
      {__wrap_pow(10.0, -96.0 / 20.0), std::pow(10.0, -96.0 / 20.0)},
      {__wrap_log2(48000.0), std::log2(48000.0)},
      {__wrap_exp(-3.25), std::exp(-3.25)},
      {__wrap_powf(3.0f, 1.5f), std::pow(3.0f, 1.5f)},
      {__wrap_expf(-0.5f), std::exp(-0.5f)},
      {__wrap_hypot(3.0, 4.0), 5.0},
  };
  for (const auto& c : cases) {
    // The tolerance is relative: for 5.0 it is 5e-15. A float's ulp is about 1e-7 of its value, so
    // the powf and expf rows pass only on an exact match.
    EXPECT_NEAR(c.baseline, c.current, kRelativeTolerance * std::fabs(c.current));
  }
  // A negative base with a fractional exponent has no real result. NaN fails any EXPECT_NEAR, so
  // it cannot be a row of the table.
  EXPECT_TRUE(std::isnan(__wrap_pow(-1.0, 0.5)));
}

}  // namespace
