// Build-time generator of the embedded HRIR table (abi/hrtf_table_format.h; the KEMAR set's
// sizes in binaural/hrir_table_layout.h).
//
// Reads the MIT KEMAR set (SOFA, read with libmysofa), checks it is the set the layout is made
// for, sorts its directions into elevation rings and hands the responses to hrir_processing,
// which equalises the set to a neutral diffuse field and splits each response into a
// minimum-phase response, truncated to hrir_table::kTapCount taps, and an onset delay in
// fractional frames that carries the low-frequency interaural delay.
//
// Usage: hrir_generator SET.sofa TABLE.bin [MEASURED.bin [EQUALISED.bin]] [--survey]
//   TABLE.bin      the embedded table
//   MEASURED.bin   the measured responses in table order, a reference for the tests
//   EQUALISED.bin  the same, diffuse-field equalised as the table is: the tests' reference for
//                  what the table should render
//   --survey       also print the truncation error for a range of tap counts
#include <mysofa.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "abi/hrtf_table_format.h"
#include "binaural/hrir_generator/hrir_processing.h"
#include "binaural/hrir_table_layout.h"

namespace {

namespace table = veltrix::binaural::hrir_table;
namespace processing = veltrix::binaural::hrir_processing;

struct Direction {
  double azimuthDeg;
  double elevationDeg;
  int measurement;
};

bool Fail(const std::string& message) {
  std::fprintf(stderr, "hrir_generator: %s\n", message.c_str());
  return false;
}

const char* Attribute(MYSOFA_ATTRIBUTE* attributes, const char* name) {
  for (MYSOFA_ATTRIBUTE* a = attributes; a != nullptr; a = a->next) {
    if (a->name != nullptr && std::strcmp(a->name, name) == 0) return a->value;
  }
  return "";
}

// Checks that the set is the one the table layout is made for, with the conventions relied on.
bool CheckSet(const MYSOFA_HRTF& set) {
  if (set.M != static_cast<unsigned>(table::kDirectionCount) || set.R != 2 ||
      set.N != static_cast<unsigned>(table::kMeasuredTapCount) || set.C != 3) {
    return Fail("expected " + std::to_string(table::kDirectionCount) + " directions, 2 ears, " +
                std::to_string(table::kMeasuredTapCount) + " taps; the set has " +
                std::to_string(set.M) + ", " + std::to_string(set.R) + ", " +
                std::to_string(set.N));
  }
  if (set.DataIR.elements != set.M * set.R * set.N || set.SourcePosition.elements != set.M * 3 ||
      set.ReceiverPosition.elements < 6) {
    return Fail("inconsistent array sizes");
  }
  if (set.DataSamplingRate.elements < 1 ||
      set.DataSamplingRate.values[0] != static_cast<float>(table::kSampleRateHz)) {
    return Fail("expected a sample rate of 44100 Hz");
  }
  if (std::strncmp(Attribute(set.SourcePosition.attributes, "Type"), "spherical", 9) != 0) {
    return Fail("expected spherical source positions");
  }
  for (unsigned i = 0; i < set.DataDelay.elements; ++i) {
    if (set.DataDelay.values[i] != 0.0f) return Fail("expected the delays inside the responses");
  }
  // SOFA's listener frame has +y to the left: receiver 0 must be the left ear.
  if (!(set.ReceiverPosition.values[1] > 0.0f && set.ReceiverPosition.values[4] < 0.0f)) {
    return Fail("expected receiver 0 at the left ear");
  }
  return true;
}

// Sorts the measurements into rings, checks them and fills the angles of the table.
bool BuildDirections(const MYSOFA_HRTF& set, veltrix::hrtf_table::TableContents& out,
                     table::Header& header, std::vector<Direction>& order) {
  order.clear();
  for (unsigned m = 0; m < set.M; ++m) {
    const float* p = set.SourcePosition.values + 3 * m;
    double azimuth = std::fmod(static_cast<double>(p[0]), 360.0);
    if (azimuth < 0.0) azimuth += 360.0;
    if (azimuth >= 360.0 - 1e-6) azimuth = 0.0;
    order.push_back({azimuth, static_cast<double>(p[1]), static_cast<int>(m)});
  }
  std::sort(order.begin(), order.end(), [](const Direction& a, const Direction& b) {
    if (std::abs(a.elevationDeg - b.elevationDeg) > 1e-3) return a.elevationDeg < b.elevationDeg;
    return a.azimuthDeg < b.azimuthDeg;
  });

  int ring = -1;
  int lastRingCount = 0;
  double ringElevationDeg = 0.0;
  for (int i = 0; i < table::kDirectionCount; ++i) {
    const Direction& d = order[i];
    if (ring < 0 || std::abs(d.elevationDeg - ringElevationDeg) > 1e-3) {
      if (++ring >= table::kRingCount) return Fail("more elevation rings than expected");
      ringElevationDeg = d.elevationDeg;
      lastRingCount = 0;
    } else if (d.azimuthDeg - order[i - 1].azimuthDeg < 1e-3) {
      return Fail("two measurements at one direction");
    }
    ++lastRingCount;
    // Every direction of a ring has the ring's elevation exactly, as the table's rings want.
    out.azimuthDeg.push_back(static_cast<float>(d.azimuthDeg));
    out.elevationDeg.push_back(static_cast<float>(ringElevationDeg));
  }
  if (ring != table::kRingCount - 1) return Fail("fewer elevation rings than expected");
  if (lastRingCount != 1 || ringElevationDeg != 90.0) {
    return Fail("expected a single direction at the top of the set");
  }
  out.sampleRateHz = table::kSampleRateHz;
  out.tapCount = table::kTapCount;
  header = {table::kMagic,     table::kVersion,  table::kSampleRateHz,     table::kDirectionCount,
            table::kRingCount, table::kTapCount, table::kMeasuredTapCount, {}};
  return true;
}

bool WriteFile(const std::string& path, const void* data, size_t bytes) {
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return Fail("cannot write " + temporary);
  const bool written = std::fwrite(data, 1, bytes, file) == bytes;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return Fail("cannot write " + path);
  }
  return true;
}

