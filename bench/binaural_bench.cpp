// 64 sources orbiting the listener at 48 kHz, a new position every 1024-frame block: our
// portable processor against OpenAL Soft's HRTF renderer (loopback device, HRTF forced on and
// confirmed), in the same run; plus the cost of preparing a new rate and of building a
// processor at a prepared one.
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/eigen_fft.h"
#include "binaural/dsp_kernels.h"
#include "binaural/portable_factory.h"
#include "binaural/split_fft.h"

namespace {

using namespace veltrix;

constexpr std::uint32_t kRate = 48000;
constexpr int kBlock = 1024;
constexpr int kSources = 64;
constexpr double kPi = 3.14159265358979323846;

std::vector<float> Noise(std::size_t frames, std::uint32_t seed) {
  std::vector<float> x(frames);
  for (auto& v : x) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>((seed >> 8) * (1.0 / 16777216.0) - 0.5) * 0.25f;
  }
  return x;
}

// Where source s stands at block b: 1 m away, each on its own orbit at about 1 turn/s.
void OrbitPosition(int s, long b, float* x, float* y, float* z) {
  const double angle =
      2 * kPi * (static_cast<double>(b) * kBlock / kRate) * (0.8 + 0.01 * s) + s * 0.37;
  const double elevation = 0.3 * std::sin(0.1 * s + 0.05 * static_cast<double>(b));
  *x = static_cast<float>(std::sin(angle) * std::cos(elevation));
  *y = static_cast<float>(std::sin(elevation));
  *z = static_cast<float>(-std::cos(angle) * std::cos(elevation));
}

struct Portable {
  IXAPO* xapo = nullptr;
  IXAPOHrtfParameters* hrtf = nullptr;
};

bool MakePortable(std::uint32_t rate, Portable* p) {
  HrtfDistanceDecay decay{0, 12.0f, -96.0f, 1.0f, 1000.0f};
  HrtfDirectivity directivity{0, 1.0f};
  HrtfApoInit init{&decay, &directivity};
  if (Failed(binaural::CreatePortableHrtfProcessor(&init, &p->xapo))) return false;
  void* parameters = nullptr;
  p->xapo->vtbl->QueryInterface(p->xapo, &kIidXapoHrtfParameters, &parameters);
  p->hrtf = static_cast<IXAPOHrtfParameters*>(parameters);
  WAVEFORMATEX in{1, 1, rate, rate * 2, 2, 16, 0}, out{1, 2, rate, rate * 4, 4, 16, 0};
  XapoLockParameters inLock{&in, kBlock}, outLock{&out, kBlock};
  return !Failed(p->xapo->vtbl->LockForProcess(p->xapo, 1, &inLock, 1, &outLock));
}

void DropPortable(Portable* p) {
  if (p->hrtf != nullptr) p->hrtf->vtbl->Release(p->hrtf);
  if (p->xapo != nullptr) p->xapo->vtbl->Release(p->xapo);
  *p = Portable{};
}

void BM_Portable64Orbiting(benchmark::State& state) {
  const auto environment = static_cast<std::int32_t>(state.range(0));
  std::vector<Portable> sources(kSources);
  for (auto& s : sources) {
    if (!MakePortable(kRate, &s)) {
      state.SkipWithError("the portable processor did not lock");
      return;
    }
    s.hrtf->vtbl->SetEnvironment(s.hrtf, environment);
  }
  const std::vector<float> input = Noise(kBlock * 8, 5);
  std::vector<float> output(2 * kBlock);
  long block = 0;
  for (auto _ : state) {
    for (int s = 0; s < kSources; ++s) {
      HrtfPosition position{};
      OrbitPosition(s, block, &position.x, &position.y, &position.z);
      sources[s].hrtf->vtbl->SetSourcePosition(sources[s].hrtf, &position);
      XapoBufferParameters in{const_cast<float*>(input.data()) + (block % 8) * kBlock, kBufferValid,
                              kBlock};
      XapoBufferParameters out{output.data(), kBufferSilent, 0};
      sources[s].xapo->vtbl->Process(sources[s].xapo, 1, &in, 1, &out, 1);
    }
    benchmark::DoNotOptimize(output.data());
    ++block;
  }
  for (auto& s : sources) DropPortable(&s);
  const double frames = static_cast<double>(state.iterations()) * kSources * kBlock;
  state.counters["ns_per_source_frame"] =
      benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["avx2"] = binaural::UsingAvx2Kernels() ? 1 : 0;
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
}

