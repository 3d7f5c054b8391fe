// veltrix-hrtf end to end: the MIT KEMAR set converts to exactly the embedded table; synthetic
// sets of a rigid spherical head, written as SOFA files, convert and render (through
// veltrix-render and the shipped plug-in) the model's interaural time and level differences;
// damaged files are refused with their reasons.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sofa_writer.h"
#include "tests/support/sphere_head_model.h"

// POSIX leaves the declaration of environ to the program; Tool passes it to posix_spawn so that
// the tools run with the test's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using veltrix::testing::Cues;
using veltrix::testing::SofaContents;

constexpr int kImpulseFrame = 3000;  // past the first block, whose filters fade in from the front
// Leaves 8192 - 3000 = 5192 frames after the impulse for the rendered response to ring out.
constexpr int kRenderFrames = 8192;

// A file that can't be opened gives an empty vector rather than an error, so a caller that
// compares two files must first check that one of them has content.
std::vector<unsigned char> ReadBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(file), {});
}

// A set of the spherical head on `grid` (azimuth, elevation, distance per direction).
SofaContents SphereSet(const std::vector<double>& grid, double rateHz, int taps) {
  SofaContents c;
  c.sampleRateHz = rateHz;
  c.tapCount = taps;
  c.positions = grid;
  // The grid is flat, three numbers per direction, hence the step of 3. The distance at i + 2 goes
  // into the set's positions but not into the response, which depends here on the angles, rate and
  // taps alone.
  for (size_t i = 0; i < grid.size(); i += 3) {
    const std::vector<float> pair =
        veltrix::testing::SphereHeadResponses(grid[i], grid[i + 1], rateHz, taps);
    // Responses follow the order of the positions, 2 * taps floats per direction: the whole of one
    // ear, then the whole of the other. The damage cases below index into this layout.
    c.responses.insert(c.responses.end(), pair.begin(), pair.end());
  }
  return c;
}

// 50 directions spread evenly but irregularly (a Fibonacci lattice: no two at one elevation),
// about 29 degrees apart.
constexpr int kSparseCount = 50;
std::vector<double> SparseGrid() {
  std::vector<double> grid;
  // The golden angle, 180 * (3 - 2.23607) = 137.508 degrees. Successive directions turn by it, so
  // no two of them line up in azimuth.
  const double golden = 180.0 * (3.0 - std::sqrt(5.0));  // degrees
  for (int i = 0; i < kSparseCount; ++i) {
    // Equal steps in height cut the sphere into bands of equal area, which keeps the density even.
    // With 50 points z runs from 0.98 down to -0.98 in steps of 0.04, so the elevations stay
    // within about 78.5 degrees and never reach a pole.
    const double z = 1.0 - (2.0 * i + 1.0) / kSparseCount;
    grid.insert(grid.end(),
                {std::fmod(golden * i, 360.0), std::asin(z) * 180.0 / std::numbers::pi, 1.0});
  }
  return grid;
}

