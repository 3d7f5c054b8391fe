// veltrix-hrtf: converts a measured HRIR set (SOFA, SimpleFreeFieldHRIR) into the plug-in's table
// format with the same processing as the embedded set, and checks tables and SOFA files.
//
//   veltrix-hrtf convert IN.sofa OUT.vhrtf
//   veltrix-hrtf check FILE
//
// A failure prints one line on stderr and exits 1 (2 for a command-line mistake); convert then
// leaves no file behind.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "abi/hrtf_table_format.h"
#include "binaural/hrir_generator/hrir_processing.h"
#include "binaural/hrir_generator/sofa_set.h"

namespace {

namespace format = veltrix::hrtf_table;
namespace processing = veltrix::binaural::hrir_processing;
namespace sofa = veltrix::binaural::sofa;

// The embedded set keeps 480 of 512 taps at 44.1 kHz (10.9 ms); other sets keep as long, at
// their own rate, within what the format takes.
constexpr double kKeptSeconds = 480.0 / 44100.0;
constexpr int kFadeTapCount = 16;

int Fail(const std::string& path, const std::string& message) {
  std::fprintf(stderr, "veltrix-hrtf: %s: %s\n", path.c_str(), message.c_str());
  return 1;
}

// The next multiple of 16 by integer division: 17 gives 32 / 16 * 16 = 32, while 16 gives 31 / 16
// * 16 = 16.
int RoundUp16(int taps) { return (taps + 15) / 16 * 16; }

bool ReadFile(const std::string& path, std::vector<unsigned char>& bytes, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  // Nothing longer than the largest table is read.
  const std::size_t limit =
      format::LayoutFor(format::kMaxDirectionCount, format::kMaxTapCount).fileBytes + 1;
  // One byte more than the largest table, so a longer file still arrives with a size that no table
  // within the limits has.
  bytes.resize(limit);
  const std::size_t size = std::fread(bytes.data(), 1, limit, file);
  // A short count can mean the end of the file or an error; the stream's error flag tells them
  // apart and must be read before fclose ends the stream.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    error = "cannot read";
    return false;
  }
  bytes.resize(size);
  return true;
}

// Writes beside the target and renames at the end, so that a failure while writing leaves an
// existing file at `path` as it was and no half-written table under its name.
bool WriteFile(const std::string& path, const std::vector<unsigned char>& bytes,
               std::string& error) {
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) {
    error = std::string("cannot write: ") + std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Closing can flush the last buffered bytes, so a full disk may show only here. It is a
  // statement of its own so that the file is closed even after a short write.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    error = "cannot write";
    return false;
  }
  return true;
}

void Describe(const std::string& path, const char* kind, std::uint32_t directions,
              std::uint32_t rateHz, std::uint32_t taps, double distanceMetres,
              const format::Coverage& coverage) {
  std::printf(
      "%s: %s, %u directions, %u Hz, %u taps, measured at %.2f m; covers %.1f%% of the sphere "
      "(points within %.0f degrees of a direction), largest gap %.1f degrees\n",
      path.c_str(), kind, directions, rateHz, taps, distanceMetres,
      100.0 * coverage.coveredFraction, format::kCoverageRadiusDeg, coverage.largestGapDeg);
}

// Why a set's directions are not enough, or null: the table's rules, told before converting.
const char* CoverageProblem(const format::Coverage& coverage) {
  if (coverage.coveredFraction < format::kMinCoveredFraction)
    return "covers less than a hemisphere";
  if (coverage.largestGapDeg > format::kMaxLargestGapDeg) {
    return "directions all on one side of the listener";
  }
  return nullptr;
}

format::Coverage SofaCoverage(const sofa::SofaSet& set) {
  return format::CoverageOf(static_cast<std::uint32_t>(set.directions.size()),
                            [&](std::uint32_t i, double& azimuth, double& elevation) {
                              azimuth = set.directions[i].azimuthDeg;
                              elevation = set.directions[i].elevationDeg;
                            });
}

