// 64 sources orbiting the listener at 48 kHz, a new position every 1024-frame block: our
// portable processor against OpenAL Soft's HRTF renderer (loopback device, HRTF forced on and
// confirmed), in the same run; plus the cost of preparing a new rate and of building a
// processor at a prepared one. Before those, the table of the targets: each row measured in
// interleaved alternations on one core, with the median ratio and its range.
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/eigen_fft.h"
#include "binaural/dsp_kernels.h"
#include "binaural/fractional_delay.h"
#include "binaural/large_block.h"
#include "binaural/portable_factory.h"
#include "binaural/rate_kernels.h"
#include "binaural/room_reverb.h"
#include "binaural/split_fft.h"
#include "cpu/cpu_features.h"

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

// OpenAL Soft rendering `count` looping noise sources, each moved every block.
class OpenAlScene {
 public:
  bool Open(int count) {
    if (!OpenOpenAl(&al_) || !al_.hrtf) return false;
    std::vector<short> pcm(kRate);
    const std::vector<float> noise = Noise(kRate, 9);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<short>(noise[i] * 32767);
    alGenBuffers(1, &buffer_);
    alBufferData(buffer_, AL_FORMAT_MONO16, pcm.data(), static_cast<ALsizei>(pcm.size() * 2),
                 static_cast<ALsizei>(kRate));
    sources_.resize(static_cast<std::size_t>(count));
    if (count > 0) alGenSources(count, sources_.data());
    for (ALuint s : sources_) {
      alSourcei(s, AL_BUFFER, static_cast<ALint>(buffer_));
      alSourcei(s, AL_LOOPING, AL_TRUE);
      alSourcei(s, AL_SOURCE_RELATIVE, AL_TRUE);
      alSourcePlay(s);
    }
    return true;
  }
  void Render(long block, float* output) {
    alcMakeContextCurrent(al_.context);
    for (std::size_t s = 0; s < sources_.size(); ++s) {
      float x, y, z;
      OrbitPosition(static_cast<int>(s), block, &x, &y, &z);
      alSource3f(sources_[s], AL_POSITION, x, y, z);
    }
    al_.render(al_.device, output, kBlock);
  }
  ~OpenAlScene() {
    if (al_.context != nullptr) {
      alcMakeContextCurrent(al_.context);
      if (!sources_.empty())
        alDeleteSources(static_cast<ALsizei>(sources_.size()), sources_.data());
      if (buffer_ != 0) alDeleteBuffers(1, &buffer_);
    }
    CloseOpenAl(&al_);
  }

 private:
  OpenAl al_;
  ALuint buffer_ = 0;
  std::vector<ALuint> sources_;
};

void RunOpenAl(benchmark::State& state, int count) {
  OpenAlScene scene;
  if (!scene.Open(count)) {
    state.SkipWithError("OpenAL Soft loopback with HRTF unavailable");
    return;
  }
  std::vector<float> output(2 * kBlock);
  long block = 0;
  for (auto _ : state) {
    scene.Render(block++, output.data());
    benchmark::DoNotOptimize(output.data());
  }
  state.counters["hrtf_status_enabled"] = 1;
}

