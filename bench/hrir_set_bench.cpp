// The cost of loading a set, of preparing it at a new rate (uncached: the build that the first
// acquisition at a rate runs), and of blending the directions around a source.
#include <benchmark/benchmark.h>

#include "binaural/embedded_hrir_table.h"
#include "binaural/hrir_resampler.h"
#include "binaural/hrir_set.h"
#include "binaural/hrtf_set.h"

namespace veltrix::binaural {
namespace {

void BM_BuildHrirRateSet(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    HrirRateSet* set = BuildHrirRateSet(*EmbeddedHrtfSet(), rate);
    benchmark::DoNotOptimize(set);
    FreeHrirRateSet(set);
  }
}
BENCHMARK(BM_BuildHrirRateSet)
    ->Arg(8000)
    ->Arg(22050)
    ->Arg(48000)
    ->Arg(96000)
    ->Arg(192000)
    ->Unit(benchmark::kMillisecond);

// Loading the embedded table as a file's would be: validation (checksum, values, coverage),
// rings and the triangulation of its 710 directions.
void BM_LoadEmbeddedTable(benchmark::State& state) {
  for (auto _ : state) {
    const HrtfSet* set =
        LoadHrtfSet(EmbeddedHrtfTableBytes(), EmbeddedHrtfTableSize(), /*copy=*/false);
    benchmark::DoNotOptimize(set);
    FreeHrtfSet(set);
  }
}
BENCHMARK(BM_LoadEmbeddedTable)->Unit(benchmark::kMillisecond);

void BM_BlendForDirection(benchmark::State& state) {
  float angle = 0.0f;
  for (auto _ : state) {
    angle += 0.01f;
    benchmark::DoNotOptimize(BlendForDirection(angle - 3.0f, 0.3f, 1.0f));
  }
}
BENCHMARK(BM_BlendForDirection);

}  // namespace
}  // namespace veltrix::binaural