struct OpenAl {
  ALCdevice* device = nullptr;
  ALCcontext* context = nullptr;
  LPALCRENDERSAMPLESSOFT render = nullptr;
  bool hrtf = false;
};

bool OpenOpenAl(OpenAl* al) {
  auto open = reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(
      alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
  al->render =
      reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
  if (open == nullptr || al->render == nullptr) return false;
  al->device = open(nullptr);
  if (al->device == nullptr) return false;
  const ALCint attributes[] = {ALC_FORMAT_CHANNELS_SOFT,
                               ALC_STEREO_SOFT,
                               ALC_FORMAT_TYPE_SOFT,
                               ALC_FLOAT_SOFT,
                               ALC_FREQUENCY,
                               static_cast<ALCint>(kRate),
                               ALC_HRTF_SOFT,
                               ALC_TRUE,
                               ALC_MONO_SOURCES,
                               kSources,
                               0};
  al->context = alcCreateContext(al->device, attributes);
  if (al->context == nullptr) return false;
  alcMakeContextCurrent(al->context);
  ALCint status = 0;
  alcGetIntegerv(al->device, ALC_HRTF_STATUS_SOFT, 1, &status);
  al->hrtf = status == ALC_HRTF_ENABLED_SOFT || status == ALC_HRTF_REQUIRED_SOFT;
  return true;
}

void CloseOpenAl(OpenAl* al) {
  alcMakeContextCurrent(nullptr);
  if (al->context != nullptr) alcDestroyContext(al->context);
  if (al->device != nullptr) alcCloseDevice(al->device);
}

// Time per rendered block with `count` playing sources.
void RunOpenAl(benchmark::State& state, int count) {
  OpenAl al;
  if (!OpenOpenAl(&al) || !al.hrtf) {
    CloseOpenAl(&al);
    state.SkipWithError("OpenAL Soft loopback with HRTF unavailable");
    return;
  }
  std::vector<short> pcm(kRate);
  const std::vector<float> noise = Noise(kRate, 9);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<short>(noise[i] * 32767);
  ALuint buffer = 0;
  alGenBuffers(1, &buffer);
  alBufferData(buffer, AL_FORMAT_MONO16, pcm.data(), static_cast<ALsizei>(pcm.size() * 2),
               static_cast<ALsizei>(kRate));
  std::vector<ALuint> sources(static_cast<std::size_t>(count));
  if (count > 0) alGenSources(count, sources.data());
  for (ALuint s : sources) {
    alSourcei(s, AL_BUFFER, static_cast<ALint>(buffer));
    alSourcei(s, AL_LOOPING, AL_TRUE);
    alSourcei(s, AL_SOURCE_RELATIVE, AL_TRUE);
    alSourcePlay(s);
  }
  std::vector<float> output(2 * kBlock);
  long block = 0;
  for (auto _ : state) {
    for (int s = 0; s < count; ++s) {
      float x, y, z;
      OrbitPosition(s, block, &x, &y, &z);
      alSource3f(sources[static_cast<std::size_t>(s)], AL_POSITION, x, y, z);
    }
    al.render(al.device, output.data(), kBlock);
    benchmark::DoNotOptimize(output.data());
    ++block;
  }
  if (count > 0) alDeleteSources(count, sources.data());
  alDeleteBuffers(1, &buffer);
  CloseOpenAl(&al);
  state.counters["hrtf_status_enabled"] = 1;
}

void BM_OpenAlSoftIdle(benchmark::State& state) { RunOpenAl(state, 0); }

void BM_OpenAlSoft64Orbiting(benchmark::State& state) {
  RunOpenAl(state, kSources);
  const double frames = static_cast<double>(state.iterations()) * kSources * kBlock;
  state.counters["ns_per_source_frame"] =
      benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A processor built and locked at a rate already prepared, then released: what a gain change
// costs on the audio thread.
void BM_BuildAtPreparedRate(benchmark::State& state) {
  Portable warm;
  MakePortable(kRate, &warm);
  DropPortable(&warm);
  for (auto _ : state) {
    Portable p;
    benchmark::DoNotOptimize(MakePortable(kRate, &p));
    DropPortable(&p);
  }
}

// The first lock at rates not yet prepared: the measured set resampled and transformed.
void BM_FirstLockAtNewRate(benchmark::State& state) {
  static std::uint32_t nextRate = 50000;
  for (auto _ : state) {
    Portable p;
    benchmark::DoNotOptimize(MakePortable(nextRate++, &p));
    DropPortable(&p);
  }
}

// The convolution's transforms: one forward and one inverse real FFT of 2048 points, by
// Eigen's FFT (kissfft inside) and by our split-spectrum transform.
void BM_FftEigen2048(benchmark::State& state) {
  bench::RealFft fft(2048);
  std::vector<float> x = Noise(2048, 3);
  std::vector<std::complex<float>> spectrum(1025);
  for (auto _ : state) {
    fft.Forward(x.data(), spectrum.data());
    fft.Inverse(spectrum.data(), x.data());
    for (auto& v : x) v *= 1.0f / 2048;
    benchmark::DoNotOptimize(x.data());
  }
}

void BM_FftSplit2048(benchmark::State& state) {
  const binaural::SplitFft fft(2048);
  std::vector<float> x = Noise(2048, 3), re(1025), im(1025), work(fft.workFloats());
  for (auto _ : state) {
    fft.Forward(x.data(), re.data(), im.data(), work.data());
    fft.Inverse(re.data(), im.data(), x.data(), work.data());
    for (auto& v : x) v *= 1.0f / 2048;
    benchmark::DoNotOptimize(x.data());
  }
}

}  // namespace

BENCHMARK(BM_FftEigen2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FftSplit2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Portable64Orbiting)
    ->Arg(3)
    ->Arg(1)
    ->ArgName("environment")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_OpenAlSoftIdle)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_OpenAlSoft64Orbiting)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_BuildAtPreparedRate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstLockAtNewRate)->Unit(benchmark::kMillisecond)->Iterations(5);