// Both renderers block by block in turn, so that a busy machine slows both alike: the ratio of
// our processor's cost to OpenAL Soft's marginal cost (its device with 64 sources less an idle
// device), per source-frame, each block timed on its own.
void BM_SideBySide(benchmark::State& state) {
  const auto environment = static_cast<std::int32_t>(state.range(0));
  std::vector<Portable> ours(kSources);
  for (auto& p : ours) {
    if (!MakePortable(kRate, &p)) {
      state.SkipWithError("the portable processor did not lock");
      return;
    }
    p.hrtf->vtbl->SetEnvironment(p.hrtf, environment);
  }
  OpenAlScene busy, idle;
  if (!busy.Open(kSources) || !idle.Open(0)) {
    state.SkipWithError("OpenAL Soft loopback with HRTF unavailable");
    return;
  }
  const std::vector<float> input = Noise(kBlock * 8, 5);
  std::vector<float> output(2 * kBlock);
  double oursNs = 0, busyNs = 0, idleNs = 0;
  long block = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int s = 0; s < kSources; ++s) {
      HrtfPosition position{};
      OrbitPosition(s, block, &position.x, &position.y, &position.z);
      ours[s].hrtf->vtbl->SetSourcePosition(ours[s].hrtf, &position);
      XapoBufferParameters in{const_cast<float*>(input.data()) + (block % 8) * kBlock, kBufferValid,
                              kBlock};
      XapoBufferParameters out{output.data(), kBufferSilent, 0};
      ours[s].xapo->vtbl->Process(ours[s].xapo, 1, &in, 1, &out, 1);
    }
    const auto t1 = Clock::now();
    busy.Render(block, output.data());
    const auto t2 = Clock::now();
    idle.Render(block, output.data());
    const auto t3 = Clock::now();
    benchmark::DoNotOptimize(output.data());
    oursNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    busyNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    idleNs += std::chrono::duration<double, std::nano>(t3 - t2).count();
    ++block;
  }
  for (auto& p : ours) DropPortable(&p);
  const double frames = static_cast<double>(block) * kSources * kBlock;
  state.counters["ours_ns"] = oursNs / frames;
  state.counters["openal_ns"] = (busyNs - idleNs) / frames;
  state.counters["ratio"] = oursNs / (busyNs - idleNs);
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