// Reads the set, judges its coverage before the costly processing, pads, processes, adds the
// separate delays, then builds and validates the table in memory. A refusal before WriteFile
// leaves the output path untouched.
int Convert(const std::string& in, const std::string& out) {
  sofa::SofaSet set;
  std::string error;
  if (!sofa::ReadSofaSet(in, set, error)) return Fail(in, error);
  if (const char* problem = CoverageProblem(SofaCoverage(set))) return Fail(in, problem);

  // Responses padded with zeros to a multiple of 16 taps (the padding changes nothing heard).
  const int measuredTaps = RoundUp16(std::max(set.tapCount, 16));
  const int directions = static_cast<int>(set.directions.size());
  std::vector<float> padded(static_cast<size_t>(directions) * 2 * measuredTaps, 0.0f);
  // `r` counts responses, two per direction. With 100 measured taps and a padded length of 112,
  // response 3 moves from sample 300 to sample 336, and the last 12 samples of its slot stay zero.
  for (int r = 0; r < directions * 2; ++r) {
    std::copy_n(set.responses.begin() + static_cast<size_t>(r) * set.tapCount, set.tapCount,
                padded.begin() + static_cast<size_t>(r) * measuredTaps);
  }
  const int longest =
      std::min<int>(format::kMaxTapCount, set.sampleRateHz / format::kRateToMaxTaps / 16 * 16);
  // At 48 kHz the kept time is 522.4 taps, taken up to 523 and then to 528; a set measured with
  // 256 taps is still held to 256. The three bounds are multiples of 16, and so is the result.
  const int kept =
      std::min({measuredTaps,
                RoundUp16(static_cast<int>(std::ceil(kKeptSeconds * set.sampleRateHz))), longest});

  const processing::MeasuredSet input{padded.data(), set.directions.data(), directions,
                                      measuredTaps, static_cast<double>(set.sampleRateHz)};
  processing::Options options;
  options.keptTapCount = kept;
  // Short responses fade over a quarter of their length: 16 kept taps give 4, and from 64 on the
  // full 16 apply.
  options.fadeTapCount = std::min(kFadeTapCount, kept / 4);
  // The equalisation filter is derived from this set itself, so ProcessSet must get the same
  // input.
  options = processing::EmbeddedProcessing(input, options);
  processing::ProcessedSet processed;
  if (!processing::ProcessSet(input, options, processed, error)) return Fail(in, error);

  format::TableContents contents;
  contents.sampleRateHz = static_cast<std::uint32_t>(set.sampleRateHz);
  contents.tapCount = static_cast<std::uint32_t>(kept);
  contents.distanceMetres = static_cast<float>(set.distanceMetres);
  for (const processing::Direction& d : set.directions) {
    contents.azimuthDeg.push_back(static_cast<float>(d.azimuthDeg));
    contents.elevationDeg.push_back(static_cast<float>(d.elevationDeg));
  }
  contents.onsetDelayFrames = processed.onsetDelayFrames;
  // Both arrays run per direction, left then right, in measurement order, so one index fits both:
  // an onset of 12.5 frames with 3 frames of Data.Delay is stored as 15.5.
  for (size_t i = 0; i < contents.onsetDelayFrames.size(); ++i) {
    contents.onsetDelayFrames[i] += set.extraDelayFrames[i];
  }
  contents.responses = std::move(processed.responses);
  const std::vector<unsigned char> bytes = format::WriteHrtfTable(contents);
  // The same validation that Check runs on a table, done here on the bytes in memory before a file
  // exists.
  if (const char* why = format::ValidateHrtfTable(bytes.data(), bytes.size())) {
    return Fail(in, std::string("the converted table would not load: ") + why);
  }
  if (!WriteFile(out, bytes, error)) return Fail(out, error);
  double worstDb = 0.0;
  for (double db : processed.truncationDistanceDb) worstDb = std::max(worstDb, db);
  std::printf(
      "veltrix-hrtf: %d directions, %d Hz, %d taps kept of %d (truncation %.3f dB worst) "
      "-> %s\n",
      directions, set.sampleRateHz, kept, set.tapCount, worstDb, out.c_str());
  return 0;
}

// Tells a table from a SOFA file by its first four bytes, not by its name.
int Check(const std::string& path) {
  std::vector<unsigned char> bytes;
  std::string error;
  if (!ReadFile(path, bytes, error)) return Fail(path, error);
  std::uint32_t magic = 0;
  if (bytes.size() >= 4) std::memcpy(&magic, bytes.data(), 4);
  if (magic == format::kMagic) {
    // Validation comes before the header is used, because directionCount and tapCount decide the
    // offsets read below.
    if (const char* why = format::ValidateHrtfTable(bytes.data(), bytes.size())) {
      return Fail(path, why);
    }
    format::Header h;
    std::memcpy(&h, bytes.data(), sizeof h);
    const format::Layout layout = format::LayoutFor(h.directionCount, h.tapCount);
    const format::Coverage coverage =
        format::CoverageOf(h.directionCount, [&](std::uint32_t i, double& a, double& e) {
          a = format::ReadFloat(bytes.data(), layout.azimuthDeg + 4 * i);
          e = format::ReadFloat(bytes.data(), layout.elevationDeg + 4 * i);
        });
    Describe(path, "HRTF table", h.directionCount, h.sampleRateHz, h.tapCount, h.distanceMetres,
             coverage);
    return 0;
  }
  bytes.clear();
  sofa::SofaSet set;
  if (!sofa::ReadSofaSet(path, set, error)) return Fail(path, error);
  const format::Coverage coverage = SofaCoverage(set);
  // Refuses on coverage as Convert does, but runs neither the processing nor the table validation,
  // so convert can still refuse a set that passes here.
  if (const char* problem = CoverageProblem(coverage)) return Fail(path, problem);
  Describe(path, "SOFA SimpleFreeFieldHRIR", static_cast<std::uint32_t>(set.directions.size()),
           static_cast<std::uint32_t>(set.sampleRateHz), static_cast<std::uint32_t>(set.tapCount),
           set.distanceMetres, coverage);
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: veltrix-hrtf convert IN.sofa OUT.vhrtf\n"
               "       veltrix-hrtf check FILE     (a table or a SOFA file)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // argc counts the program name, so convert with its two paths makes 4. A wrong count or an
  // unknown word falls through to the usage text and exit code 2.
  if (argc == 4 && std::strcmp(argv[1], "convert") == 0) return Convert(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "check") == 0) return Check(argv[2]);
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    // Asking for help is no mistake, so the 2 that Usage returns is dropped for 0.
    Usage();
    return 0;
  }
  return Usage();
}
