// veltrix-render end to end: the built program, run on small inputs that each test writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kRate = 48000;
constexpr int kOnsetAllowanceFrames = kRate / 500;  // 2 ms: a response's onset
constexpr int kBlockFrames = 1024;

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

struct Audio {
  int channels = 0;
  int rate = 0;
  std::vector<float> samples;  // interleaved
  std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

std::string ReadText(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

void WriteWav(const fs::path& path, int channels, int rate, const std::vector<float>& samples) {
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
  sf_close(file);
}

Audio ReadWav(const fs::path& path) {
  Audio audio;
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return audio;
  audio.channels = info.channels;
  audio.rate = info.samplerate;
  audio.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(file, audio.samples.data(), info.frames);
  sf_close(file);
  return audio;
}

// Frame of the largest magnitude over both channels.
std::size_t PeakFrame(const Audio& audio) {
  std::size_t best = 0;
  for (std::size_t i = 0; i < audio.samples.size(); ++i) {
    if (std::fabs(audio.samples[i]) > std::fabs(audio.samples[best])) best = i;
  }
  return best / static_cast<std::size_t>(audio.channels);
}

double RmsDb(const Audio& audio, int channel, std::size_t first, std::size_t last) {
  double sum = 0.0;
  for (std::size_t i = first; i < last; ++i) {
    const double x = audio.samples[i * audio.channels + channel];
    sum += x * x;
  }
  return 10.0 * std::log10(sum / static_cast<double>(last - first) + 1e-20);
}

class RenderCli : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/veltrix-render-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path File(const std::string& name) const { return dir_ / name; }

  // Starts the tool in the test's directory with stdout and stderr going to files.
  pid_t Start(std::vector<std::string> args) const {
    args.insert(args.begin(), VELTRIX_RENDER_PATH);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir_ / "stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  ToolRun Finish(pid_t pid) const {
    ToolRun run;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    run.out = ReadText(dir_ / "stdout.txt");
    run.err = ReadText(dir_ / "stderr.txt");
    fs::remove(dir_ / "stdout.txt");
    fs::remove(dir_ / "stderr.txt");
    return run;
  }

  ToolRun Tool(std::vector<std::string> args) const { return Finish(Start(std::move(args))); }

  // Names in the test's directory that a failed run must not leave: OUT, the plot, temporaries.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name == "out.wav" || name == "out.png" || name.find(".tmp-") != std::string::npos) {
        names.push_back(name);
      }
    }
    return names;
  }

  // A stereo file of `frames` frames with one full-scale impulse at `impulseFrame`.
  fs::path Impulse(const std::string& name, std::size_t frames, std::size_t impulseFrame,
                   int channels = 2) const {
    std::vector<float> samples(frames * channels, 0.0f);
    for (int c = 0; c < channels; ++c) samples[impulseFrame * channels + c] = 1.0f;
    WriteWav(File(name), channels, kRate, samples);
    return File(name);
  }

  // Half a second of noise at half scale.
  fs::path Noise(const std::string& name, int channels = 2) const {
    std::vector<float> samples(static_cast<std::size_t>(kRate / 2) * channels);
    unsigned state = 12345;
    for (float& x : samples) {
      state = state * 1103515245u + 12345u;
      x = 0.5f * (static_cast<float>((state >> 9) & 0xFFFF) / 32768.0f - 1.0f);
    }
    WriteWav(File(name), channels, kRate, samples);
    return File(name);
  }

  // Renders noise from a few places and checks that the ear nearer the source is louder.
  void ExpectTheNearerEarLouder(const std::vector<std::string>& plugin) {
    Noise("noise.wav");
    WriteText(File("across.csv"), "time_s,x,y,z\n0,-2,0,0.2\n0.5,2,0,0.2\n");
    struct Case {
      std::vector<std::string> options;
      double firstPartSide;  // +1: louder right expected, -1: louder left
      double lastPartSide;
    };
    const Case cases[] = {
        {{"--at", "1,0,0"}, +1, +1},
        {{"--at", "-1,0,0"}, -1, -1},
        {{"--at", "0,0,1", "--listener", "0,0,0,90"}, -1, -1},  // ahead in the world, left of them
        {{"--path", "across.csv"}, -1, +1},
    };
    for (const Case& c : cases) {
      std::vector<std::string> args = {"noise.wav", "out.wav"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.insert(args.end(), plugin.begin(), plugin.end());
      const ToolRun run = Tool(args);
      ASSERT_EQ(run.status, 0) << run.err;
      const Audio out = ReadWav(File("out.wav"));
      const std::size_t n = out.frames();
      const double first = RmsDb(out, 1, n / 20, 2 * n / 5) - RmsDb(out, 0, n / 20, 2 * n / 5);
      const double last = RmsDb(out, 1, 3 * n / 5, n) - RmsDb(out, 0, 3 * n / 5, n);
      EXPECT_GT(first * c.firstPartSide, 3.0) << c.options[1] << ": right - left " << first;
      EXPECT_GT(last * c.lastPartSide, 3.0) << c.options[1] << ": right - left " << last;
    }
  }

  // Whether the library renders through a processor: a source at +x then changes the sound,
  // while a library without one copies its input through.
  bool RendersThroughProcessor(const std::vector<std::string>& plugin) {
    const fs::path in = Noise("probe-in.wav");
    std::vector<std::string> args = {in.string(), "probe-out.wav", "--at", "1,0,0"};
    args.insert(args.end(), plugin.begin(), plugin.end());
    if (Tool(args).status != 0) return false;
    const Audio input = ReadWav(in);
    const Audio output = ReadWav(File("probe-out.wav"));
    return input.samples != output.samples;
  }

  fs::path dir_;
};