// Gives each test a fresh directory, in which the helpers write their inputs and the tools run as
// child processes. Tests therefore see a tool as a user does: by its exit status, its two output
// streams and the files it leaves.
class HrtfConverter : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/veltrix-hrtf-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path File(const std::string& name) const { return dir_ / name; }

  struct Run {
    // Stays -1 if the process could not be started or waited for, a value that no exit status or
    // signal can produce.
    int status = -1;
    std::string out;
    std::string err;
  };

  // Takes the arguments by value because argv holds pointers into these very strings, which must
  // stay alive and unmoved until the child has been spawned. The first argument is the program's
  // path; posix_spawn does not search PATH for it.
  Run Tool(std::vector<std::string> args) const {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Truncation matters because every run in a test reuses the same two files: without it the end
    // of a longer earlier output would remain after a shorter one.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, File("stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, File("stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child starts in the test's directory, so callers can pass bare names such as "out.wav"
    // and find the results through File().
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    Run run;
    pid_t pid = -1;
    int status = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
        waitpid(pid, &status, 0) == pid) {
      // Death by a signal is reported as shells do, 128 plus its number: a segmentation fault (11)
      // gives 139. A crash thus can't pass for the status 1 or 2 that the refusal tests expect.
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    auto text = [&](const char* name) {
      std::ifstream file(File(name));
      std::stringstream s;
      s << file.rdbuf();
      return s.str();
    };
    // Read only after waitpid has returned, when the child has finished writing.
    run.out = text("stdout.txt");
    run.err = text("stderr.txt");
    return run;
  }

  Run Hrtf(std::vector<std::string> args) const {
    args.insert(args.begin(), VELTRIX_HRTF_PATH);
    return Tool(std::move(args));
  }

  // Returns void because ASSERT_TRUE leaves the function with a plain return.
  void WriteSofa(const std::string& name, const SofaContents& contents) const {
    std::string error;
    ASSERT_TRUE(veltrix::testing::WriteSofa(File(name).string(), contents, error)) << error;
  }

  // The interaural cues that the plug-in renders from `table` for a source 1 m away at
  // `azimuthDeg`, `elevationDeg` (the set's angles), for an impulse at `rateHz`.
  Cues RenderedCues(const std::string& table, double azimuthDeg, double elevationDeg,
                    int rateHz) const {
    // Interleaved stereo, two floats per frame. The impulse sits at indices 6000 and 6001, equal
    // in both channels, so the input itself carries no difference between the ears.
    std::vector<float> impulse(static_cast<size_t>(kRenderFrames) * 2, 0.0f);
    impulse[2 * kImpulseFrame] = impulse[2 * kImpulseFrame + 1] = 1.0f;
    SF_INFO info{};
    info.channels = 2;
    info.samplerate = rateHz;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* in = sf_open(File("impulse.wav").c_str(), SFM_WRITE, &info);
    // NaN cues make the caller's EXPECT_NEAR fail, since no comparison with NaN holds. This
    // function returns a value and so can't use the ASSERT macros.
    if (in == nullptr) return {std::nan(""), std::nan("")};
    sf_writef_float(in, impulse.data(), kRenderFrames);
    // Closing completes the file, which must happen before the renderer opens it.
    sf_close(in);

    const double a = azimuthDeg * std::numbers::pi / 180.0;
    const double e = elevationDeg * std::numbers::pi / 180.0;
    // The set's azimuth 90 is the left, the host's -x; +z is ahead.
    std::ostringstream at;
    // For example, azimuth 60 at elevation 0 gives about -0.866,0,0.5: to the left and ahead.
    // Azimuth 300 gives +0.866 for x, the mirror image on the right. The vector has length 1,
    // hence the distance of 1 m.
    at << -std::cos(e) * std::sin(a) << ',' << std::sin(e) << ',' << std::cos(e) * std::cos(a);
    const Run run = Tool({VELTRIX_RENDER_PATH, "impulse.wav", "out.wav", "--hrtf", table, "--at",
                          at.str(), "--param", "Environment=3", "--quiet"});
    EXPECT_EQ(run.status, 0) << run.err;
    SF_INFO outInfo{};
    SNDFILE* out = sf_open(File("out.wav").c_str(), SFM_READ, &outInfo);
    if (out == nullptr) return {std::nan(""), std::nan("")};
    // Two samples per frame: the rendered file is taken to be stereo, as the input is.
    std::vector<float> samples(static_cast<size_t>(outInfo.frames) * 2);
    sf_readf_float(out, samples.data(), outInfo.frames);
    sf_close(out);
    std::vector<float> ears[2];
    // Even samples go to the first ear and odd ones to the second, the same order in which the
    // model's pair is split below. Swapping either would flip the sign of both cues.
    for (size_t i = 0; i < samples.size(); ++i) ears[i % 2].push_back(samples[i]);
    return veltrix::testing::InterauralCues(ears[0], ears[1], rateHz);
  }

  fs::path dir_;
};

