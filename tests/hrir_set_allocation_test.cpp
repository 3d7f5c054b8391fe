// Preparing the measured set at a new rate when memory runs out. A binary of its own: the heap
// probe cannot share a process with the sanitizers' runtimes.
#include <gtest/gtest.h>

#include <cstdint>

#include "binaural/hrir_set.h"
#include "tests/support/heap_probe.h"

namespace veltrix::binaural {
namespace {

TEST(HrirRateSet, OutOfMemoryGivesNullAndALaterCallSucceeds) {
  constexpr std::uint32_t kRate = 11025;  // acquired by no other test
  {
    testing::HeapProbe probe(/*failAfter=*/0);
    EXPECT_EQ(AcquireHrirRateSet(kRate), nullptr);
  }
  {
    testing::HeapProbe probe(/*failAfter=*/1);  // the set's block, then not the weights
    EXPECT_EQ(AcquireHrirRateSet(kRate), nullptr);
  }
  const HrirRateSet* set = AcquireHrirRateSet(kRate);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->sampleRateHz, kRate);
  {
    testing::HeapProbe probe;
    EXPECT_EQ(AcquireHrirRateSet(kRate), set);
    EXPECT_EQ(probe.Stop().allocations, 0);  // found, not built
  }
}

}  // namespace
}  // namespace veltrix::binaural
