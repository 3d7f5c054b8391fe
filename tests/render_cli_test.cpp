// veltrix-render end to end: the built program, run on small inputs that each test writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs the built renderer as a separate process and judges it by what a user would see: exit
// status, printed text, the files it leaves, and once its peak memory. The fixture gives each test
// a fresh directory, and the tool runs inside it, so short relative names work both in arguments
// and in expected messages. Most tests write small inputs, start the tool and wait for it through
// the fixture, then read the result back with libsndfile and compare frame counts, peak positions
// or channel levels. Tests that interrupt the tool split starting from waiting, so that a signal
// can be sent in between. Captured output goes to two fixed file names, so one run must be
// finished before the next starts.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kRate = 48000;
// 48000 / 500 = 96 frames. The limit is applied as a frame count whatever rate the output has, so
// at 16000 Hz the same 96 frames span 6 ms.
constexpr int kOnsetAllowanceFrames = kRate / 500;  // 2 ms: a response's onset
// How far the sound is expected to shift when a processor renders and --keep-latency leaves its
// delay in the output.
constexpr int kBlockFrames = 1024;

// Outcome of one finished run. The status stays -1 when the tool could not be started or waited
// for, which matches none of the statuses the tests expect, so such a run fails its check.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
  long peakKilobytes = 0;  // the tool's peak resident memory
};

