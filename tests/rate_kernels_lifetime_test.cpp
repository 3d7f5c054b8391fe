// The per-rate data of our processor: shared by the processors at a rate while any of them is
// alive, freed with the last one unless the rate was among the last prepared, and any number of
// rates over a library's life in bounded memory.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "binaural/hrtf_set.h"
#include "binaural/large_block.h"
#include "binaural/rate_kernels.h"
#include "tests/support/binaural_fixtures.h"

namespace veltrix::testing {
namespace {

using binaural::AcquireRateKernels;
using binaural::HeldRateKernels;
using binaural::ReleaseRateKernels;

// Rates whose data is kept when no processor uses it: the last ones prepared.
constexpr int kResidentRates = 2;
// One rate's data is at most about 7 MB (with the render work buffers, one set per thread the
// machine runs at once); what else the heap keeps (the allocator's bookkeeping, the delay tables
// made once per interpolator length) is well below 2 MB.
constexpr long long kRateBytesBound = 9'000'000;
constexpr long long kHeapSlackBytes = 2'000'000;
// What a prepared rate may hold, with its first processor: 8 MB. The resampled responses the
// spectra are built from (3 MB at 48 kHz, 6 MB at 96 kHz, 12 MB at 192 kHz) must be freed by then.
constexpr long long kPreparedRateBytesBound = 8LL << 20;

// Bytes the process's heap holds now, with the blocks it maps and the large blocks the rates'
// data maps itself; -1 where glibc cannot tell.
long long HeapBytesHeld() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long long>(info.uordblks + info.hblkhd + binaural::LargeBlockBytes());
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

// A rate's data is one for all its users, and stays while any of them holds it, however many
// other rates are prepared and dropped meanwhile.
TEST(RateKernelsLifetime, SharedByItsUsersAndKeptWhileHeld) {
  const binaural::RateKernels* first = AcquireRateKernels(48000);
  ASSERT_NE(first, nullptr);
  const binaural::RateKernels* second = AcquireRateKernels(48000);
  EXPECT_EQ(second, first);
  ReleaseRateKernels(second);
  for (std::uint32_t other : {32000u, 22050u, 16000u, 96000u}) {
    DirectProcessor processor(other);
    ASSERT_TRUE(processor.ok());
  }
  EXPECT_EQ(HeldRateKernels(), 1 + kResidentRates);
  EXPECT_EQ(AcquireRateKernels(48000), first) << "the held data, not a new one";
  ReleaseRateKernels(first);
  DirectProcessor user(48000);
  EXPECT_TRUE(Renders(user, 48000));
  ReleaseRateKernels(first);
}

// More distinct rates over a life than could ever be held at once: every one renders, and the
// heap keeps no more than the last prepared rates' data.
TEST(RateKernelsLifetime, AnyNumberOfRatesOverALifeInBoundedMemory) {
  constexpr int kRates = 80;
  long long start = -1;
  for (int i = 0; i < kRates; ++i) {
    const auto rate = static_cast<std::uint32_t>(8000 + 2011 * i);
    SCOPED_TRACE(rate);
    {
      DirectProcessor processor(rate);
      ASSERT_TRUE(processor.ok());
      EXPECT_TRUE(Renders(processor, rate));
    }
    EXPECT_LE(HeldRateKernels(), kResidentRates);
    if (i == 0) start = HeapBytesHeld();
  }
  if (start < 0) GTEST_SKIP() << "no heap figures from this C library";
  const long long grown = HeapBytesHeld() - start;
  std::printf("heap grown by %.1f MB over %d rates\n", static_cast<double>(grown) / 1e6, kRates);
  EXPECT_LE(grown, kResidentRates * kRateBytesBound + kHeapSlackBytes);
}

// A rate no longer used nor among the last prepared is freed.
TEST(RateKernelsLifetime, FreedWithItsLastUserOnceNotAmongTheLastPrepared) {
  for (std::uint32_t rate : {44000u, 46000u}) DirectProcessor resident(rate);
  ASSERT_EQ(HeldRateKernels(), kResidentRates);
  {
    DirectProcessor processor(48000);
    ASSERT_TRUE(processor.ok());
    EXPECT_EQ(HeldRateKernels(), kResidentRates) << "48 kHz took the oldest resident's place";
  }
  EXPECT_EQ(HeldRateKernels(), kResidentRates) << "48 kHz stays resident";
  const binaural::RateKernels* held = AcquireRateKernels(48000);
  // Two more rates push 48 kHz out of the resident ones; its last user then frees it.
  for (std::uint32_t other : {47000u, 45000u}) DirectProcessor push(other);
  EXPECT_EQ(HeldRateKernels(), kResidentRates + 1);
  ReleaseRateKernels(held);
  EXPECT_EQ(HeldRateKernels(), kResidentRates);
}

// What a rate's first processor holds, the rate's data included (in a fresh process, as ctest
// runs each case: nothing is resident yet, so building evicts nothing).
TEST(RateKernelsLifetime, Footprint) {
  if (HeldRateKernels() != 0 || HeapBytesHeld() < 0) GTEST_SKIP() << "needs a fresh process";
  // The measured set (its directions' triangulation included) is the library's, loaded once for
  // every rate: not part of a rate's footprint.
  ASSERT_NE(binaural::ActiveHrtfSet(), nullptr);
  // Each rate's processor stays, so that preparing the next rate evicts no earlier one.
  std::vector<std::unique_ptr<DirectProcessor>> processors;
  for (std::uint32_t rate : {48000u, 96000u, 192000u}) {
    const long long before = HeapBytesHeld();
    processors.push_back(std::make_unique<DirectProcessor>(rate));
    ASSERT_TRUE(processors.back()->ok());
    const long long held = HeapBytesHeld() - before;
    std::printf("%u Hz: %.1f MB held by the rate's first processor, the rate's data included\n",
                rate, static_cast<double>(held) / 1e6);
    EXPECT_LE(held, kPreparedRateBytesBound);
  }
}

// Processors come and go on several threads at one rate that another processor holds and at
// others that they alone hold, so that data is built, shared and freed over and over.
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
        static constexpr std::uint32_t kRatesUsed[] = {48000, 32000, 24000, 16000};
        DirectProcessor processor(kRatesUsed[(c + t) % 4]);
        if (!processor.ok()) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  EXPECT_LE(HeldRateKernels(), 1 + kResidentRates);
  EXPECT_TRUE(Renders(anchor, 48000));
}

}  // namespace
}  // namespace veltrix::testing
