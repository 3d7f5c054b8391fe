/*
 * Turns a SOFA file into plain arrays in the layout the HRIR processing reads, or refuses it with
 * one line of reason. Convention, counts, field sizes, sample rate and finite values are checked
 * before the samples are indexed by those counts. Responses and separate delays are copied under
 * one shared decision on which receiver is the left ear, so the two cannot disagree. Directions,
 * responses and delays stay in the file's measurement order; the search for duplicates, which
 * comes last, sorts indices only.
 */
#include "binaural/hrir_generator/sofa_set.h"

#include <mysofa.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>

#include "abi/hrtf_table_format.h"

namespace veltrix::binaural::sofa {
namespace {

namespace format = hrtf_table;

constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;
constexpr double kSameAngleDeg = 1e-3;  // directions closer than this in both angles are one

// Returns a copy, so the result stays valid after the set is freed. Entries without a name or a
// value are passed over, since neither strcmp nor the string constructor takes null.
std::string Attribute(MYSOFA_ATTRIBUTE* attributes, const char* name) {
  for (MYSOFA_ATTRIBUTE* a = attributes; a != nullptr; a = a->next) {
    if (a->name != nullptr && std::strcmp(a->name, name) == 0 && a->value != nullptr) {
      return a->value;
    }
  }
  return "";
}

bool Finite(const MYSOFA_ARRAY& array) {
  for (unsigned i = 0; i < array.elements; ++i) {
    if (!std::isfinite(array.values[i])) return false;
  }
  return true;
}

std::string Angles(const hrir_processing::Direction& d) {
  char text[64];
  std::snprintf(text, sizeof text, "azimuth %.2f, elevation %.2f", d.azimuthDeg, d.elevationDeg);
  return text;
}

}  // namespace

bool ReadSofaSet(const std::string& path, SofaSet& out, std::string& error) {
  // Clears what an earlier call left. A refusal after this point can leave the set partly filled,
  // so only a true return makes it usable.
  out = SofaSet();
  int code = 0;
  std::unique_ptr<MYSOFA_HRTF, decltype(&mysofa_free)> set(mysofa_load(path.c_str(), &code),
                                                           &mysofa_free);
  if (set == nullptr || code != MYSOFA_OK) {
    error = "not a readable SOFA file (libmysofa error " + std::to_string(code) + ")";
    return false;
  }
  const std::string convention = Attribute(set->attributes, "SOFAConventions");
  if (convention != "SimpleFreeFieldHRIR") {
    error = "SOFA convention \"" + convention + "\", not SimpleFreeFieldHRIR";
    return false;
  }
  if (set->M < 1 || set->N < 1 || set->DataIR.values == nullptr || set->DataIR.elements == 0) {
    error = "empty set: no measurements or no taps";
    return false;
  }
  if (set->R != 2) {
    error = std::to_string(set->R) + " receivers, not 2 ears";
    return false;
  }
  // This limit and the next come before the size products below: with at most 4096 measurements, 2
  // ears and 2048 taps, M * R * N reaches 16777216 at most and cannot wrap, and the later casts to
  // int are exact.
  if (set->M > format::kMaxDirectionCount) {
    error = std::to_string(set->M) + " measurements, more than 4096";
    return false;
  }
  if (set->N > format::kMaxTapCount) {
    error = std::to_string(set->N) + " taps, more than 2048";
    return false;
  }
  if (set->C != 3 || set->DataIR.elements != set->M * set->R * set->N ||
      set->SourcePosition.elements != set->M * 3 || set->ReceiverPosition.elements < 6) {
    error =
        "mismatched fields: Data.IR, SourcePosition or ReceiverPosition sizes do not match M, "
        "R and N";
    return false;
  }
  if (set->DataSamplingRate.elements != 1 || set->DataSamplingRate.values == nullptr) {
    error = "missing or mismatched Data.SamplingRate (one rate for every measurement)";
    return false;
  }
  const double rate = set->DataSamplingRate.values[0];
  // A negated range, so that a NaN rate, which compares false with both bounds, is refused too. A
  // rate such as 44100.5 is refused because the set holds its rate as an int.
  if (!(rate >= format::kMinSampleRateHz && rate <= format::kMaxSampleRateHz) ||
      rate != std::round(rate)) {
    error = "sample rate " + std::to_string(rate) + " Hz: not a whole rate from 8000 to 192000 Hz";
    return false;
  }
  if (!Finite(set->DataIR)) {
    error = "Data.IR holds NaN or infinite samples";
    return false;
  }
  if (!Finite(set->SourcePosition) || !Finite(set->ReceiverPosition) || !Finite(set->DataDelay)) {
    error = "positions or delays hold NaN or infinite values";
    return false;
  }
  // SOFA's listener frame has +y to the left: receiver 0 at +y is the left ear.
  const float* receivers = set->ReceiverPosition.values;
  bool swapEars = false;
  // Elements 1 and 4 are the y coordinates of receivers 0 and 1. With -0.09 and 0.09 receiver 0 is
  // the right ear and the ears are swapped on copying; with both at 0 the file's order stands.
  if (receivers[1] < receivers[4]) {
    swapEars = true;
  } else if (receivers[1] == receivers[4] && receivers[1] != 0.0f) {
    error = "ReceiverPosition puts both ears on one side";
    return false;
  }

  const int taps = static_cast<int>(set->N);
  const int measurements = static_cast<int>(set->M);
  out.sampleRateHz = static_cast<int>(rate);
  out.tapCount = taps;
  const bool cartesian = Attribute(set->SourcePosition.attributes, "Type") == "cartesian";
  double distanceSum = 0.0;
  for (int m = 0; m < measurements; ++m) {
    const float* p = set->SourcePosition.values + 3 * m;
    double azimuth = p[0];
    double elevation = p[1];
    double distance = p[2];
    if (cartesian) {  // x to the front, y to the left, z up
      distance = std::sqrt(double{p[0]} * p[0] + double{p[1]} * p[1] + double{p[2]} * p[2]);
      azimuth = std::atan2(p[1], p[0]) * kDegreesPerRadian;
      elevation = std::atan2(p[2], std::hypot(p[0], p[1])) * kDegreesPerRadian;
    }
    if (!(elevation >= -90.0 - kSameAngleDeg && elevation <= 90.0 + kSameAngleDeg)) {
      error = "source elevation " + std::to_string(elevation) + " outside -90 to 90 degrees";
      return false;
    }
    elevation = std::clamp(elevation, -90.0, 90.0);
    // fmod keeps the sign, so -30 stays -30 until 360 is added and makes it 330. A tiny negative
    // angle can round to 360 itself; the test after that sends it, like 359.9995, to 0.
    azimuth = std::fmod(azimuth, 360.0);
    if (azimuth < 0.0) azimuth += 360.0;
    if (azimuth >= 360.0 - kSameAngleDeg) azimuth = 0.0;
    if (std::abs(elevation) >= 90.0 - kSameAngleDeg) azimuth = 0.0;  // a pole has no azimuth
    out.directions.push_back({azimuth, elevation});
    distanceSum += distance;
  }
  out.distanceMetres = distanceSum / measurements;

  out.responses.resize(static_cast<size_t>(measurements) * 2 * taps);
  for (int m = 0; m < measurements; ++m) {
    for (int ear = 0; ear < 2; ++ear) {
      // Output slot 0 is the left ear; when swapped it reads receiver 1. The delays below must use
      // the same mapping, or an ear would get the other's delay.
      const int from = swapEars ? 1 - ear : ear;
      const float* source = set->DataIR.values + (static_cast<size_t>(m) * 2 + from) * taps;
      if (std::all_of(source, source + taps, [](float v) { return v == 0.0f; })) {
        error = "an all-zero response (" + Angles(out.directions[m]) +
                (ear == 0 ? ", left ear)" : ", right ear)");
        return false;
      }
      std::copy(source, source + taps,
                out.responses.begin() + (static_cast<size_t>(m) * 2 + ear) * taps);
    }
  }

  // Data.Delay: one per ear for all measurements (I x R) or one per measurement and ear (M x R).
  out.extraDelayFrames.assign(static_cast<size_t>(measurements) * 2, 0.0f);
  const unsigned delays = set->DataDelay.elements;
  if (delays != 0 && delays != 2 && delays != set->M * 2) {
    error = "mismatched Data.Delay: neither one per ear nor one per measurement and ear";
    return false;
  }
  for (int m = 0; m < measurements && delays != 0; ++m) {
    for (int ear = 0; ear < 2; ++ear) {
      const int from = swapEars ? 1 - ear : ear;
      // Two values are picked by ear alone; otherwise receiver 1 of measurement 3 is element 7.
      const float delay = set->DataDelay.values[delays == 2 ? from : 2 * m + from];
      if (!(delay >= 0.0f && delay <= rate / format::kRateToMaxOnsetFrames)) {
        error = "Data.Delay negative or over 50 ms";
        return false;
      }
      out.extraDelayFrames[2 * m + ear] = delay;
    }
  }

  std::vector<int> order(measurements);
  for (int m = 0; m < measurements; ++m) order[m] = m;
  // Sorts indices, not the arrays, so responses and delays keep matching their directions.
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    const auto& da = out.directions[a];
    const auto& db = out.directions[b];
    if (da.elevationDeg != db.elevationDeg) return da.elevationDeg < db.elevationDeg;
    return da.azimuthDeg < db.azimuthDeg;
  });
  // Comparing neighbours alone would miss pairs: (azimuth 10, elevation 0), (50, 0) and (10,
  // 0.0005) sort in that order, yet the first and third count as one direction. Each entry
  // therefore looks back until the elevation gap exceeds the tolerance; as elevations ascend,
  // nothing further back can match.
  for (int i = 1; i < measurements; ++i) {
    // Any earlier direction within the tolerance in elevation may be the same one.
    for (int j = i - 1; j >= 0; --j) {
      const auto& b = out.directions[order[j]];
      const auto& c = out.directions[order[i]];
      if (c.elevationDeg - b.elevationDeg > kSameAngleDeg) break;
      double azimuthApart = std::abs(c.azimuthDeg - b.azimuthDeg);
      azimuthApart = std::min(azimuthApart, 360.0 - azimuthApart);
      if (azimuthApart <= kSameAngleDeg) {
        error = "duplicate directions (" + Angles(c) + ")";
        return false;
      }
    }
  }
  return true;
}

}  // namespace veltrix::binaural::sofa