TEST_F(HrtfConverter, KemarConvertsToExactlyTheEmbeddedTable) {
  const Run run = Hrtf({"convert", VELTRIX_KEMAR_SOFA, "kemar.vhrtf"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Fixes how much the converter trims: 480 of the 512 taps measured are kept.
  EXPECT_NE(run.out.find("710 directions, 44100 Hz, 480 taps kept of 512"), std::string::npos)
      << run.out;
  const std::vector<unsigned char> converted = ReadBytes(File("kemar.vhrtf"));
  const std::vector<unsigned char> embedded = ReadBytes(VELTRIX_EMBEDDED_TABLE);
  // A missing file reads as empty, and two empty vectors would compare equal.
  ASSERT_FALSE(embedded.empty());
  // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps a failure from printing the contents of
  // both tables.
  EXPECT_TRUE(converted == embedded) << "the converted set renders exactly as the embedded one";

  const Run check = Hrtf({"check", "kemar.vhrtf"});
  ASSERT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.out.find("HRTF table, 710 directions, 44100 Hz, 480 taps, measured at 1.40 m"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("largest gap"), std::string::npos) << check.out;
  // The same command accepts the source set too and reports its full 512 taps, before any
  // trimming.
  const Run sofa = Hrtf({"check", VELTRIX_KEMAR_SOFA});
  ASSERT_EQ(sofa.status, 0) << sofa.err;
  EXPECT_NE(sofa.out.find("SOFA SimpleFreeFieldHRIR, 710 directions, 44100 Hz, 512 taps"),
            std::string::npos)
      << sofa.out;
}

// Tolerances of the rendered cues against the model's, at measured directions and between them.
struct CueTolerance {
  double itdSeconds;
  double ildDb;
};
// For scale, one sample at 44.1 kHz lasts 22.7 us, so 5 us is less than a quarter of a sample,
// while the 40 us allowed on the sparse grid is nearly two.
constexpr CueTolerance kAtMeasuredDirections = {5e-6, 0.15};
constexpr CueTolerance kBetweenOnTheFineGrid = {10e-6, 0.2};    // 5 degrees apart
constexpr CueTolerance kBetweenOnTheSparseGrid = {40e-6, 1.0};  // about 29 degrees apart

// The directions lie within 60 degrees of the median plane: nearer the interaural axis the
// model's 8.75 cm head has a low-frequency ITD (775 us at the axis) longer than the longest
// that the processing fits (a large adult head's), which limits it there by design.
TEST_F(HrtfConverter, SphericalHeadSetsRenderTheModelsCues) {
  struct Direction {
    double azimuthDeg;
    double elevationDeg;
    // Points at one of the constants above, which outlive every case; nothing is owned here.
    const CueTolerance* tolerance;
  };
  struct Case {
    const char* name;
    std::vector<double> grid;
    int rateHz;
    int taps;
    std::vector<Direction> directions;
  };
  // Directions marked as measured are points of their own grid, and the others fall between
  // points: 52.5, 12.5 is the middle of a 5-degree cell. The sparse grid's measured directions are
  // taken from SparseGrid() by index, three numbers each, because its angles are not round.
  const Case cases[] = {
      {"5-degree grid, 44.1 kHz, 512 taps",
       veltrix::testing::EquiangularGrid(5.0),
       44100,
       512,
       {{60, 0, &kAtMeasuredDirections},
        {30, 0, &kAtMeasuredDirections},
        {300, 45, &kAtMeasuredDirections},
        {52.5, 12.5, &kBetweenOnTheFineGrid},
        {247, -33, &kBetweenOnTheFineGrid}}},
      {"irregular sparse grid of 50 directions, 44.1 kHz, 512 taps",
       SparseGrid(),
       44100,
       512,
       {{SparseGrid()[3 * 20], SparseGrid()[3 * 20 + 1], &kAtMeasuredDirections},
        {SparseGrid()[3 * 31], SparseGrid()[3 * 31 + 1], &kAtMeasuredDirections},
        {120, 10, &kBetweenOnTheSparseGrid},
        {45, 15, &kBetweenOnTheSparseGrid},
        {250, -20, &kBetweenOnTheSparseGrid},
        {160, 50, &kBetweenOnTheSparseGrid}}},
      {"15-degree grid, 48 kHz, 256 taps",
       veltrix::testing::EquiangularGrid(15.0),
       48000,
       256,
       {{300, 0, &kAtMeasuredDirections}, {60, 30, &kAtMeasuredDirections}}},
  };
  for (const Case& c : cases) {
    // Adds the case's name to any failure below, including those raised inside the helpers.
    SCOPED_TRACE(c.name);
    WriteSofa("sphere.sofa", SphereSet(c.grid, c.rateHz, c.taps));
    const Run convert = Hrtf({"convert", "sphere.sofa", "sphere.vhrtf"});
    // Stops the test here, because every case writes the same file names and the directions would
    // otherwise be rendered from an earlier case's table.
    ASSERT_EQ(convert.status, 0) << convert.err;
    for (const Direction& d : c.directions) {
      // The model is evaluated at the exact direction asked for, even where the set has no
      // measurement, so between grid points this checks the interpolation against the true answer
      // and not against a neighbour.
      const std::vector<float> pair =
          veltrix::testing::SphereHeadResponses(d.azimuthDeg, d.elevationDeg, c.rateHz, c.taps);
      const Cues model = veltrix::testing::InterauralCues(
          std::vector<float>(pair.begin(), pair.begin() + c.taps),
          std::vector<float>(pair.begin() + c.taps, pair.end()), c.rateHz);
      const Cues rendered = RenderedCues("sphere.vhrtf", d.azimuthDeg, d.elevationDeg, c.rateHz);
      EXPECT_NEAR(rendered.itdSeconds, model.itdSeconds, d.tolerance->itdSeconds)
          << "azimuth " << d.azimuthDeg << ", elevation " << d.elevationDeg;
      EXPECT_NEAR(rendered.ildDb, model.ildDb, d.tolerance->ildDb)
          << "azimuth " << d.azimuthDeg << ", elevation " << d.elevationDeg;
    }
  }
}

TEST_F(HrtfConverter, DamagedSofaFilesAreRefusedWithTheirReasons) {
  // A small set, 32 taps per ear and so 64 floats per direction, keeps the many conversions quick.
  // It is the common starting point, and each case changes one property of it.
  const SofaContents valid = SphereSet(veltrix::testing::EquiangularGrid(30.0), 8000, 32);
  struct Case {
    const char* name;
    std::function<void(SofaContents&)> damage;
    // Text that must appear in the error output, so a file refused for some other reason fails the
    // test.
    const char* reason;
  };
  const Case cases[] = {
      {"another convention", [](SofaContents& c) { c.convention = "GeneralFIR"; },
       "not SimpleFreeFieldHRIR"},
      {"one receiver",
       [](SofaContents& c) {
         c.receiverCount = 1;
         // Halved along with the receiver count, so that the data still fits the declared
         // dimensions and the count alone is wrong.
         c.responses.resize(c.responses.size() / 2);
       },
       "1 receivers, not 2 ears"},
      {"a rate per measurement", [](SofaContents& c) { c.ratePerMeasurement = true; },
       "Data.SamplingRate"},
      {"rate", [](SofaContents& c) { c.sampleRateHz = 4000; }, "sample rate"},
      {"nan", [](SofaContents& c) { c.responses[40] = std::nanf(""); }, "NaN or infinite"},
      {"infinity", [](SofaContents& c) { c.responses[3] = std::numeric_limits<float>::infinity(); },
       "NaN or infinite"},
      {"silent response", [](SofaContents& c) { std::fill_n(c.responses.begin() + 64, 32, 0.0f); },
       "all-zero"},
      {"duplicate",
       [](SofaContents& c) {
         // Indices 9 and 10 are the azimuth and elevation of the fourth direction; they take the
         // values of the third, at 6 and 7.
         c.positions[9] = c.positions[6];
         c.positions[10] = c.positions[7];
       },
       "duplicate directions"},
      {"ears on one side", [](SofaContents& c) { c.receivers[4] = 0.0875; }, "one side"},
      {"a cap above the head",
       [](SofaContents& c) {
         // Starts at 1 and steps by 3 to touch the elevations only.
         for (size_t i = 1; i < c.positions.size(); i += 3) {
           // Maps -90 to 50, 0 to 70 and 90 to 90. Different elevations stay different, so the
           // squeeze does not merge rings into duplicates.
           c.positions[i] = 50.0 + (c.positions[i] + 90.0) * 40.0 / 180.0;  // 50 to 90 degrees
         }
       },
       "covers less than a hemisphere"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so damage does not add up from one to the next.
    SofaContents contents = valid;
    c.damage(contents);
    WriteSofa("damaged.sofa", contents);
    for (const char* command : {"convert", "check"}) {
      // Wrapping the literal in std::string compares the text; two char pointers would compare
      // addresses.
      const Run run = command == std::string("convert")
                          ? Hrtf({command, "damaged.sofa", "out.vhrtf"})
                          : Hrtf({command, "damaged.sofa"});
      EXPECT_EQ(run.status, 1) << c.name << ' ' << command;
      EXPECT_NE(run.err.find(c.reason), std::string::npos) << c.name << ": " << run.err;
      // Exactly one newline: the reason is a single line, with no second message after it.
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      // A refused conversion must not leave a partial table behind. No case here is expected to
      // create this file, so it can't be a leftover.
      EXPECT_FALSE(fs::exists(File("out.vhrtf"))) << c.name;
    }
  }
  // A file that is no SOFA file, and one that is missing.
  std::ofstream(File("text.sofa")) << "not a set\n";
  EXPECT_NE(Hrtf({"convert", "text.sofa", "out.vhrtf"}).err.find("not a readable SOFA file"),
            std::string::npos);
  EXPECT_EQ(Hrtf({"check", "missing.sofa"}).status, 1);
  // A command line without its files gives 2, distinct from the 1 for input that is refused.
  EXPECT_EQ(Hrtf({"convert"}).status, 2);
}

TEST_F(HrtfConverter, DamagedTablesAreRefusedByCheck) {
  WriteSofa("small.sofa", SphereSet(veltrix::testing::EquiangularGrid(30.0), 8000, 32));
  ASSERT_EQ(Hrtf({"convert", "small.sofa", "small.vhrtf"}).status, 0);
  const std::vector<unsigned char> valid = ReadBytes(File("small.vhrtf"));
  // Shows that the undamaged table passes, so each refusal below comes from the damage alone.
  ASSERT_EQ(Hrtf({"check", "small.vhrtf"}).status, 0);
  struct Case {
    const char* name;
    std::function<void(std::vector<unsigned char>&)> damage;
    const char* reason;
  };
  // The first two cases change the length by one byte either way; the last two keep it and alter
  // one byte. Flipping a bit with XOR is sure to change the byte, whatever its value, where
  // assigning a constant might not.
  const Case cases[] = {
      {"truncated", [](auto& b) { b.resize(b.size() - 1); }, "truncated"},
      {"oversized", [](auto& b) { b.push_back(0); }, "oversized"},
      {"another version", [](auto& b) { b[4] = 9; }, "another format version"},
      {"damaged", [](auto& b) { b[b.size() / 2] ^= 0x20; }, "wrong checksum"},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> bytes = valid;
    c.damage(bytes);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool reads it. Opening it truncates what the previous case wrote.
    std::ofstream(File("bad.vhrtf"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    const Run run = Hrtf({"check", "bad.vhrtf"});
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << c.name << ": " << run.err;
  }
}

}  // namespace