// The first lock at rates not yet prepared, just below the given one: the measured set resampled
// and transformed.
void BM_FirstLockAtNewRate(benchmark::State& state) {
  static std::uint32_t taken[3] = {};  // rates used so far below each base
  const auto base = static_cast<std::uint32_t>(state.range(0));
  std::uint32_t& used = taken[base >= 192000 ? 2 : base >= 96000 ? 1 : 0];
  for (auto _ : state) {
    Portable p;
    if (!MakePortable(base - used++, &p))
      state.SkipWithError("the portable processor did not lock");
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

// The argument is the instruction-set level (cpu::Level) forced for the run.
void BM_FftSplit2048(benchmark::State& state) {
  if (!cpu::ForceForTesting(static_cast<cpu::Level>(state.range(0)))) {
    state.SkipWithError("this CPU cannot run the level");
    return;
  }
  const binaural::SplitFft fft(2048);
  std::vector<float> x = Noise(2048, 3), re(1025), im(1025), work(fft.workFloats());
  for (auto _ : state) {
    fft.Forward(x.data(), re.data(), im.data(), work.data());
    fft.Inverse(re.data(), im.data(), x.data(), work.data());
    for (auto& v : x) v *= 1.0f / 2048;
    benchmark::DoNotOptimize(x.data());
  }
  cpu::ClearForcedForTesting();
}

// Both ears of a 1024-frame block through their moving delay lines (4 and -3 frames over the
// block, as an orbit at about a turn per second moves them), hot; per block.
void BM_DelayReadMoving(benchmark::State& state) {
  if (!cpu::ForceForTesting(static_cast<cpu::Level>(state.range(0)))) {
    state.SkipWithError("this CPU cannot run the level");
    return;
  }
  const binaural::FractionalDelayTable table = binaural::BuildFractionalDelayTable(8, 2048);
  constexpr int kHistory = 64;
  const std::vector<float> left = Noise(kHistory + kBlock + 16, 4),
                           right = Noise(kHistory + kBlock + 16, 5);
  const float* lines[2] = {left.data(), right.data()};
  std::vector<float> stereo(2 * kBlock);
  const float startDelay[2] = {20.3f, 31.7f}, endDelay[2] = {24.3f, 28.7f};
  const binaural::DspKernels& k = binaural::Kernels();
  for (auto _ : state) {
    k.readDelayed(lines, kHistory, startDelay, endDelay, 0.9f, 1.0f, table.rows(),
                  table.polynomial.data(), table.phases, table.halfTaps, stereo.data(), kBlock);
    benchmark::DoNotOptimize(stereo.data());
  }
  cpu::ClearForcedForTesting();
}

// One ear's cross-fade spectrum of a full block at 2048 points (1025 bins), hot.
void BM_CrossfadeSpectrum(benchmark::State& state) {
  if (!cpu::ForceForTesting(static_cast<cpu::Level>(state.range(0)))) {
    state.SkipWithError("this CPU cannot run the level");
    return;
  }
  constexpr int kBins = 1025, kStride = 1040;
  const std::vector<float> x = Noise(2 * kStride, 6), oldFilter = Noise(2 * kStride, 7),
                           newFilter = Noise(2 * kStride, 8);
  std::vector<float> product(2 * kStride), scratch(2 * (kBins + 2));
  const binaural::DspKernels& k = binaural::Kernels();
  for (auto _ : state) {
    k.multiplyCrossfade(product.data(), x.data(), oldFilter.data(), newFilter.data(),
                        scratch.data(), kBins, kBins, kStride, kStride, 1);
    benchmark::DoNotOptimize(product.data());
  }
  cpu::ClearForcedForTesting();
}

}  // namespace

BENCHMARK(BM_FftEigen2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FftSplit2048)
    ->Arg(static_cast<int>(cpu::Level::kBaseline))
    ->Arg(static_cast<int>(cpu::Level::kAvx2))
    ->Arg(static_cast<int>(cpu::Level::kAvx512))
    ->ArgName("level")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DelayReadMoving)
    ->Arg(static_cast<int>(cpu::Level::kBaseline))
    ->Arg(static_cast<int>(cpu::Level::kAvx2))
    ->Arg(static_cast<int>(cpu::Level::kAvx512))
    ->ArgName("level")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CrossfadeSpectrum)
    ->Arg(static_cast<int>(cpu::Level::kBaseline))
    ->Arg(static_cast<int>(cpu::Level::kAvx2))
    ->Arg(static_cast<int>(cpu::Level::kAvx512))
    ->ArgName("level")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Portable64Orbiting)
    ->Arg(3)
    ->Arg(1)
    ->ArgName("environment")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_OpenAlSoftIdle)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_OpenAlSoft64Orbiting)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_SideBySide)
    ->Arg(3)
    ->Arg(1)
    ->ArgName("environment")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(BM_BuildAtPreparedRate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstLockAtNewRate)
    ->Arg(50000)
    ->Arg(96000)
    ->Arg(192000)
    ->ArgName("below_hz")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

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
      for (int e = 0; e < 2; ++e) {
        const char* name = e == 0 ? "BM_SideBySide/environment:3" : "BM_SideBySide/environment:1";
        if (run.benchmark_name().rfind(name, 0) == 0 && run.counters.count("ratio") != 0) {
          sideBySide_[e][0] = run.counters.at("ours_ns");
          sideBySide_[e][1] = run.counters.at("openal_ns");
          sideBySide_[e][2] = run.counters.at("ratio");
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Only what this run measured (a filter may leave some out).
    const double frames = static_cast<double>(kSources) * kBlock;
    const double openAl = (busy_ - idle_) / frames;
    const char* names[2] = {"Outdoors (HRTF only)", "Medium (HRTF and room)"};
    std::printf("\nns per source-frame, 64 orbiting sources, 48 kHz, 1024-frame blocks.\n");
    if (busy_ > 0 && idle_ > 0) {
      std::printf("each alone: OpenAL Soft HRTF (marginal, idle device subtracted) %.2f\n", openAl);
      for (int e = 0; e < 2; ++e) {
        if (ours_[e] > 0) {
          std::printf("  portable, %-24s %.2f  ratio %.2fx\n", names[e], ours_[e] / frames,
                      ours_[e] / frames / openAl);
        }
      }
    }
    for (int e = 0; e < 2; ++e) {
      if (sideBySide_[e][2] > 0) {
        std::printf("block by block in turn, %-24s portable %.2f, OpenAL Soft %.2f, ratio %.2fx\n",
                    names[e], sideBySide_[e][0], sideBySide_[e][1], sideBySide_[e][2]);
      }
    }
  }

 private:
  double ours_[2] = {0, 0};
  double idle_ = 0, busy_ = 0;
  double sideBySide_[2][3] = {};  // per environment: ours, OpenAL Soft, ratio
};