TEST_F(RenderCli, ErrorsGiveOneLineAStatusAndLeaveNoFileBehind) {
  Impulse("in.wav", 4000, 100);
  Impulse("three.wav", 4000, 100, 3);
  WriteText(File("text.wav"), "this is not audio\n");
  WriteWav(File("nan.wav"), 1, kRate, {0.0f, 0.5f, std::nanf(""), 0.0f});
  WriteText(File("bad.csv"), "time_s,x,y,z\n0,0,0,1\n1,2,oops,1\n");
  WriteText(File("backwards.csv"), "0,0,0,1\n2,1,0,0\n1,0,0,1\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"missing.wav", "out.wav"}, 1, "cannot read 'missing.wav'"},
      {{"text.wav", "out.wav"}, 1, "cannot read 'text.wav'"},
      {{"three.wav", "out.wav"}, 1, "has 3 channels; only mono and stereo"},
      {{"nan.wav", "out.wav"},
       1,
       "'nan.wav' holds a sample that is not a finite number at frame 2"},
      {{"in.wav", "out.wav", "--plugin", VELTRIX_NO_ENTRY_LIBRARY},
       1,
       "has no VantorGetAudioEffectDefinitions entry"},
      {{"in.wav", "out.wav", "--plugin", "text.wav"}, 1, "cannot load plug-in library"},
      {{"in.wav", "out.wav", "--plugin", "nowhere.so"}, 1, "cannot open plug-in library"},
      {{"in.wav", "out.wav", "--buffer", "-5"}, 2, "invalid value '-5' for --buffer"},
      {{"in.wav", "out.wav", "--buffer", "0"}, 2, "invalid value '0' for --buffer"},
      {{"in.wav", "out.wav", "--buffer", "12abc"}, 2, "invalid value '12abc' for --buffer"},
      {{"in.wav", "out.wav", "--rate", "nan"}, 2, "invalid value 'nan' for --rate"},
      {{"in.wav", "out.wav", "--output-factor", "nan"}, 2, "for --output-factor"},
      {{"in.wav", "out.wav", "--attenuation-angle", "inf"}, 2, "for --attenuation-angle"},
      {{"in.wav", "out.wav", "--at", "1,2"}, 2, "expected X,Y,Z"},
      {{"in.wav", "out.wav", "--orbit", "0"}, 2, "a radius above 0"},
      {{"in.wav", "out.wav", "--orbit", "1,0"}, 2, "a non-zero period"},
      {{"in.wav", "out.wav", "--listener", "1,2,3,4,5"}, 2, "X,Y,Z[,YAW_DEG]"},
      {{"in.wav", "out.wav", "--at", "1,0,0", "--orbit", "2"}, 2, "only one of --at"},
      {{"in.wav", "out.wav", "--format", "mp3"}, 2, "pcm16, pcm24 or float"},
      {{"in.wav", "out.wav", "--param", "CutoffDist"}, 2, "expected NAME=VALUE"},
      {{"in.wav", "out.wav", "--param", "CutoffDist=far"}, 2, "for --param CutoffDist"},
      {{"in.wav", "out.wav", "--param", "Bogus=1"},
       2,
       "unknown parameter 'Bogus'; the effect has: CutoffDist, Environment, MinGain, MaxGain, "
       "UnityGainDist"},
      {{"in.wav", "out.wav", "--path", "bad.csv"}, 1, "bad.csv:3: expected time_s,x,y,z"},
      {{"in.wav", "out.wav", "--path", "backwards.csv"}, 1, "backwards.csv:3: times must"},
      {{"in.wav", "out.wav", "--path", "none.csv"}, 1, "cannot open path file 'none.csv'"},
      {{"in.wav", "out.wav", "--bogus"}, 2, "unknown option '--bogus'"},
      {{"in.wav", "out.wav", "--rate"}, 2, "option '--rate' needs a value"},
      {{"in.wav"}, 2, "expected IN and OUT"},
      {{"in.wav", "no/such/dir/out.wav"}, 1, "cannot write 'no/such/dir/out.wav'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--plot", "out.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = Tool(args);
    const std::string what = c.args[0] + " ... " + c.args.back();
    EXPECT_EQ(run.status, c.status) << what << "\n" << run.err;
    EXPECT_EQ(run.err.rfind("veltrix-render: error: ", 0), 0u) << what << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << what << "\n" << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << what << "\n" << run.err;
    EXPECT_TRUE(run.out.empty()) << what;
    EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << what;
  }
}

TEST_F(RenderCli, AnInterruptedRenderLeavesNoFileBehind) {
  // 20 s in one-frame host buffers: far longer than it takes to see the temporary file appear.
  WriteWav(File("long.wav"), 1, kRate, std::vector<float>(20 * kRate, 0.25f));
  const pid_t pid = Start({"long.wav", "out.wav", "--buffer", "1", "--plot", "out.png", "--plugin",
                           VELTRIX_PANNING_PLUGIN});
  ASSERT_GT(pid, 0);
  for (int polls = 0; Leftovers().empty() && polls < 10000; ++polls) usleep(1000);
  ASSERT_FALSE(Leftovers().empty()) << "the render never started";
  kill(pid, SIGINT);
  const ToolRun run = Finish(pid);
  EXPECT_EQ(run.status, 130) << run.err;
  EXPECT_NE(run.err.find("veltrix-render: error: interrupted"), std::string::npos) << run.err;
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(RenderCli, AFailedRenderLeavesAnExistingOutputAsItWas) {
  WriteText(File("out.wav"), "the previous render");
  const ToolRun run = Tool({"missing.wav", "out.wav"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ReadText(File("out.wav")), "the previous render");
}

// An impulse at input frame k comes out at frame k, at most a response's onset later, with the
// default library and with a stand-in that renders through a processor with the block latency.
TEST_F(RenderCli, OutputLinesUpWithTheInput) {
  constexpr std::size_t kFrames = 9000;
  constexpr std::size_t kImpulse = 3000;
  Impulse("stereo.wav", kFrames, kImpulse);
  Impulse("mono.wav", kFrames, kImpulse, 1);
  const std::vector<std::string> plugins[] = {{}, {"--plugin", VELTRIX_PANNING_PLUGIN}};
  for (const std::vector<std::string>& plugin : plugins) {
    const bool processor = RendersThroughProcessor(plugin);
    if (!plugin.empty()) {
      ASSERT_TRUE(processor) << "the stand-in must render";
    }
    struct Case {
      std::string input;
      std::vector<std::string> options;
      std::size_t expectedFrames;
      std::size_t expectedPeak;  // at most an onset later
    };
    const std::size_t kept = kImpulse + (processor ? kBlockFrames : 0);
    const Case cases[] = {
        {"stereo.wav", {}, kFrames, kImpulse},
        {"stereo.wav", {"--buffer", "1000"}, kFrames, kImpulse},
        {"stereo.wav", {"--buffer", "37", "--orbit", "1.5,1"}, kFrames, kImpulse},
        {"stereo.wav", {"--buffer", "4096"}, kFrames, kImpulse},
        {"mono.wav", {"--format", "pcm24"}, kFrames, kImpulse},
        {"stereo.wav", {"--rate", "24000"}, kFrames / 2, kImpulse / 2},
        {"stereo.wav", {"--keep-latency"}, kFrames, kept},
    };
    for (const Case& c : cases) {
      std::vector<std::string> args = {c.input, "out.wav"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.insert(args.end(), plugin.begin(), plugin.end());
      if (std::find(args.begin(), args.end(), "--orbit") == args.end()) {
        args.insert(args.end(), {"--at", "0,0,1"});  // ahead: both ears hear it
      }
      const ToolRun run = Tool(args);
      const std::string what = (plugin.empty() ? "shipped library, " : "stand-in, ") + c.input +
                               (c.options.empty() ? "" : " " + c.options[0]);
      ASSERT_EQ(run.status, 0) << what << "\n" << run.err;
      const Audio out = ReadWav(File("out.wav"));
      EXPECT_EQ(out.channels, 2) << what;
      EXPECT_EQ(out.frames(), c.expectedFrames) << what;
      const std::size_t peak = PeakFrame(out);
      EXPECT_GE(peak + 1, c.expectedPeak) << what;  // resampling may move it by a frame
      EXPECT_LT(peak, c.expectedPeak + kOnsetAllowanceFrames) << what;
      EXPECT_GT(std::fabs(out.samples[peak * 2]) + std::fabs(out.samples[peak * 2 + 1]), 0.1f)
          << what;
    }
  }
}

TEST_F(RenderCli, ListShowsTheEffectAndItsFiveParameters) {
  const ToolRun run = Tool({"--list"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Veltrix Spatializer"), std::string::npos);
  EXPECT_NE(run.out.find("spatializer"), std::string::npos);
  EXPECT_NE(run.out.find("parameters  5"), std::string::npos);
  const char* rows[] = {
      "CutoffDist                 0        10000          999  HRTF cutoff distance",
      "Environment                0            3            1  Environment size",
      "MinGain                  -96           12          -96  Minimum gain allowed",
      "MaxGain                  -96           12           12  Maximum gain allowed",
      "UnityGainDist           0.05  3.40282e+38            1  Distance at which",
  };
  for (const char* row : rows) EXPECT_NE(run.out.find(row), std::string::npos) << row;
}

TEST_F(RenderCli, AnOutOfRangeValueIsWarnedAboutAndStillRendered) {
  Impulse("in.wav", 2000, 10);
  const ToolRun run = Tool({"in.wav", "out.wav", "--param", "cutoffdist=20000"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("warning: CutoffDist=20000 is outside its range 0 to 10000"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(ReadWav(File("out.wav")).frames(), 2000u);
}

TEST_F(RenderCli, TheBuiltInSignalRendersWithASummaryAndAPlot) {
  const ToolRun run = Tool(
      {"--signal", "speech", "out.wav", "--orbit", "2,4", "--rate", "16000", "--plot", "out.png"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("128000 frames, 8.00 s of audio at 16000 Hz"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("real time"), std::string::npos) << run.out;
  const Audio out = ReadWav(File("out.wav"));
  EXPECT_EQ(out.frames(), 128000u);
  EXPECT_GT(RmsDb(out, 0, 0, out.frames()), -40.0);
  const std::string png = ReadText(File("out.png"));
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
}

TEST_F(RenderCli, TheEarNearerTheSourceIsLouderThroughAPanningProcessor) {
  ExpectTheNearerEarLouder({"--plugin", VELTRIX_PANNING_PLUGIN});
}

TEST_F(RenderCli, TheEarNearerTheSourceIsLouderThroughTheShippedProcessor) {
  if (!RendersThroughProcessor({})) {
    GTEST_SKIP() << "the shipped library passes sound through; no processor to check";
  }
  ExpectTheNearerEarLouder({});
}

}  // namespace
