// Which HRTF set the shipped plug-in renders from, heard through veltrix-render: the table that
// VELTRIX_HRTF names, a table beside the library, or the embedded set; a table that does not
// validate is passed over silently, and --hrtf refuses it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "abi/hrtf_table_format.h"

// Runs veltrix-render as a child process and tells from the level difference between the ears
// which HRTF table it used. SetUp fills a private directory with a mirrored table, a damaged one
// and a noise input. Render starts the program there with a controlled environment and collects
// its exit status, stderr text and output samples. RightMinusLeftDb reduces the samples to one
// figure: for a source on the right it is clearly positive with the embedded set and clearly
// negative with the mirrored one.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace format = veltrix::hrtf_table;

constexpr int kRate = 48000;
constexpr double kSideDb = 3.0;  // the nearer ear is at least this much louder

std::vector<unsigned char> ReadBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(file), {});
}

void WriteBytes(const fs::path& path, const std::vector<unsigned char>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// The embedded set with its ears swapped: a source on the right is heard on the left.
std::vector<unsigned char> MirroredTable() {
  std::vector<unsigned char> bytes = ReadBytes(VELTRIX_EMBEDDED_TABLE);
  format::Header h;
  std::memcpy(&h, bytes.data(), sizeof h);
  const format::Layout layout = format::LayoutFor(h.directionCount, h.tapCount);
  const std::size_t responseBytes = 4 * static_cast<std::size_t>(h.tapCount);
  std::vector<unsigned char> swap(responseBytes);
  for (std::uint32_t d = 0; d < h.directionCount; ++d) {
    // The two ears' responses of a direction lie side by side in 4-byte taps. With 128 taps a
    // response takes 512 bytes, so direction 3 starts 3072 bytes into the responses and its right
    // ear follows at 3584.
    unsigned char* left = bytes.data() + layout.responses + 2 * d * responseBytes;
    std::memcpy(swap.data(), left, responseBytes);
    std::memcpy(left, left + responseBytes, responseBytes);
    std::memcpy(left + responseBytes, swap.data(), responseBytes);
    // The two 4-byte onset delays must change places as well, or the arrival times would still
    // point to the old side.
    unsigned char* delays = bytes.data() + layout.onsetDelayFrames + 8 * d;
    std::swap_ranges(delays, delays + 4, delays + 4);
  }
  // Computed after the swaps, because a checksum of the old contents would make the table count as
  // damaged.
  h.checksum = format::Checksum(bytes.data(), bytes.size());
  std::memcpy(bytes.data(), &h, sizeof h);
  return bytes;
}

class HrtfSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/veltrix-hrtf-selection-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const std::vector<unsigned char> mirrored = MirroredTable();
    ASSERT_EQ(format::ValidateHrtfTable(mirrored.data(), mirrored.size()), nullptr);
    WriteBytes(dir_ / "mirrored.vhrtf", mirrored);
    std::vector<unsigned char> damaged = mirrored;
    // One flipped bit with the checksum left alone: the length still fits, and the table is
    // refused for its checksum.
    damaged[damaged.size() / 2] ^= 0x10;
    WriteBytes(dir_ / "damaged.vhrtf", damaged);
    WriteNoise(dir_ / "noise.wav");
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void WriteNoise(const fs::path& path) {
    std::vector<float> samples(static_cast<std::size_t>(kRate / 4) * 2);
    unsigned state = 12345;
    for (float& x : samples) {
      state = state * 1103515245u + 12345u;
      // Sixteen bits of the state, 0 to 65535, become -0.5 up to just under 0.5; 32768 gives 0.
      // The fixed seed makes the input the same on each run.
      x = 0.5f * (static_cast<float>((state >> 9) & 0xFFFF) / 32768.0f - 1.0f);
    }
    SF_INFO info{};
    info.channels = 2;
    info.samplerate = kRate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size() / 2));
    sf_close(file);
  }

  struct Run {
    // Stays -1 when the program could not be started or waited for, which matches no status the
    // tests expect.
    int status = -1;
    std::string err;
    std::vector<float> samples;  // out.wav, interleaved stereo; empty when none was written
  };

  // veltrix-render with a source 1 m to the right, VELTRIX_HRTF set to `variable` (unset when
  // empty) and `extra` options.
  Run Render(const std::string& variable, std::vector<std::string> extra) const {
    // An output left by an earlier call in the same test would otherwise be taken for this run's.
    fs::remove(dir_ / "out.wav");
    // The relative names resolve in dir_, because the child changes into it before the program
    // starts.
    std::vector<std::string> args = {VELTRIX_RENDER_PATH, "noise.wav", "out.wav", "--at", "1,0,0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // The pointers refer to the strings' own buffers, so args must not change between here and the
    // spawn.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      // A value inherited from the surrounding shell would decide the outcome, so it is dropped.
      // The = is among the 13 compared characters, so a longer name with the same beginning is
      // kept.
      if (std::strncmp(*e, "VELTRIX_HRTF=", 13) != 0) env.emplace_back(*e);
    }
    if (!variable.empty()) env.push_back("VELTRIX_HRTF=" + variable);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    Run run;
    pid_t pid = -1;
    int status = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0 &&
        waitpid(pid, &status, 0) == pid) {
      // Death by a signal gives 128 plus its number, as in a shell: signal 11 becomes 139, which
      // cannot be mistaken for the refusal status 1.
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream errors(dir_ / "stderr.txt");
    std::stringstream text;
    text << errors.rdbuf();
    run.err = text.str();

    SF_INFO info{};
    // Without an out.wav the open fails and samples stays empty, which is how the refusal test
    // sees that nothing was rendered.
    if (SNDFILE* file = sf_open((dir_ / "out.wav").c_str(), SFM_READ, &info)) {
      run.samples.resize(static_cast<std::size_t>(info.frames) * 2);
      sf_readf_float(file, run.samples.data(), info.frames);
      sf_close(file);
    }
    return run;
  }

  // Right ear's level minus the left's, in dB.
  static double RightMinusLeftDb(const std::vector<float>& samples) {
    // The tiny starting energies keep the quotient defined for empty or silent input, which gives
    // 0 dB and so fails a check in either direction. Even indices are the left ear, odd ones the
    // right; twice the amplitude on the right gives about +6 dB.
    double sum[2] = {1e-20, 1e-20};
    for (std::size_t i = 0; i < samples.size(); ++i) sum[i % 2] += double{samples[i]} * samples[i];
    return 10.0 * std::log10(sum[1] / sum[0]);
  }

  fs::path dir_;
};