// Reports each processor's ns per source-frame and the ratio, OpenAL Soft's marginal cost
// being its time with 64 sources less its time with none.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions, the medians stand for each benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const double perBlockNs =
          run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMillisecond ? 1e6 : 1e3);
      if (run.benchmark_name().rfind("BM_Portable64Orbiting/environment:3", 0) == 0)
        ours_[0] = perBlockNs;
      if (run.benchmark_name().rfind("BM_Portable64Orbiting/environment:1", 0) == 0)
        ours_[1] = perBlockNs;
      if (run.benchmark_name().rfind("BM_OpenAlSoftIdle", 0) == 0) idle_ = perBlockNs;
      if (run.benchmark_name().rfind("BM_OpenAlSoft64Orbiting", 0) == 0) busy_ = perBlockNs;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double frames = static_cast<double>(kSources) * kBlock;
    const double openAl = (busy_ - idle_) / frames;
    std::printf("\nns per source-frame, 64 orbiting sources, 48 kHz, 1024-frame blocks:\n");
    std::printf("  OpenAL Soft HRTF (marginal, idle device subtracted): %.2f\n", openAl);
    std::printf("  portable, Outdoors (HRTF only):                      %.2f  ratio %.2fx\n",
                ours_[0] / frames, ours_[0] / frames / openAl);
    std::printf("  portable, Medium (HRTF and room):                    %.2f  ratio %.2fx\n",
                ours_[1] / frames, ours_[1] / frames / openAl);
  }

 private:
  double ours_[2] = {0, 0};
  double idle_ = 0, busy_ = 0;
};

int main(int argc, char** argv) {
  // No home-directory configuration: OpenAL Soft reads only the build tree's file.
  setenv("HOME", VELTRIX_BENCH_HOME, 1);
  setenv("XDG_CONFIG_HOME", VELTRIX_BENCH_HOME, 1);
  setenv("XDG_CONFIG_DIRS", VELTRIX_BENCH_HOME, 1);
  setenv("ALSOFT_CONF", VELTRIX_ALSOFT_CONF, 1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