// The table of targets. Each row alternates its two sides (ours against OpenAL Soft, or ours in
// one setting against ours in another) a number of times, so that a busy machine slows both
// alike, and prints the median ratio and the lowest and highest of the alternations.
namespace table {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0.0 : (n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]));
}

struct Figure {
  std::vector<double> values;
  void Add(double v) { values.push_back(v); }
  double median() const { return Median(values); }
  double low() const { return *std::min_element(values.begin(), values.end()); }
  double high() const { return *std::max_element(values.begin(), values.end()); }
};

// Bytes in use on the heap, all arenas and mapped blocks included, and the large blocks that
// the rates' data maps itself.
double HeapBytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd + binaural::LargeBlockBytes());
}

// `count` orbiting voices of our processor at one rate and environment, 1024-frame blocks.
class Voices {
 public:
  bool Open(int count, std::uint32_t rate, std::int32_t environment, bool still = false) {
    still_ = still;
    voices_.resize(static_cast<std::size_t>(count));
    for (auto& v : voices_) {
      if (!MakePortable(rate, &v)) return false;
      v.hrtf->vtbl->SetEnvironment(v.hrtf, environment);
    }
    return true;
  }
  ~Voices() {
    for (auto& v : voices_) DropPortable(&v);
  }
  // Renders `blocks` blocks of every voice; noise, or zeros when `silent`. Returns ns.
  double Render(int blocks, bool silent) {
    const auto t0 = Clock::now();
    for (int b = 0; b < blocks; ++b, ++block_) {
      for (std::size_t s = 0; s < voices_.size(); ++s) {
        HrtfPosition position{};
        OrbitPosition(static_cast<int>(s), still_ ? 0 : block_, &position.x, &position.y,
                      &position.z);
        voices_[s].hrtf->vtbl->SetSourcePosition(voices_[s].hrtf, &position);
        const float* from = silent ? zeros_.data() : input_.data() + (block_ % 8) * kBlock;
        XapoBufferParameters in{const_cast<float*>(from), kBufferValid, kBlock};
        XapoBufferParameters out{output_.data(), kBufferSilent, 0};
        voices_[s].xapo->vtbl->Process(voices_[s].xapo, 1, &in, 1, &out, 1);
      }
    }
    benchmark::DoNotOptimize(output_.data());
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  }
  // The longest time any one block of all voices took, over `blocks` blocks, in ns.
  double WorstBlock(int blocks) {
    double worst = 0;
    for (int b = 0; b < blocks; ++b) worst = std::max(worst, Render(1, false));
    return worst;
  }
  double frames() const { return static_cast<double>(voices_.size()) * kBlock; }

 private:
  std::vector<Portable> voices_;
  std::vector<float> input_ = Noise(kBlock * 8, 5);
  std::vector<float> zeros_ = std::vector<float>(kBlock, 0.0f);
  std::vector<float> output_ = std::vector<float>(2 * kBlock);
  long block_ = 0;
  bool still_ = false;  // each voice stays where its orbit starts
};