TEST_F(HrtfSelection, TheNamedTableIsHeardAndABadOneFallsBackToTheEmbeddedSet) {
  // The reference for the rest of the test. Its margin is asserted first, since a change of side
  // means nothing unless the embedded set separates the ears.
  const Run embedded = Render("", {});
  ASSERT_EQ(embedded.status, 0) << embedded.err;
  ASSERT_GT(RightMinusLeftDb(embedded.samples), kSideDb);

  const Run mirrored = Render((dir_ / "mirrored.vhrtf").string(), {});
  ASSERT_EQ(mirrored.status, 0) << mirrored.err;
  EXPECT_LT(RightMinusLeftDb(mirrored.samples), -kSideDb);

  // Passed over silently: the embedded set's rendering, bit for bit, and nothing on stderr.
  for (const char* bad : {"damaged.vhrtf", "missing.vhrtf", "noise.wav"}) {
    const Run fallback = Render((dir_ / bad).string(), {});
    ASSERT_EQ(fallback.status, 0) << bad << ": " << fallback.err;
    EXPECT_EQ(fallback.samples, embedded.samples) << bad;
    EXPECT_EQ(fallback.err.find("VELTRIX_HRTF"), std::string::npos) << fallback.err;
  }
}

TEST_F(HrtfSelection, ATableBesideTheLibraryIsUsed) {
  // A copy of the library lets a table be placed beside it without touching the directory it was
  // built in.
  const fs::path library = dir_ / fs::path(VELTRIX_PLUGIN_PATH).filename();
  fs::copy_file(VELTRIX_PLUGIN_PATH, library);
  fs::copy_file(dir_ / "mirrored.vhrtf", dir_ / "veltrix_spatializer.vhrtf");
  const Run beside = Render("", {"--plugin", library.string()});
  ASSERT_EQ(beside.status, 0) << beside.err;
  EXPECT_LT(RightMinusLeftDb(beside.samples), -kSideDb);
  // The variable comes first.
  const Run named = Render(VELTRIX_EMBEDDED_TABLE, {"--plugin", library.string()});
  ASSERT_EQ(named.status, 0) << named.err;
  // The mirrored table still lies beside the library, so a louder right ear shows that it was
  // passed over.
  EXPECT_GT(RightMinusLeftDb(named.samples), kSideDb);
}

TEST_F(HrtfSelection, RenderTakesATableAndRefusesABadOne) {
  const Run chosen = Render("", {"--hrtf", "mirrored.vhrtf"});
  ASSERT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_LT(RightMinusLeftDb(chosen.samples), -kSideDb);

  struct Case {
    const char* file;
    const char* reason;
  };
  const Case cases[] = {
      {"damaged.vhrtf", "wrong checksum"},
      {"noise.wav", "not an HRTF table"},
      {"missing.vhrtf", "cannot open"},
  };
  for (const Case& c : cases) {
    const Run refused = Render("", {"--hrtf", c.file});
    EXPECT_EQ(refused.status, 1) << c.file;
    EXPECT_NE(refused.err.find(c.reason), std::string::npos) << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    EXPECT_TRUE(refused.samples.empty()) << c.file;
  }
}

}  // namespace
