// libFuzzer target: the HRTF table loader on any bytes, as a game's or a player's file may hold.
// Each input is loaded as it is, and once more with its checksum made to match, so that the
// checks behind the checksum are reached too. A table that loads must be usable: its rings
// cover every direction once, every blend stays inside the set with weights summing to 1, and
// the set resamples to another rate with finite responses and delays.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "abi/hrtf_table_format.h"
#include "binaural/hrir_resampler.h"
#include "binaural/hrir_set.h"
#include "binaural/hrtf_set.h"

namespace veltrix::binaural {
namespace {

constexpr float kWeightSumTolerance = 1e-4f;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void CheckUsable(const HrtfSet& set, std::uint32_t otherRateHz) {
  int covered = 0;
  for (int r = 0; r < set.ringCount; ++r) {
    if (set.rings[r].firstDirection != covered || set.rings[r].directionCount < 1) {
      Fail("rings do not cover the directions in order");
    }
    covered += set.rings[r].directionCount;
  }
  if (covered != set.directionCount) Fail("rings do not cover every direction");

  const float directions[][3] = {{0, 0, -1},          {1, 0, 0},      {0, -1, 0}, {0, 1, 0},
                                 {-0.3f, 0.2f, 0.9f}, {1e-30f, 0, 0}, {0, 0, 0}};
  for (const auto& d : directions) {
    const DirectionBlend blend = BlendForDirection(set, d[0], d[1], d[2]);
    if (blend.count < 1 || blend.count > kMaxBlendDirections) Fail("blend count");
    float sum = 0.0f;
    for (int i = 0; i < blend.count; ++i) {
      if (blend.direction[i] < 0 || blend.direction[i] >= set.directionCount) {
        Fail("blend outside the set");
      }
      if (!(blend.weight[i] > 0.0f && blend.weight[i] <= 1.0f)) Fail("blend weight");
      sum += blend.weight[i];
    }
    if (std::fabs(sum - 1.0f) > kWeightSumTolerance) Fail("blend weights do not sum to 1");
  }

  HrirRateSet* resampled = BuildHrirRateSet(set, otherRateHz);
  if (resampled == nullptr) Fail("a loaded set does not resample");
  const std::size_t responses = static_cast<std::size_t>(resampled->directionCount) * 2;
  for (std::size_t i = 0; i < responses * static_cast<std::size_t>(resampled->tapCount); ++i) {
    if (!std::isfinite(resampled->responses[i])) Fail("resampled response not finite");
  }
  for (std::size_t i = 0; i < responses; ++i) {
    if (!(resampled->onsetDelayFrames[i] >= 0.0f)) Fail("resampled delay negative");
  }
  FreeHrirRateSet(resampled);
}

void LoadAndCheck(const unsigned char* bytes, std::size_t size) {
  const char* why = nullptr;
  const HrtfSet* set = LoadHrtfSet(bytes, size, /*copy=*/true, &why);
  if ((set == nullptr) != (why != nullptr)) Fail("a refusal without a reason, or the reverse");
  if (set == nullptr) return;
  CheckUsable(*set, set->sampleRateHz == 48000 ? 22050 : 48000);
  FreeHrtfSet(set);
}

}  // namespace
}  // namespace veltrix::binaural

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace format = veltrix::hrtf_table;
  veltrix::binaural::LoadAndCheck(data, size);
  if (size >= sizeof(format::Header)) {
    std::vector<unsigned char> sealed(data, data + size);
    const std::uint64_t checksum = format::Checksum(sealed.data(), sealed.size());
    std::memcpy(sealed.data() + offsetof(format::Header, checksum), &checksum, sizeof checksum);
    veltrix::binaural::LoadAndCheck(sealed.data(), sealed.size());
  }
  return 0;
}