// OpenAL Soft's marginal cost per source-frame over `blocks` blocks: its device with the
// sources less its device with none.
double OpenAlNsPerSourceFrame(OpenAlScene& busy, OpenAlScene& idle, long* block, int blocks,
                              int sources) {
  std::vector<float> output(2 * kBlock);
  double busyNs = 0, idleNs = 0;
  for (int b = 0; b < blocks; ++b, ++*block) {
    const auto t0 = Clock::now();
    busy.Render(*block, output.data());
    const auto t1 = Clock::now();
    idle.Render(*block, output.data());
    const auto t2 = Clock::now();
    busyNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    idleNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  benchmark::DoNotOptimize(output.data());
  return (busyNs - idleNs) / (static_cast<double>(blocks) * sources * kBlock);
}

void PrintRatio(const char* row, const Figure& ratio, const char* detail) {
  std::printf("%-50s %6.2fx (%.2f-%.2f)  %s\n", row, ratio.median(), ratio.low(), ratio.high(),
              detail);
}

// Pins the process to the core it runs on, so that both sides of a row share one core's
// caches and clock. Returns the core, or -1 when it could not pin.
int PinToOneCore() {
  const int cpu = sched_getcpu();
  if (cpu < 0) return -1;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0 ? cpu : -1;
}

void Run(int alternations) {
  const int core = PinToOneCore();
  std::printf(
      "Targets: %d interleaved alternations per row, %s core %d, %s kernels; median "
      "(lowest-highest).\n",
      alternations, core >= 0 ? "pinned to" : "not pinned,", core, cpu::Name(cpu::Active()));

  // Memory first, while no rate but those measured here has been prepared.
  {
    const std::uint32_t rates[3] = {48000, 96000, 192000};
    double perInstance[3] = {}, perRate[3] = {};
    // Each rate's first processor is kept until all are measured, so that preparing one rate
    // does not free another's data meanwhile.
    Portable first[3];
    for (int r = 0; r < 3; ++r) {
      Portable second;
      const double before = HeapBytes();
      MakePortable(rates[r], &first[r]);
      const double afterFirst = HeapBytes();
      MakePortable(rates[r], &second);
      const double afterSecond = HeapBytes();
      perInstance[r] = afterSecond - afterFirst;
      perRate[r] = afterFirst - before - perInstance[r];
      DropPortable(&second);
    }
    // Its parts at 48 kHz: the room, and the renderer's buffers (filter spectra per ear; input
    // history; earlier input spectra; the delay lines' history), the rest being the objects.
    double roomBytes = 0.0;
    {
      const double before = HeapBytes();
      binaural::RoomReverb room;
      room.Prepare(rates[0]);
      roomBytes = HeapBytes() - before;
    }
    double bufferBytes = 0.0;
    if (const binaural::RateKernels* k = binaural::AcquireRateKernels(rates[0])) {
      const int historyFrames = k->fftSize + (k->partitions - 1) * k->partitionFrames;
      bufferBytes = sizeof(float) *
                    (2.0 * k->filterFloats() + historyFrames +
                     (k->partitions - 1) * 2.0 * k->filterStride + 2.0 * k->lineHistoryFrames);
      binaural::ReleaseRateKernels(k);
    }
    for (auto& p : first) DropPortable(&p);
    std::printf(
        "%-50s %6.1f KB (96k %.1f KB, 192k %.1f KB)  goal <= 128 KB\n"
        "%-50s %6.1f KB room, %.1f KB renderer's buffers, %.1f KB the rest\n",
        "memory per instance at 48 kHz", perInstance[0] / 1024, perInstance[1] / 1024,
        perInstance[2] / 1024, "  of which at 48 kHz", roomBytes / 1024, bufferBytes / 1024,
        (perInstance[0] - roomBytes - bufferBytes) / 1024);
    std::printf("%-50s %6.1f MB (96k %.1f MB, 192k %.1f MB)  goal <= 8 MB\n",
                "memory per prepared rate at 48 kHz", perRate[0] / 1048576, perRate[1] / 1048576,
                perRate[2] / 1048576);
  }

  OpenAlScene busy, idle;
  const bool haveOpenAl = busy.Open(kSources) && idle.Open(0);
  long alBlock = 0;
  constexpr int kBlocks = 8;  // per side of an alternation, 64 voices

  // Ours against OpenAL Soft, 64 voices at 48 kHz, per environment.
  Figure oursNs[2];
  for (int e = 0; e < 2; ++e) {
    const std::int32_t environment = e == 0 ? kEnvironmentOutdoors : kEnvironmentMedium;
    Voices ours;
    if (!ours.Open(kSources, kRate, environment)) return;
    ours.Render(2, false);
    Figure ratio, openAl;
    for (int a = 0; a < alternations; ++a) {
      const double o = ours.Render(kBlocks, false) / (kBlocks * ours.frames());
      oursNs[e].Add(o);
      if (!haveOpenAl) continue;
      const double p = OpenAlNsPerSourceFrame(busy, idle, &alBlock, kBlocks, kSources);
      openAl.Add(p);
      ratio.Add(o / p);
    }
    char detail[160];
    if (haveOpenAl) {
      std::snprintf(detail, sizeof detail,
                    "ours %.2f ns, OpenAL Soft %.2f ns per source-frame; goal <= %s",
                    oursNs[e].median(), openAl.median(), e == 0 ? "0.60x" : "0.75x");
      PrintRatio(e == 0 ? "HRTF alone (Outdoors), 64 voices, vs OpenAL Soft"
                        : "with the room (Medium), 64 voices, vs OpenAL Soft",
                 ratio, detail);
    } else {
      std::printf("OpenAL Soft loopback with HRTF unavailable: ours %.2f ns per source-frame\n",
                  oursNs[e].median());
    }
  }

  // Voices standing still against orbiting ones, HRTF alone.
  {
    Voices orbiting, still;
    if (!orbiting.Open(kSources, kRate, kEnvironmentOutdoors) ||
        !still.Open(kSources, kRate, kEnvironmentOutdoors, true))
      return;
    orbiting.Render(2, false);
    still.Render(2, false);
    Figure ratio;
    for (int a = 0; a < alternations; ++a) {
      const double o = orbiting.Render(kBlocks, false);
      ratio.Add(still.Render(kBlocks, false) / o);
    }
    PrintRatio("64 still voices vs 64 orbiting, HRTF alone", ratio, "(no goal)");
  }

  // The room alone: Medium less Outdoors, alternated block by block with OpenAL Soft's HRTF.
  {
    Voices dry, room;
    if (!dry.Open(kSources, kRate, kEnvironmentOutdoors) ||
        !room.Open(kSources, kRate, kEnvironmentMedium))
      return;
    dry.Render(2, false);
    room.Render(2, false);
    Figure roomNs, share;
    for (int a = 0; a < alternations; ++a) {
      const double d = dry.Render(kBlocks, false) / (kBlocks * dry.frames());
      const double r = room.Render(kBlocks, false) / (kBlocks * room.frames());
      roomNs.Add(r - d);
      if (haveOpenAl)
        share.Add((r - d) / OpenAlNsPerSourceFrame(busy, idle, &alBlock, kBlocks, kSources));
    }
    std::printf("%-50s %6.2f ns (%.2f-%.2f) per source-frame",
                "the room alone (Medium less Outdoors), 64 voices", roomNs.median(), roomNs.low(),
                roomNs.high());
    if (haveOpenAl) std::printf(", %.2fx OpenAL Soft's HRTF", share.median());
    std::printf("; goal <= 1.00 ns\n");
  }

  // 256 voices against 64, per voice, each environment.
  for (int e = 0; e < 2; ++e) {
    const std::int32_t environment = e == 0 ? kEnvironmentOutdoors : kEnvironmentMedium;
    Voices few, many;
    if (!few.Open(kSources, kRate, environment) || !many.Open(4 * kSources, kRate, environment))
      return;
    few.Render(2, false);
    many.Render(2, false);
    Figure ratio;
    for (int a = 0; a < alternations; ++a) {
      const double f = few.Render(kBlocks, false) / (kBlocks * few.frames());
      const double m = many.Render(kBlocks / 4, false) / (kBlocks / 4 * many.frames());
      ratio.Add(m / f);
    }
    PrintRatio(
        e == 0 ? "256 voices vs 64, per voice, HRTF alone" : "256 voices vs 64, per voice, Medium",
        ratio, "goal <= 1.15x");
  }

  // Higher rates against 48 kHz, per frame, HRTF alone.
  for (const std::uint32_t rate : {96000u, 192000u}) {
    Voices base, high;
    if (!base.Open(kSources, kRate, kEnvironmentOutdoors) ||
        !high.Open(kSources, rate, kEnvironmentOutdoors))
      return;
    base.Render(2, false);
    high.Render(2, false);
    Figure ratio;
    for (int a = 0; a < alternations; ++a) {
      const double b = base.Render(kBlocks, false) / (kBlocks * base.frames());
      const double h = high.Render(kBlocks, false) / (kBlocks * high.frames());
      ratio.Add(h / b);
    }
    PrintRatio(rate == 96000 ? "96 kHz vs 48 kHz, per frame, HRTF alone"
                             : "192 kHz vs 48 kHz, per frame, HRTF alone",
               ratio, "goal <= 1.25x");
  }

  // The worst host buffer: 256 voices in Medium behind the block renderer, which collects
  // 256-frame host buffers into 1024-frame blocks; every instance completes its block in the
  // same host buffer, which then carries all their blocks.
  {
    Voices voices;
    if (!voices.Open(4 * kSources, kRate, kEnvironmentMedium)) return;
    voices.Render(2, false);
    const double deadlineNs = 256.0 / kRate * 1e9;
    Figure share;
    for (int a = 0; a < alternations; ++a) share.Add(voices.WorstBlock(2) / deadlineNs);
    std::printf("%-50s %6.2f ms (%.2f-%.2f) = %.0f%% of the %.2f ms deadline; goal <= 50%%\n",
                "worst host buffer: 256 voices, Medium, 256 fr", share.median() * deadlineNs / 1e6,
                share.low() * deadlineNs / 1e6, share.high() * deadlineNs / 1e6,
                share.median() * 100, deadlineNs / 1e6);
  }

  // An idle voice (silent input, its room's tail long gone) against an active one, Medium.
  {
    Voices active, quiet;
    if (!active.Open(kSources, kRate, kEnvironmentMedium) ||
        !quiet.Open(kSources, kRate, kEnvironmentMedium))
      return;
    quiet.Render(4, false);
    // 15 s of silence: the tail has fallen through the last representable level.
    quiet.Render(15 * kRate / kBlock, true);
    active.Render(2, false);
    Figure ratio;
    for (int a = 0; a < alternations; ++a) {
      const double busyNs = active.Render(kBlocks, false);
      const double idleNs = quiet.Render(kBlocks, true);
      ratio.Add(idleNs / busyNs);
    }
    PrintRatio("idle voice vs active, Medium", ratio, "goal <= 0.10x");
  }
  std::printf("\n");
}

}  // namespace table

