// The plug-in's own cost on the audio path: ProcessCallback with a processor that renders
// nothing, for 256- and 1024-frame stereo buffers, next to memcpy of the same buffer measured in
// the same run. Prints ns per frame of both and their ratio (goal: at most 3).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/block_renderer.h"
#include "core/effect_instance.h"
#include "core/processor_factory.h"

namespace veltrix {
namespace {

// A processor that keeps the contract and does no work: Process leaves the output block as it
// is, so all that is measured is the plug-in around it.
struct IdleProcessor {
  IXAPO processing;
  IXAPOHrtfParameters parameters;
};

HResult VELTRIX_PLATFORM_CALL Query(IdleProcessor* self, const Guid* iid, void** out) {
  if (*iid == kIidXapoHrtfParameters) {
    *out = &self->parameters;
    return kOk;
  }
  *out = nullptr;
  return kNoInterface;
}

HResult VELTRIX_PLATFORM_CALL ProcessingQuery(IXAPO* self, const Guid* iid, void** out) {
  return Query(reinterpret_cast<IdleProcessor*>(self), iid, out);
}
HResult VELTRIX_PLATFORM_CALL ParametersQuery(IXAPOHrtfParameters*, const Guid*, void** out) {
  *out = nullptr;
  return kNoInterface;
}
std::uint32_t VELTRIX_PLATFORM_CALL ProcessingCount(IXAPO*) { return 1; }
std::uint32_t VELTRIX_PLATFORM_CALL ParametersCount(IXAPOHrtfParameters*) { return 1; }
HResult VELTRIX_PLATFORM_CALL Lock(IXAPO*, std::uint32_t, const XapoLockParameters*, std::uint32_t,
                                   const XapoLockParameters*) {
  return kOk;
}
void VELTRIX_PLATFORM_CALL Process(IXAPO*, std::uint32_t, const XapoBufferParameters*,
                                   std::uint32_t, XapoBufferParameters*, std::int32_t) {}
HResult VELTRIX_PLATFORM_CALL SetPosition(IXAPOHrtfParameters*, const HrtfPosition*) { return kOk; }
HResult VELTRIX_PLATFORM_CALL SetEnvironment(IXAPOHrtfParameters*, std::int32_t) { return kOk; }

const IXAPOVtbl kProcessingVtbl = {
    ProcessingQuery, ProcessingCount, ProcessingCount, nullptr, nullptr,
    nullptr,         nullptr,         nullptr,         Lock,    nullptr,
    Process,         nullptr,         nullptr,
};
const IXAPOHrtfParametersVtbl kParametersVtbl = {
    ParametersQuery, ParametersCount, ParametersCount, SetPosition,
    nullptr,         nullptr,         SetEnvironment,
};

IdleProcessor idle{{&kProcessingVtbl}, {&kParametersVtbl}};

// A voice as the host keeps it: source 2 m in front of an identity listener.
struct BenchVoice {
  HostEffectState state{};
  SpatialSourceInfo info{};
  BenchVoice() {
    state.sampleRate = 48000;
    state.spatialInfo = &info;
    for (int i = 0; i < 4; ++i) info.listenerMatrix[5 * i] = 1.0f;
    info.sourceMatrix[14] = 2.0f;
    info.outputFactor = 0.8f;
    info.attenuationAngleDegrees = 30.0f;
    CreateCallback(&state);
  }
  ~BenchVoice() { ReleaseCallback(&state); }
};

// Input and output of one stereo buffer, in one allocation half a page apart. Separate
// allocations of the same size tend to lie a multiple of 4 KiB apart, where some CPUs copy with
// `rep movsb` at a fraction of their speed; that would flatter every ratio against memcpy.
class Buffers {
 public:
  explicit Buffers(std::size_t frames) : samples_(2 * frames), arena_(2 * samples_ + 1024 + 16) {
    for (std::size_t i = 0; i < samples_; ++i) {
      input()[i] = static_cast<float>(i % 97) * 0.01f - 0.4f;
    }
  }
  float* input() { return Aligned(arena_.data()); }
  float* output() { return Aligned(arena_.data()) + samples_ + 512; }
  std::size_t bytes() const { return samples_ * sizeof(float); }

 private:
  static float* Aligned(float* p) {
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    return p + ((64 - address % 64) % 64) / sizeof(float);
  }
  std::size_t samples_;
  std::vector<float> arena_;
};

void BM_ProcessCallback(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  BenchVoice voice;
  Buffers buffers(frames);
  for (auto _ : state) {
    ProcessCallback(&voice.state, buffers.input(), buffers.output(), frames, 2, 2);
    benchmark::DoNotOptimize(buffers.output());
    benchmark::ClobberMemory();
  }
  state.counters["frames"] = frames;
}

void BM_Memcpy(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  Buffers buffers(frames);
  for (auto _ : state) {
    std::memcpy(buffers.output(), buffers.input(), buffers.bytes());
    benchmark::DoNotOptimize(buffers.output());
    benchmark::ClobberMemory();
  }
  state.counters["frames"] = static_cast<double>(frames);
}

// One frame shows the fixed cost of a call: position, gain, environment and the platform calls.
BENCHMARK(BM_ProcessCallback)->Arg(1)->Arg(256)->Arg(1024)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Memcpy)->Arg(256)->Arg(1024)->Unit(benchmark::kNanosecond);

// The console report, then a summary of ns per frame and the ratio. With repetitions, the
// summary takes the median.
class OverheadReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      const auto frames = static_cast<long>(run.counters.at("frames").value);
      const double ns =
          run.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      std::vector<double>& kept = nsPerFrame_[frames][run.run_name.function_name];
      if (median) kept.assign(1, ns / static_cast<double>(frames));
      if (!median) kept.push_back(ns / static_cast<double>(frames));
    }
  }

  void PrintSummary() const {
    std::printf("\nframes  ProcessCallback ns/frame  memcpy ns/frame  ratio (goal <= 3)\n");
    for (const auto& [frames, byName] : nsPerFrame_) {
      const auto callback = byName.find("BM_ProcessCallback");
      const auto copy = byName.find("BM_Memcpy");
      if (callback == byName.end() || copy == byName.end()) continue;
      const double callbackNs = Median(callback->second);
      const double copyNs = Median(copy->second);
      std::printf("%6ld  %24.3f  %15.3f  %17.2f\n", frames, callbackNs, copyNs,
                  callbackNs / copyNs);
    }
  }

 private:
  static double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }

  std::map<long, std::map<std::string, std::vector<double>>> nsPerFrame_;
};

}  // namespace

// The link seam: every processor of this binary is the idle one.
HResult CreateHrtfProcessor(const HrtfApoInit*, IXAPO** processor) noexcept {
  *processor = &idle.processing;
  return kOk;
}
HResult CreateFallbackHrtfProcessor(const HrtfApoInit*, IXAPO**) noexcept {
  return kNotImplemented;
}

}  // namespace veltrix

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  veltrix::OverheadReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