// Decoded contents of a sound file. A default-constructed value, with no channels, stands for a
// file that could not be opened, and frames() then gives 0 instead of dividing by zero.
struct Audio {
  int channels = 0;
  int rate = 0;
  std::vector<float> samples;  // interleaved
  std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// Gives the raw bytes up to end of file, and an empty string when the file cannot be opened. On a
// FIFO the open waits for a writer and the read lasts until the writers have closed it, which the
// output test relies on.
std::string ReadText(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The temporary stream is flushed and closed at the end of the statement, so a tool started on the
// next line sees the whole text. An existing file is truncated.
void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Writes interleaved samples through libsndfile. The default format stores floats, so values come
// back bit for bit; the integer and Vorbis formats do not promise that. The assertion needs a void
// function, and on failure it leaves only this helper, not the calling test.
void WriteWav(const fs::path& path, int channels, int rate, const std::vector<float>& samples,
              int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT) {
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
  sf_close(file);
}

// Reads a whole file as interleaved floats. When the file cannot be opened the result is empty and
// `format` keeps the value the caller gave it, so callers see 0 frames rather than a crash here.
Audio ReadWav(const fs::path& path, int* format = nullptr) {
  Audio audio;
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return audio;
  if (format != nullptr) *format = info.format;
  audio.channels = info.channels;
  audio.rate = info.samplerate;
  // In chunks to the end: a stream's header may declare no length, or more than there is.
  std::vector<float> chunk(4096 * static_cast<std::size_t>(info.channels));
  sf_count_t got = 0;
  // libsndfile counts in frames here while the vector holds single samples, hence the factor of
  // the channel count. A result of 0 or less ends the loop, so the real data decides the length
  // and not the header.
  while ((got = sf_readf_float(file, chunk.data(), 4096)) > 0) {
    audio.samples.insert(audio.samples.end(), chunk.begin(), chunk.begin() + got * info.channels);
  }
  sf_close(file);
  return audio;
}

// Frame of the largest magnitude over both channels.
std::size_t PeakFrame(const Audio& audio) {
  // Searches the interleaved samples and turns the index into a frame at the end: in stereo,
  // sample 6001 is the right channel of frame 3000. The strict comparison keeps the earliest of
  // equal peaks. The audio must have at least one channel.
  std::size_t best = 0;
  for (std::size_t i = 0; i < audio.samples.size(); ++i) {
    if (std::fabs(audio.samples[i]) > std::fabs(audio.samples[best])) best = i;
  }
  return best / static_cast<std::size_t>(audio.channels);
}

// Level of one channel over frames `first` up to but not including `last`, in decibels relative to
// full scale; `last` must be greater than `first`. A constant 0.5 gives 10 * log10(0.25), about -6
// dB. The tiny added term puts silence at -200 dB instead of minus infinity, so the difference of
// two silent channels is 0 and not NaN.
double RmsDb(const Audio& audio, int channel, std::size_t first, std::size_t last) {
  double sum = 0.0;
  for (std::size_t i = first; i < last; ++i) {
    const double x = audio.samples[i * audio.channels + channel];
    sum += x * x;
  }
  return 10.0 * std::log10(sum / static_cast<double>(last - first) + 1e-20);
}

// Owns the scratch directory of one test and the helpers that run the tool in it. GoogleTest
// builds a new fixture object for each test, so no files carry over from one test to another,
// though they do between the cases of a table inside one test.
class RenderCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal. The directory name is copied only after the call has succeeded.
    char pattern[] = "/tmp/veltrix-render-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path File(const std::string& name) const { return dir_ / name; }

  // Starts the tool in the test's directory with stdout and stderr going to files, and stdin
  // from `stdinName` in it when one is given.
  pid_t Start(std::vector<std::string> args, const std::string& stdinName = "") const {
    // The program path must go in before the pointers below are taken: inserting moves the
    // strings, and argv points straight into their storage. `args` is a by-value copy that lives
    // until the spawn call has returned.
    args.insert(args.begin(), VELTRIX_RENDER_PATH);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions are carried out in the child in the order they are added, so these files are
    // opened before the change of directory. The paths start with the absolute test directory and
    // do not depend on that order.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir_ / "stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!stdinName.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, (dir_ / stdinName).c_str(), O_RDONLY,
                                       0);
    }
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    pid_t pid = -1;
    // posix_spawn returns an error number rather than setting pid to a failure value, so -1 is
    // stored explicitly. Finish() takes a pid that is not positive as a run that never happened.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // Waits for the tool and collects what it printed. wait4 is used because it also reports the
  // resource use of that one child; on Linux ru_maxrss is in kilobytes.
  ToolRun Finish(pid_t pid) const {
    ToolRun run;
    int status = 0;
    rusage usage{};
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
      // Folds a death by signal into one number the way shells do: exit code 2 stays 2, while
      // SIGKILL, number 9, gives 137. An exit code of 130 and a death by SIGINT therefore look
      // alike, so interruption tests also check the error message.
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      run.peakKilobytes = usage.ru_maxrss;
    }
    run.out = ReadText(dir_ / "stdout.txt");
    run.err = ReadText(dir_ / "stderr.txt");
    // Removing both captures once they are read keeps text from one run out of the next result,
    // even if that next run fails to start.
    fs::remove(dir_ / "stdout.txt");
    fs::remove(dir_ / "stderr.txt");
    return run;
  }

  // Start and wait in one step, for runs that need nothing done to them while they work.
  ToolRun Tool(std::vector<std::string> args, const std::string& stdinName = "") const {
    return Finish(Start(std::move(args), stdinName));
  }

  // Runs a shell command line in the test's directory, with "TOOL" standing for the program.
  int Shell(const std::string& line) const {
    // Builds one command line that first enters the test's directory. The path is put in single
    // quotes, and so is the program's path wherever TOOL appears.
    std::string command = "cd '" + dir_.string() + "' && ";
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line.compare(i, 4, "TOOL") == 0) {
        command += std::string("'") + VELTRIX_RENDER_PATH + "'";
        // Together with the loop's own increment this skips the four letters of TOOL. Near the end
        // of the line compare() looks at the shorter rest, which cannot match, so it does not run
        // past the end.
        i += 3;
      } else {
        command += line[i];
      }
    }
    const int status = std::system(command.c_str());
    // A shell reports the status of the last command in a pipeline, so an earlier stage that
    // failed shows up only through the checks on the audio that arrives.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Names in the test's directory that a failed run must not leave: OUT, the plot, temporaries.
  std::vector<std::string> Leftovers() const {
    // Looks only at the top level of the directory and at fixed names, so a test whose OUT has
    // another name gets just the check for temporaries. A test that puts its own out.wav or
    // out.png there first cannot expect an empty list.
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
    // Starts from silence and sets every channel of one frame to 1.0, so `impulseFrame` must be
    // below `frames`. In stereo, frame 100 sets samples 200 and 201.
    std::vector<float> samples(frames * channels, 0.0f);
    for (int c = 0; c < channels; ++c) samples[impulseFrame * channels + c] = 1.0f;
    WriteWav(File(name), channels, kRate, samples);
    return File(name);
  }

  // Half a second of noise at half scale.
  fs::path Noise(const std::string& name, int channels = 2) const {
    std::vector<float> samples(static_cast<std::size_t>(kRate / 2) * channels);
    // A fixed seed makes each call produce the same samples, so results are repeatable. The
    // generator relies on unsigned arithmetic wrapping around, which is well defined.
    unsigned state = 12345;
    for (float& x : samples) {
      state = state * 1103515245u + 12345u;
      // Takes 16 bits of the state, 0 to 65535, and maps them to -0.5 up to just below 0.5: 0
      // becomes -0.5 and 32768 becomes 0. Successive values go to successive channels, so left and
      // right differ in a stereo file.
      x = 0.5f * (static_cast<float>((state >> 9) & 0xFFFF) / 32768.0f - 1.0f);
    }
    WriteWav(File(name), channels, kRate, samples);
    return File(name);
  }

  // Renders noise from a few places and checks that the ear nearer the source is louder.
  void ExpectTheNearerEarLouder(const std::vector<std::string>& plugin) {
    Noise("noise.wav");
    WriteText(File("across.csv"), "time_s,x,y,z\n0,-2,0,0.2\n0.5,2,0,0.2\n");
    // The option list must hold at least two entries, because the failure messages name a case by
    // its second one. The two sides differ only for the source that moves from left to right.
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
      // Compares two windows and leaves out the middle, where the moving source crosses over. With
      // 24000 frames the first window is 1200 to 9600 and the last 14400 to 24000; the first 5
      // percent are skipped as well, so the start of the rendering does not count.
      const double first = RmsDb(out, 1, n / 20, 2 * n / 5) - RmsDb(out, 0, n / 20, 2 * n / 5);
      const double last = RmsDb(out, 1, 3 * n / 5, n) - RmsDb(out, 0, 3 * n / 5, n);
      // Multiplying by the side folds both directions into one test: a difference of -7 dB with
      // side -1 gives 7 and passes, while -2 dB gives 2 and fails. The nearer ear must lead by
      // more than 3 dB.
      EXPECT_GT(first * c.firstPartSide, 3.0) << c.options[1] << ": right - left " << first;
      EXPECT_GT(last * c.lastPartSide, 3.0) << c.options[1] << ": right - left " << last;
    }
  }

  // Whether the library renders through a processor: a source at +x then changes the sound,
  // while a library without one copies its input through.
  bool RendersThroughProcessor(const std::vector<std::string>& plugin) {
    // Decides by exact comparison of the samples, which works because both files hold floats and
    // so a copied signal matches bit for bit. A failed run counts as no processor. The probe files
    // have names of their own so that they leave the calling test's files alone.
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
  WriteWav(File("slow.wav"), 1, 4000, std::vector<float>(400, 0.1f));
  WriteWav(File("nan.wav"), 1, kRate, {0.0f, 0.5f, std::nanf(""), 0.0f});
  WriteText(File("bad.csv"), "time_s,x,y,z\n0,0,0,1\n1,2,oops,1\n");
  WriteText(File("backwards.csv"), "0,0,0,1\n2,1,0,0\n1,0,0,1\n");
  // A data row gone wrong is no header.
  WriteText(File("nan-first.csv"), "0,nan,0,1\n1,0,0,1\n");
  // The last row is 2 + 5000 + 4 = 5006 characters long, above the 4096 the message names. Its x
  // value is a long run of zeros, a valid number, so only the length can be at fault.
  WriteText(File("long-line.csv"), "time_s,x,y,z\n0,0,0,1\n1," + std::string(5000, '0') + ",0,1\n");
  {
    // Comment lines only, just past the limit on file size.
    std::ofstream huge(File("huge.csv"));
    // Each line is 1 + 1022 + 1 = 1024 bytes, and the loop writes 65537 of them, which makes 64
    // MiB plus 1 KiB. The lines stay well under the limit on line length, so that the size limit
    // is the one reached.
    const std::string comment = "#" + std::string(1022, '-') + "\n";
    for (int i = 0; i <= 64 * 1024; ++i) huge << comment;
  }
  // In this table status 2 goes with a command line that makes no sense, and status 1 with a file
  // or library that cannot be used. `message` is only a part of the expected line.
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
      {{"in.wav", "out.wav", "--rate", "7999"}, 2, "invalid value '7999' for --rate"},
      {{"slow.wav", "out.wav"},
       1,
       "'slow.wav' is at 4000 Hz, outside the 8000 to 192000 Hz the plug-in renders at"},
      {{"in.wav", "out.wav", "--rate", "192001"}, 2, "from 8000 to 192000"},
      {{"in.wav", "out.mp3"},
       2,
       "OUT 'out.mp3' has the unknown extension '.mp3'; known: .wav, .flac, .ogg, .oga, .aif, "
       ".aiff"},
      {{"in.wav", "out.flac", "--format", "float"}, 2, "FLAC holds only whole-number samples"},
      {{"in.wav", "out.ogg", "--format", "pcm16"}, 2, "does not apply to Ogg Vorbis"},
      {{"--signal", "noise", "out.wav"}, 2, "invalid value 'noise' for --signal"},
      {{"--signal", "speech,0", "out.wav"}, 2, "invalid value 'speech,0' for --signal"},
      {{"--signal", "speech", "in.wav", "out.wav"}, 2, "--signal takes the place of IN"},
      {{"in.wav", "in.wav"}, 2, "IN and OUT are the same file ('in.wav')"},
      {{"in.wav", "out.wav", "--path", "nan-first.csv"},
       1,
       "nan-first.csv:1: expected time_s,x,y,z as four finite numbers"},
      {{"in.wav", "out.wav", "--path", "long-line.csv"},
       1,
       "long-line.csv:3: the line is longer than 4096 bytes"},
      {{"in.wav", "out.wav", "--path", "/dev/zero"}, 1, "/dev/zero:1: the line is longer"},
      {{"in.wav", "out.wav", "--path", "huge.csv"}, 1, "the file is longer than 64 MiB"},
      {{"in.wav", "no/such/dir/out.wav"}, 1, "cannot write 'no/such/dir/out.wav'"},
  };
  for (const Case& c : cases) {
    // Asking for a plot in every case lets the check for leftovers cover out.png too, and not just
    // the audio output.
    std::vector<std::string> args = {"--plot", "out.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = Tool(args);
    const std::string what = c.args[0] + " ... " + c.args.back();
    EXPECT_EQ(run.status, c.status) << what << "\n" << run.err;
    // rfind with position 0 can match only at the very start, so this checks the prefix and does
    // not find it further along. Together with the newline count below it pins the error to a
    // single line.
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
  // Polls about once a millisecond and gives up after 10000 tries, so a tool that fails early
  // makes the test fail instead of hang. Any name that Leftovers() reports shows that the output
  // has been opened.
  for (int polls = 0; Leftovers().empty() && polls < 10000; ++polls) usleep(1000);
  ASSERT_FALSE(Leftovers().empty()) << "the render never started";
  kill(pid, SIGINT);
  const ToolRun run = Finish(pid);
  // A process killed outright by SIGINT would also be reported as 130, as 128 + 2. The message
  // checked next shows that the tool handled the signal itself.
  EXPECT_EQ(run.status, 130) << run.err;
  EXPECT_NE(run.err.find("veltrix-render: error: interrupted"), std::string::npos) << run.err;
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(RenderCli, AFailedRenderLeavesAnExistingOutputAsItWas) {
  // The old content is plain text and not audio, since only its bytes matter: they must be the
  // same after the failed run.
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
    // With the delay kept, the impulse is due at 3000 + 1024 = 4024 when a processor renders, and
    // at 3000 when the library copies its input.
    const std::size_t kept = kImpulse + (processor ? kBlockFrames : 0);
    // The host buffer sizes include ones smaller than, larger than and not dividing the 1024-frame
    // block, since the result must not depend on them. Resampling scales both numbers: at 16000
    // Hz, 9000 frames become 3000 and the impulse moves from 3000 to 1000.
    const Case cases[] = {
        {"stereo.wav", {}, kFrames, kImpulse},
        {"stereo.wav", {"--buffer", "1000"}, kFrames, kImpulse},
        {"stereo.wav", {"--buffer", "37", "--orbit", "1.5,1"}, kFrames, kImpulse},
        {"stereo.wav", {"--buffer", "4096"}, kFrames, kImpulse},
        {"mono.wav", {"--format", "pcm24"}, kFrames, kImpulse},
        {"stereo.wav", {"--rate", "24000"}, kFrames / 2, kImpulse / 2},
        {"stereo.wav", {"--rate", "24000", "--buffer", "1"}, kFrames / 2, kImpulse / 2},
        {"mono.wav", {"--rate", "16000", "--buffer", "3000"}, kFrames / 3, kImpulse / 3},
        {"stereo.wav", {"--keep-latency"}, kFrames, kept},
    };
    for (const Case& c : cases) {
      std::vector<std::string> args = {c.input, "out.wav"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.insert(args.end(), plugin.begin(), plugin.end());
      // The tool accepts only one of --at and --orbit, so a position is added just for the cases
      // that do not orbit.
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
      // Adding 1 on the left allows one frame of earliness without subtracting from an unsigned
      // number. For an expected peak of 1500, this line and the next accept frames 1499 to 1595.
      EXPECT_GE(peak + 1, c.expectedPeak) << what;  // resampling may move it by a frame
      EXPECT_LT(peak, c.expectedPeak + kOnsetAllowanceFrames) << what;
      // The sum over both ears must be clearly above zero, so a faint remnant at the right place
      // does not pass for the impulse.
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
  // Each row is matched with its exact spacing, so a change of column widths breaks this test. The
  // columns after the name are minimum, maximum, default and description; 3.40282e+38 is the
  // largest float printed to six digits. The order of the rows is not checked.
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
  // The name is given in lower case while the warning spells it CutoffDist, so this also covers
  // matching parameter names without regard to case.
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
  // The exact length alone would also fit a silent file; a level above -40 dB in the left channel
  // shows that there is sound. The length itself is 8 s * 16000 = 128000 frames.
  EXPECT_GT(RmsDb(out, 0, 0, out.frames()), -40.0);
  const std::string png = ReadText(File("out.png"));
  ASSERT_GT(png.size(), 8u);
  // A PNG file starts with an eight-byte signature whose bytes 1 to 3 are the letters PNG; byte 0
  // is not a text character and is left out.
  EXPECT_EQ(png.substr(1, 3), "PNG");
}

TEST_F(RenderCli, TheEarNearerTheSourceIsLouderThroughAPanningProcessor) {
  ExpectTheNearerEarLouder({"--plugin", VELTRIX_PANNING_PLUGIN});
}

TEST_F(RenderCli, TheEarNearerTheSourceIsLouderThroughTheShippedProcessor) {
  // A library that copies its input gives both ears the same treatment wherever the source is, so
  // the comparison would fail for no useful reason. The test is skipped then, and not passed, so
  // that the report shows it.
  if (!RendersThroughProcessor({})) {
    GTEST_SKIP() << "the shipped library passes sound through; no processor to check";
  }
  ExpectTheNearerEarLouder({});
}

// What OUT names decides how it is written: regular files are replaced whole, keeping their
// mode; links are followed; FIFOs, devices and standard output are written straight through.
TEST_F(RenderCli, EachKindOfOutputIsWrittenTheWayItNeeds) {
  constexpr std::size_t kFrames = 4000;
  Impulse("in.wav", kFrames, 100);
  // Uses lstat so that a symbolic link is reported as a link and not as the file behind it. A
  // missing name gives 0, which matches none of the expected types or modes.
  const auto modeOf = [](const fs::path& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 ? status.st_mode : mode_t{0};
  };
  // The mask can be read only by setting it, so it is put back at once. It belongs to the whole
  // process and is inherited by the tool; a mask of 022 makes the expected mode of a new file
  // 0644.
  const mode_t mask = umask(0);
  umask(mask);
  // One kind of output. `setUp` runs before the tool and `kept` after it, and `kept` comes before
  // the result is read, because the FIFO case creates its result file there. An empty `result`
  // means there is nothing to read back.
  struct Case {
    const char* what;
    std::string out;
    std::function<void()> setUp;
    // The name whose bytes hold the result, and what must be true of what OUT named after.
    std::string result;
    std::function<bool()> kept;
  };
  // Declared before the table because the lambdas of the FIFO case capture both by reference and
  // share them between setting up and checking.
  std::string fifoBytes;
  std::thread fifoReader;
  const Case cases[] = {
      {"a new file", "new.wav", [] {}, "new.wav",
       [&] { return (modeOf(File("new.wav")) & 07777) == (0666 & ~mask); }},
      {"an existing file keeps its mode", "kept.wav",
       [&] {
         WriteText(File("kept.wav"), "old");
         fs::permissions(File("kept.wav"), fs::perms(0640));
       },
       "kept.wav", [&] { return modeOf(File("kept.wav")) == (S_IFREG | 0640); }},
      {"an existing file of another owner keeps its owner", "owned.wav",
       [&] {
         WriteText(File("owned.wav"), "old");
         // Only root can give a file away; others see their own ownership kept.
         if (geteuid() == 0) {
           // The assertion leaves only this lambda, so after a failed chown the tool still runs
           // and the ownership check fails too.
           ASSERT_EQ(chown(File("owned.wav").c_str(), 4321, 4321), 0);
         }
       },
       "owned.wav",
       [&] {
         struct stat status {};
         const uid_t expected = geteuid() == 0 ? 4321 : geteuid();
         return stat(File("owned.wav").c_str(), &status) == 0 && status.st_uid == expected &&
                status.st_gid == (geteuid() == 0 ? 4321 : getegid());
       }},
      {"a symbolic link: its target is replaced", "link.wav",
       [&] {
         // The link target is relative and so is looked up next to the link. Finding the audio in
         // target.wav while link.wav is still a link shows that the replacement was made behind
         // the link and not over it.
         WriteText(File("target.wav"), "old");
         fs::create_symlink("target.wav", File("link.wav"));
       },
       "target.wav", [&] { return S_ISLNK(modeOf(File("link.wav"))); }},
      {"a dangling link: its target is made", "dangling.wav",
       [&] { fs::create_symlink("made.wav", File("dangling.wav")); }, "made.wav",
       [&] { return S_ISLNK(modeOf(File("dangling.wav"))); }},
      {"a FIFO, streamed as FLAC", "stream.flac",
       [&] {
         ASSERT_EQ(mkfifo(File("stream.flac").c_str(), 0600), 0);
         // Opening a FIFO for writing waits until someone opens it for reading, so the reader
         // needs a thread of its own that runs while the tool does.
         fifoReader = std::thread([&] { fifoBytes = ReadText(File("stream.flac")); });
       },
       "from-fifo.flac",
       [&] {
         // Should the tool not have opened the FIFO, this lets the reader go.
         close(open(File("stream.flac").c_str(), O_WRONLY | O_NONBLOCK));
         // Joining before the bytes are used makes sure that the reader has finished with the
         // string. Only then are they copied to a regular file that libsndfile can read.
         fifoReader.join();
         WriteText(File("from-fifo.flac"), fifoBytes);
         return S_ISFIFO(modeOf(File("stream.flac")));
       }},
      {"a character device", "/dev/null", [] {}, "", [&] { return S_ISCHR(modeOf("/dev/null")); }},
      {"standard output", "-", [] {}, "stdout.wav", [] { return true; }},
  };
  for (const Case& c : cases) {
    c.setUp();
    const ToolRun run = Tool({"in.wav", c.out, "--at", "0,0,1"});
    EXPECT_EQ(run.status, 0) << c.what << "\n" << run.err;
    // Here the audio is in the captured standard output; it is saved as a file so that the shared
    // check below can read it. With standard output taken by audio, the summary has to appear on
    // standard error.
    if (c.out == "-") {
      WriteText(File("stdout.wav"), run.out);
      EXPECT_NE(run.err.find("4000 frames"), std::string::npos) << "summary on stderr";
    }
    EXPECT_TRUE(c.kept()) << c.what;
    if (!c.result.empty()) {
      EXPECT_EQ(ReadWav(File(c.result)).frames(), kFrames) << c.what;
    }
    for (const auto& entry : fs::directory_iterator(dir_)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << c.what;
    }
  }
}

// A block device is no place for a rendering: refused, and left as it is.
TEST_F(RenderCli, ABlockDeviceIsRefusedAndLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  // An unused loop device number: the node is only ever looked at.
  ASSERT_EQ(mknod(File("block").c_str(), S_IFBLK | 0600, makedev(7, 250)), 0);
  const ToolRun run = Tool({"--signal", "speech,0.1", "block"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("'block': it is not a regular file, a FIFO or a character device"),
            std::string::npos)
      << run.err;
  struct stat status {};
  // lstat looks at the node itself, so a regular file put in its place would be noticed.
  ASSERT_EQ(lstat(File("block").c_str(), &status), 0);
  EXPECT_TRUE(S_ISBLK(status.st_mode));
}

// IN, OUT and the plot naming one file, by any path, are refused before anything is written.
TEST_F(RenderCli, NamesOfTheSameFileAreRefusedBeforeAnythingIsWritten) {
  Impulse("in.wav", 4000, 100);
  // Kept so that each case can show that the input's bytes are untouched. The input is also
  // reachable by a hard link and a symbolic link, so a write through either would show up here.
  const std::string original = ReadText(File("in.wav"));
  fs::create_hard_link(File("in.wav"), File("hard.wav"));
  fs::create_symlink("in.wav", File("soft.wav"));
  // Points at a name that does not exist yet. Before the run there is no file behind OUT or the
  // plot to compare, so the tool has to see from the names alone that both would end up as
  // out.wav.
  fs::create_symlink("out.wav", File("dangling.wav"));
  struct Case {
    std::vector<std::string> args;
    std::string stdinName;
    std::string message;
  };
  // Covers names that differ only in spelling, two names for one file, standard input redirected
  // from the file that OUT names, and standard output asked for twice.
  const Case cases[] = {
      {{"in.wav", "in.wav"}, "", "IN and OUT are the same file"},
      {{"in.wav", "./in.wav"}, "", "IN and OUT are the same file"},
      {{"in.wav", "hard.wav"}, "", "IN and OUT are the same file"},
      {{"in.wav", "soft.wav"}, "", "IN and OUT are the same file"},
      {{"-", "in.wav"}, "in.wav", "IN and OUT are the same file"},
      {{"in.wav", "out.wav", "--plot", "out.wav"}, "", "OUT and --plot are the same file"},
      {{"in.wav", "out.wav", "--plot", "./out.wav"}, "", "OUT and --plot are the same file"},
      {{"in.wav", "dangling.wav", "--plot", "out.wav"}, "", "OUT and --plot are the same file"},
      {{"in.wav", "out.wav", "--plot", "soft.wav"}, "", "IN and --plot are the same file"},
      {{"--signal", "speech", "-", "--plot", "-"}, "", "OUT and --plot are the same file"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Tool(c.args, c.stdinName);
    const std::string what = c.args[0] + " " + c.args[1];
    EXPECT_EQ(run.status, 2) << what << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << what << "\n" << run.err;
    EXPECT_EQ(ReadText(File("in.wav")), original) << what;
    EXPECT_TRUE(run.out.empty()) << what;
    EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << what;
  }
}

// "-" is standard input for IN and standard output for OUT, through real pipes, with formats
// whose readers look back at their start.
TEST_F(RenderCli, PipesCarryAudioInAndOut) {
  constexpr std::size_t kFrames = 9000;
  constexpr std::size_t kImpulse = 3000;
  std::vector<float> samples(2 * kFrames, 0.0f);
  // Sets the left and right sample of frame 3000. All files here share one rate, so no resampling
  // blurs the position.
  samples[2 * kImpulse] = samples[2 * kImpulse + 1] = 0.9f;
  WriteWav(File("in.flac"), 2, kRate, samples, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
  WriteWav(File("in.wav"), 2, kRate, samples);
  WriteWav(File("in.ogg"), 2, kRate, samples, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
  struct Case {
    std::string line;
    bool lossless;
  };
  // The cat on either side makes the tool's end a true pipe, which cannot seek. The last case
  // feeds one run of the tool into another, so its sound is rendered twice.
  const Case cases[] = {
      {"cat in.flac | TOOL - - -q --at 0,0,1 | cat > out.wav", true},
      {"cat in.wav | TOOL - - -q --at 0,0,1 | cat > out.wav", true},
      {"cat in.ogg | TOOL - out.wav -q --at 0,0,1", false},
      {"TOOL in.wav - -q --at 0,0,1 --format pcm24 | TOOL - - -q --at 0,0,1 | cat > out.wav", true},
  };
  for (const Case& c : cases) {
    // Without this, a pipeline that produced nothing could be judged by the file of the case
    // before it.
    fs::remove(File("out.wav"));
    ASSERT_EQ(Shell(c.line), 0) << c.line;
    const Audio out = ReadWav(File("out.wav"));
    EXPECT_EQ(out.channels, 2) << c.line;
    EXPECT_EQ(out.frames(), kFrames) << c.line;
    // Vorbis is lossy and need not keep an impulse's exact peak, so that case checks only the
    // channels and the length.
    if (c.lossless) {
      const std::size_t peak = PeakFrame(out);
      EXPECT_GE(peak, kImpulse) << c.line;
      // Twice the usual allowance, because the last case can add an onset in each of its two runs:
      // frames 3000 to 3191 are accepted. The other cases share the wider limit.
      EXPECT_LT(peak, kImpulse + 2 * kOnsetAllowanceFrames) << c.line;
    }
  }
}

// OUT's extension chooses the container, in any case; --format still chooses the samples.
TEST_F(RenderCli, TheExtensionChoosesTheFormat) {
  constexpr std::size_t kFrames = 6000;
  Impulse("in.wav", kFrames, 1000);
  struct Case {
    std::string out;
    std::vector<std::string> options;
    int format;
  };
  const Case cases[] = {
      {"out.wav", {}, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
      {"out.wav", {"--format", "pcm16"}, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
      {"out.flac", {}, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
      {"OUT.FLAC", {"--format", "pcm16"}, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
      {"out.ogg", {}, SF_FORMAT_OGG | SF_FORMAT_VORBIS},
      {"out.aiff", {"--format", "pcm24"}, SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
      {"noextension", {}, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"in.wav", c.out, "-q"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ToolRun run = Tool(args);
    ASSERT_EQ(run.status, 0) << c.out << "\n" << run.err;
    int format = 0;
    // The format is taken from the header of the written file and not from its name, so it shows
    // what the tool really chose.
    const Audio out = ReadWav(File(c.out), &format);
    // A WAV below 4 GB is a RIFF file, not RF64.
    if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAVEX) {
      format = (format & ~SF_FORMAT_TYPEMASK) | SF_FORMAT_WAV;  // the extensible header
    }
    // The byte order bits are masked out, so only the container and the sample type are compared.
    EXPECT_EQ(format & ~SF_FORMAT_ENDMASK, c.format) << c.out;
    EXPECT_EQ(out.frames(), kFrames) << c.out;
    if ((c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV) {
      // The first four bytes tell the two kinds of WAV apart, as an RF64 file begins with its own
      // name instead.
      EXPECT_EQ(ReadText(File(c.out)).substr(0, 4), "RIFF") << c.out;
    }
  }
}

TEST_F(RenderCli, ATruncatedInputIsRenderedWithAWarning) {
  constexpr int kDeclaredFrames = 48000;
  constexpr int kKeptFrames = 20000;
  WriteWav(File("whole.wav"), 2, kRate, std::vector<float>(2 * kDeclaredFrames, 0.25f),
           SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const std::string whole = ReadText(File("whole.wav"));
  // A frame is 2 channels * 2 bytes = 4 bytes, so the samples take 192000 bytes and whatever comes
  // before them is the header. Computing its size this way avoids assuming one. The cut file keeps
  // 80000 bytes of samples under a header that still declares 48000 frames.
  const std::size_t header = whole.size() - 4 * kDeclaredFrames;
  WriteText(File("cut.wav"), whole.substr(0, header + 4 * kKeptFrames));
  // The same cut file is read once by name and once from standard input, where the warning calls
  // it '-'.
  for (const std::string stdinName : {"", "cut.wav"}) {
    const ToolRun run = Tool({stdinName.empty() ? "cut.wav" : "-", "out.wav"}, stdinName);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("warning: '" + std::string(stdinName.empty() ? "cut.wav" : "-") +
                           "' ended early: 20000 frames read of the 48000 its header declares"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(ReadWav(File("out.wav")).frames(), static_cast<std::size_t>(kKeptFrames));
  }
  // The uncut file is the counter-check: the warning must not appear when the declared length is
  // there.
  const ToolRun complete = Tool({"whole.wav", "out.wav"});
  EXPECT_EQ(complete.err.find("ended early"), std::string::npos) << complete.err;

  // A FLAC file cut in the middle of a frame: its decoder loses sync at the cut.
  std::vector<float> noise(2 * kDeclaredFrames);
  unsigned state = 1;
  for (float& x : noise) {
    state = state * 1103515245u + 12345u;
    x = static_cast<float>((state >> 9) & 0xFFFF) / 65536.0f - 0.5f;
  }
  WriteWav(File("whole.flac"), 2, kRate, noise, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  const std::string flac = ReadText(File("whole.flac"));
  WriteText(File("cut.flac"), flac.substr(0, flac.size() / 2));
  const ToolRun cutFlac = Tool({"cut.flac", "out.wav"});
  ASSERT_EQ(cutFlac.status, 0) << cutFlac.err;
  EXPECT_NE(cutFlac.err.find("of the 48000 its header declares"), std::string::npos) << cutFlac.err;
  // How many frames survive depends on where the cut falls in the compressed data, so only the
  // bounds are checked: some sound, but less than the whole.
  const std::size_t kept = ReadWav(File("out.wav")).frames();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, static_cast<std::size_t>(kDeclaredFrames));
}

// A byte-order mark and a missing header lose no keyframe; a header is a line of names.
TEST_F(RenderCli, PathFilesKeepTheirFirstKeyframe) {
  Noise("noise.wav");
  struct Case {
    std::string text;
    double side;  // +1: the right ear louder expected
  };
  // The byte-order mark is a separate literal because a hexadecimal escape takes in every
  // hexadecimal digit that follows, so a 0 right after it would become part of the escape. In the
  // first case the only keyframe shares its line with the mark; taken for a header, it would be
  // lost.
  const Case cases[] = {
      {"\xEF\xBB\xBF"
       "0,1,0,0\n",
       +1},
      {"\xEF\xBB\xBF"
       "time_s,x,y,z\r\n0,-1,0,0\r\n",
       -1},
      {"# a comment\n\n0,1,0,0\n1,1,0,0\n", +1},
  };
  for (const Case& c : cases) {
    WriteText(File("path.csv"), c.text);
    const ToolRun run =
        Tool({"noise.wav", "out.wav", "--path", "path.csv", "--plugin", VELTRIX_PANNING_PLUGIN});
    ASSERT_EQ(run.status, 0) << run.err;
    const Audio out = ReadWav(File("out.wav"));
    // The whole length can be averaged because the source stays in one place: even the case with
    // two keyframes has the same position in both.
    const double rightMinusLeft = RmsDb(out, 1, 0, out.frames()) - RmsDb(out, 0, 0, out.frames());
    EXPECT_GT(rightMinusLeft * c.side, 3.0) << c.text;
  }
}

TEST_F(RenderCli, TheBuiltInSignalTakesALengthAndTheToolItsVersion) {
  const ToolRun run = Tool({"--signal", "speech,2.5", "out.wav", "--rate", "8000", "-q"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.empty()) << run.out;
  // 2.5 s at 8000 Hz are 20000 frames, so the fraction of a second must count.
  EXPECT_EQ(ReadWav(File("out.wav")).frames(), 20000u);
  const ToolRun version = Tool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("veltrix-render ") + VELTRIX_VERSION + "\n");
  const ToolRun help = Tool({"--help"});
  EXPECT_NE(help.out.find("Input formats this build reads:"), std::string::npos);
  EXPECT_NE(help.out.find("FLAC (Free Lossless Audio Codec) .flac"), std::string::npos);
}

// SIGINT or SIGTERM while the input is awaited, while rendering, or while OUT is written:
// status 130, no temporary file, and what was there before is as it was.
TEST_F(RenderCli, AnInterruptionInAnyPhaseLeavesEverythingAsItWas) {
  WriteWav(File("long.wav"), 1, kRate, std::vector<float>(20 * kRate, 0.25f));
  ASSERT_EQ(mkfifo(File("in-fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(File("out-fifo").c_str(), 0600), 0);
  // Counts only temporaries, since Leftovers() would also report the earlier out.wav and out.png
  // that this test puts there on purpose.
  const auto temporaries = [&] {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      count += entry.path().filename().string().find(".tmp-") != std::string::npos;
    }
    return count;
  };
  struct Case {
    const char* phase;
    std::vector<std::string> args;
    int signal;
    bool waitForTemporary;  // the outputs are open once the plot's temporary file is there
  };
  const Case cases[] = {
      {"reading", {"in-fifo", "out.wav"}, SIGINT, false},
      // An hour in one-frame host buffers: far longer than the wait before the signal.
      {"rendering",
       {"--signal", "speech,3600", "out.wav", "--rate", "8000", "--buffer", "1", "--plugin",
        VELTRIX_PANNING_PLUGIN},
       SIGINT,
       true},
      {"writing", {"long.wav", "out-fifo"}, SIGTERM, true},
  };
  for (const Case& c : cases) {
    WriteText(File("out.wav"), "the previous render");
    WriteText(File("out.png"), "the previous plot");
    // Ends of the FIFOs that are open but never used: the tool's read or write blocks.
    const int writer = open(File("in-fifo").c_str(), O_RDWR);
    // A nonblocking open for reading succeeds at once without a writer, and it gives the tool a
    // reader so that its own open can go ahead. Nothing is ever read, so the pipe fills long
    // before 960000 frames have gone through, and the tool stays blocked in its write. The other
    // FIFO is opened for both directions, so the tool sees no end of input.
    const int reader = open(File("out-fifo").c_str(), O_RDONLY | O_NONBLOCK);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--plot", "out.png"});
    const pid_t pid = Start(args);
    ASSERT_GT(pid, 0);
    // The reading phase does not wait here, as its input does not arrive and no output is expected
    // to be opened. The other phases poll for up to 10000 rounds.
    for (int polls = 0; c.waitForTemporary && temporaries() == 0 && polls < 10000; ++polls) {
      usleep(1000);
    }
    // Gives the tool time to get well into the phase: to block on its input, to render, or to fill
    // the pipe. For the reading phase this is the only wait.
    usleep(200000);
    kill(pid, c.signal);
    const ToolRun run = Finish(pid);
    close(writer);
    close(reader);
    // SIGTERM has to give 130 as well. A tool killed by it without handling it would be reported
    // as 128 + 15 = 143.
    EXPECT_EQ(run.status, 130) << c.phase << "\n" << run.err;
    EXPECT_NE(run.err.find("veltrix-render: error: interrupted"), std::string::npos)
        << c.phase << "\n"
        << run.err;
    EXPECT_EQ(temporaries(), 0) << c.phase;
    EXPECT_EQ(ReadText(File("out.wav")), "the previous render") << c.phase;
    EXPECT_EQ(ReadText(File("out.png")), "the previous plot") << c.phase;
  }
}

// Memory does not grow with the input's length: two hours of the built-in signal with a plot,
// and a 20-minute file resampled on the way, stay under the ceiling, and the two-hour render
// needs little more than a one-second one.
TEST_F(RenderCli, PeakMemoryDoesNotGrowWithTheInput) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory and quarantine are not the tool's";
#endif
  // Two hours at 8000 Hz are 57.6 million frames; held as stereo floats they would take about 460
  // MB, far beyond these 200 MiB. Holding the whole rendering in memory would therefore break the
  // limit.
  constexpr long kCeilingKilobytes = 200 * 1024;
  constexpr long kGrowthAllowanceKilobytes = 16 * 1024;
  constexpr int kFileRate = 8000;
  {
    SF_INFO info{};
    info.channels = 1;
    info.samplerate = kFileRate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(File("long.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    // One second of samples between -8000 and 7999, written 1200 times to make 20 minutes. Writing
    // it piece by piece keeps the test from building all 9.6 million samples itself.
    std::vector<short> second(kFileRate);
    for (int i = 0; i < kFileRate; ++i) second[i] = static_cast<short>((i * 7919) % 16000 - 8000);
    for (int s = 0; s < 20 * 60; ++s) sf_write_short(file, second.data(), kFileRate);
    sf_close(file);
  }
  const std::vector<std::string> common = {"-q", "--orbit", "2,4", "--plugin",
                                           VELTRIX_PANNING_PLUGIN};
  // Adds the shared options and returns the peak memory of that run alone. A failed run is
  // recorded with EXPECT because a lambda that returns a value cannot use ASSERT.
  const auto peak = [&](std::vector<std::string> args) {
    args.insert(args.end(), common.begin(), common.end());
    const ToolRun run = Tool(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.peakKilobytes;
  };
  const long oneSecond =
      peak({"--signal", "speech,1", "/dev/null", "--rate", "8000", "--plot", "short.png"});
  const long twoHours =
      peak({"--signal", "speech,7200", "/dev/null", "--rate", "8000", "--plot", "long.png"});
  const long resampledFile = peak({"long.wav", "/dev/null", "--rate", "16000"});
  EXPECT_LE(twoHours, kCeilingKilobytes);
  EXPECT_LE(resampledFile, kCeilingKilobytes);
  // The one-second run has the same plug-in, rate and kind of plot, so their fixed cost cancels
  // out and what remains is growth with length. This is much stricter than the ceiling.
  EXPECT_LE(twoHours, oneSecond + kGrowthAllowanceKilobytes)
      << "one second: " << oneSecond << " KB, two hours: " << twoHours << " KB";
}

// On a terminal a long job shows a bar with the time spent and left; -q silences it.
TEST_F(RenderCli, ALongJobShowsProgressOnATerminalUnlessQuiet) {
  constexpr int kQuietWaitMilliseconds = 1500;  // past the point where the bar would show
  constexpr int kBarWaitMilliseconds = 20000;   // at most, on a slow machine
  for (const bool quiet : {false, true}) {
    int master = -1;
    int slave = -1;
    // Start() sends standard error to a file, which is no terminal, so this test spawns the tool
    // itself with a pseudo-terminal in that place.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // An hour in one-frame host buffers: far longer than either wait.
    std::vector<std::string> args = {
        VELTRIX_RENDER_PATH, "--signal", "speech,3600", "/dev/null",           "--rate", "8000",
        "--buffer",          "1",        "--plugin",    VELTRIX_PANNING_PLUGIN};
    if (quiet) args.push_back("-q");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, slave, STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, master);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copy as standard error. With this one closed, the terminal's tool side
    // is open only in the tool.
    close(slave);
    // What the terminal shows, until the bar has its estimate or, when quiet, for a while.
    std::string shown;
    const auto start = std::chrono::steady_clock::now();
    const auto waited = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
          .count();
    };
    // Reads must return at once so that the loop can keep checking the clock. With nothing to
    // read, it sleeps 10 ms and tries again.
    fcntl(master, F_SETFL, O_NONBLOCK);
    // The quiet run has to wait its full 1500 ms, because absence can be shown only by waiting
    // past the point where the bar would appear. The other run stops as soon as the estimate is
    // seen and needs the 20 s only when that does not come.
    while (waited() < (quiet ? kQuietWaitMilliseconds : kBarWaitMilliseconds) &&
           (quiet || shown.find(" left") == std::string::npos)) {
      char buffer[256];
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got > 0) shown.append(buffer, static_cast<std::size_t>(got));
      if (got <= 0) usleep(10000);
    }
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    // The reading side stays open until the tool has ended, since writes to a terminal whose other
    // side is closed would fail.
    close(master);
    // Requires a real exit with code 130; unlike in Finish(), a death by SIGINT does not count
    // here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << shown;
    if (quiet) {
      EXPECT_EQ(shown.find("rendering"), std::string::npos) << shown;
    } else {
      EXPECT_NE(shown.find("rendering ["), std::string::npos) << shown;
      EXPECT_NE(shown.find("% "), std::string::npos) << shown;
      EXPECT_NE(shown.find(" elapsed, "), std::string::npos) << shown;
      EXPECT_NE(shown.find(" left"), std::string::npos) << shown;
    }
  }
}

}  // namespace