int main(int argc, char** argv) {
  // No home-directory configuration: OpenAL Soft reads only the build tree's file.
  setenv("HOME", VELTRIX_BENCH_HOME, 1);
  setenv("XDG_CONFIG_HOME", VELTRIX_BENCH_HOME, 1);
  setenv("XDG_CONFIG_DIRS", VELTRIX_BENCH_HOME, 1);
  setenv("ALSOFT_CONF", VELTRIX_ALSOFT_CONF, 1);
  // --table_alternations=N (default 21; 0 leaves the table out) is ours, the rest Google
  // Benchmark's.
  // --cpu_level=baseline|avx2|avx512 runs the table at that instruction-set level.
  int alternations = 21;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const char* flag = "--table_alternations=";
    const char* level = "--cpu_level=";
    if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) {
      alternations = std::atoi(argv[i] + std::strlen(flag));
    } else if (std::strncmp(argv[i], level, std::strlen(level)) == 0) {
      bool forced = false;
      for (const cpu::Level l : cpu::kLevels) {
        if (std::strcmp(argv[i] + std::strlen(level), cpu::Name(l)) == 0) {
          forced = cpu::ForceForTesting(l);
        }
      }
      if (!forced) {
        std::fprintf(stderr, "binaural_bench: this CPU has no level %s\n",
                     argv[i] + std::strlen(level));
        return 2;
      }
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (alternations > 0) table::Run(alternations);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