void Survey(const processing::ProcessedSet& processed, const float* measured, int measuredTaps) {
  std::printf("hrir_generator: truncation survey (log-spectral distance, 200 Hz to 16 kHz)\n");
  for (int taps : {64, 128, 192, 256, 320, 384, 448, 480, 512}) {
    double worst = 0.0;
    double total = 0.0;
    for (size_t index = 0; index < processed.minimumPhase.size(); ++index) {
      const float* source = measured + index * measuredTaps;
      const double lsd = processing::SpectralDistanceDb(
          processing::Truncate(processed.minimumPhase[index], taps,
                               std::min(table::kFadeTapCount, taps / 4)),
          std::vector<double>(source, source + measuredTaps), table::kSampleRateHz);
      worst = std::max(worst, lsd);
      total += lsd;
    }
    std::printf("  %3d taps: mean %.3f dB, worst %.3f dB\n", taps,
                total / processed.minimumPhase.size(), worst);
  }
}

bool Generate(const std::string& sofaPath, const std::string& tablePath,
              const std::string& measuredPath, const std::string& equalisedPath, bool survey) {
  int sofaError = 0;
  std::unique_ptr<MYSOFA_HRTF, decltype(&mysofa_free)> set(
      mysofa_load(sofaPath.c_str(), &sofaError), &mysofa_free);
  if (set == nullptr || sofaError != MYSOFA_OK) {
    return Fail("cannot read " + sofaPath + " (libmysofa error " + std::to_string(sofaError) + ")");
  }
  if (!CheckSet(*set)) return false;

  auto out = std::make_unique<veltrix::hrtf_table::TableContents>();
  table::Header header{};
  std::vector<Direction> order;
  if (!BuildDirections(*set, *out, header, order)) return false;
  if (set->SourcePosition.elements >= 3) out->distanceMetres = set->SourcePosition.values[2];

  auto measured = std::make_unique<table::MeasuredTable>();
  std::memset(measured.get(), 0, sizeof(table::MeasuredTable));
  measured->header = header;
  std::vector<processing::Direction> directions;
  for (int i = 0; i < table::kDirectionCount; ++i) {
    const float* source =
        set->DataIR.values + static_cast<size_t>(order[i].measurement) * 2 * set->N;
    std::copy(source, source + 2 * set->N,
              measured->responses + static_cast<size_t>(i) * 2 * table::kMeasuredTapCount);
    directions.push_back({order[i].azimuthDeg, order[i].elevationDeg});
  }

  // Equalised to a neutral diffuse field first, by a filter common to every response, so that
  // the interaural cues stay the measured ones.
  const processing::MeasuredSet raw{measured->responses, directions.data(), table::kDirectionCount,
                                    table::kMeasuredTapCount,
                                    static_cast<double>(table::kSampleRateHz)};
  processing::Options options;
  options.keptTapCount = table::kTapCount;
  options.fadeTapCount = table::kFadeTapCount;
  options = processing::EmbeddedProcessing(raw, options);
  auto equalised = std::make_unique<table::EqualisedTable>();
  std::memset(equalised.get(), 0, sizeof(table::EqualisedTable));
  equalised->header = header;
  equalised->header.measuredTapCount = table::kEqualisedTapCount;
  const std::vector<float> equalisedResponses =
      processing::Equalise(raw, options.equalisationFilter, table::kEqualisedTapCount);
  std::copy(equalisedResponses.begin(), equalisedResponses.end(), equalised->responses);

  processing::ProcessedSet processed;
  std::string error;
  if (!processing::ProcessSet(raw, options, processed, error)) return Fail(error);
  out->responses = processed.responses;
  out->onsetDelayFrames = processed.onsetDelayFrames;

  double worstDistanceDb = 0.0;
  double totalDistanceDb = 0.0;
  double earliest = 1e9;
  double latest = 0.0;
  for (int index = 0; index < table::kResponseCount; ++index) {
    worstDistanceDb = std::max(worstDistanceDb, processed.truncationDistanceDb[index]);
    totalDistanceDb += processed.truncationDistanceDb[index];
    earliest = std::min(earliest, static_cast<double>(out->onsetDelayFrames[index]));
    latest = std::max(latest, static_cast<double>(out->onsetDelayFrames[index]));
  }

  std::printf(
      "hrir_generator: %d directions in %d rings, %d taps; onset delays %.2f to %.2f frames; "
      "log-spectral distance of the truncation (equalised set) %.3f dB mean, %.3f dB worst\n",
      table::kDirectionCount, table::kRingCount, table::kTapCount, earliest, latest,
      totalDistanceDb / table::kResponseCount, worstDistanceDb);
  if (survey) Survey(processed, equalised->responses, table::kEqualisedTapCount);

  const std::vector<unsigned char> bytes = veltrix::hrtf_table::WriteHrtfTable(*out);
  if (const char* why = veltrix::hrtf_table::ValidateHrtfTable(bytes.data(), bytes.size())) {
    return Fail(std::string("the table does not validate: ") + why);
  }
  if (!WriteFile(tablePath, bytes.data(), bytes.size())) return false;
  if (!measuredPath.empty() &&
      !WriteFile(measuredPath, measured.get(), sizeof(table::MeasuredTable))) {
    return false;
  }
  if (!equalisedPath.empty() &&
      !WriteFile(equalisedPath, equalised.get(), sizeof(table::EqualisedTable))) {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  bool survey = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--survey") == 0) {
      survey = true;
    } else {
      paths.emplace_back(argv[i]);
    }
  }
  if (paths.size() < 2 || paths.size() > 4) {
    std::fprintf(stderr,
                 "usage: hrir_generator SET.sofa TABLE.bin [MEASURED.bin [EQUALISED.bin]] "
                 "[--survey]\n");
    return 2;
  }
  paths.resize(4);
  return Generate(paths[0], paths[1], paths[2], paths[3], survey) ? 0 : 1;
}
