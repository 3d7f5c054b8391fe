// The per-rate data of our processor: shared by the processors at a rate while any of them is
// alive, freed with the last one, and any number of rates over a library's life.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "binaural/rate_kernels.h"
#include "tests/support/binaural_fixtures.h"

namespace veltrix::testing {
namespace {

using binaural::HeldRateKernels;

// What the heap keeps besides the rate's data from one cycle to the next: the allocator's own
// bookkeeping and the test framework's, well below one rate's data (megabytes).
constexpr long long kHeapSlackBytes = 64 * 1024;

// Bytes the process's heap holds now, mapped blocks included; -1 where glibc cannot tell.
long long HeapBytesHeld() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long long>(info.uordblks + info.hblkhd);
#else
  return -1;
#endif
}

// A block of a tone through a processor: its rendering is not silent.
bool Renders(DirectProcessor& processor, std::uint32_t rate) {
  processor.SetPosition(1.0f, 0.0f, -1.0f);
  const std::vector<float> out = processor.Render(Sine(2048, 500.0, rate, 0.5));
  double energy = 0.0;
  for (float s : out) energy += double{s} * s;
  return energy > 0.0;
}

TEST(RateKernelsLifetime, SharedByTheProcessorsAtARateAndFreedWithTheLast) {
  for (std::uint32_t rate : {48000u, 192000u}) {
    SCOPED_TRACE(rate);
    // A first cycle leaves what is made once per interpolator length (the delay tables).
    { DirectProcessor warm(rate); }
    ASSERT_EQ(HeldRateKernels(), 0);
    const long long before = HeapBytesHeld();
    auto first = std::make_unique<DirectProcessor>(rate);
    ASSERT_TRUE(first->ok());
    EXPECT_EQ(HeldRateKernels(), 1);
    const long long held = HeapBytesHeld();
    auto second = std::make_unique<DirectProcessor>(rate);
    ASSERT_TRUE(second->ok());
    EXPECT_EQ(HeldRateKernels(), 1) << "one rate's data for both";
    first.reset();
    EXPECT_EQ(HeldRateKernels(), 1) << "still used by the second";
    EXPECT_TRUE(Renders(*second, rate));
    second.reset();
    EXPECT_EQ(HeldRateKernels(), 0);
    if (before < 0) continue;
    std::printf("%u Hz: %.1f MB held by the rate's first processor, data included\n", rate,
                static_cast<double>(held - before) / 1e6);
    EXPECT_LE(HeapBytesHeld() - before, kHeapSlackBytes) << "the rate's data is freed";
  }
}

// More distinct rates over a life than could ever be held at once: every one renders.
TEST(RateKernelsLifetime, AnyNumberOfRatesOverALibrarysLife) {
  constexpr int kRates = 80;
  for (int i = 0; i < kRates; ++i) {
    const auto rate = static_cast<std::uint32_t>(8000 + 2011 * i);
    SCOPED_TRACE(rate);
    DirectProcessor processor(rate);
    ASSERT_TRUE(processor.ok());
    EXPECT_TRUE(Renders(processor, rate));
  }
  EXPECT_EQ(HeldRateKernels(), 0);
}

// Processors come and go on several threads at one rate that another processor holds and at
// one that they alone hold, so that its data is built, shared and freed over and over.
TEST(RateKernelsLifetime, ConcurrentProcessorsShareAndFreeSafely) {
  DirectProcessor anchor(48000);
  ASSERT_TRUE(anchor.ok());
  constexpr int kThreads = 4;
  constexpr int kCycles = 12;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int c = 0; c < kCycles; ++c) {
        DirectProcessor processor((c + t) % 2 ? 48000u : 32000u);
        if (!processor.ok()) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  EXPECT_EQ(HeldRateKernels(), 1);
  EXPECT_TRUE(Renders(anchor, 48000));
}

}  // namespace
}  // namespace veltrix::testing
