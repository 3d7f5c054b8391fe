// Build-time generator of the embedded HRIR table (abi/hrtf_table_format.h; the KEMAR set's
// sizes in binaural/hrir_table_layout.h).
//
// Reads the MIT KEMAR set (SOFA, read with libmysofa), sorts its directions into elevation rings
// and splits every measured response into a minimum-phase response, truncated to
// hrir_table::kTapCount taps, and an onset delay in fractional frames. Blending minimum-phase
// responses never comb-filters, and the delays carry the interaural time difference on their
// own.
//
// Onset delays come from band-limited cross-correlations, each peak located to 1e-4 frame.
// An ear's delay aligns its minimum-phase response with the measured one (the lag at which they
// match best); the two ears' delays are then moved apart, about their mean, until the delayed
// minimum-phase pair has the interaural cross-correlation peak of the measured pair. Unlike a
// threshold on the first samples this depends neither on the level of a response nor on what
// precedes its onset, and it keeps the interaural time difference of the measurement.
//
// Usage: hrir_generator SET.sofa TABLE.bin [MEASURED.bin] [--survey]
//   TABLE.bin     the embedded table
//   MEASURED.bin  the measured responses in table order, a reference for the tests
//   --survey      also print the truncation error for a range of tap counts
#include <mysofa.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "abi/hrtf_table_format.h"
#include "binaural/hrir_table_layout.h"

namespace {

namespace table = veltrix::binaural::hrir_table;
using Complex = std::complex<double>;

constexpr int kMinimumPhaseFftSize = 32768;  // long enough that deep notches barely alias
constexpr int kAnalysisFftSize = 4096;       // 10.8 Hz bins for the spectral distance
constexpr int kCorrelationFftSize = 2048;    // holds every lag of two 512-tap responses
constexpr double kMagnitudeFloor = 1e-5;     // -100 dB below the peak, before the logarithm
constexpr double kDistanceLowHz = 200.0;
constexpr double kDistanceHighHz = 16000.0;

// In-place radix-2 FFT of a power-of-two size; forward uses e^{-j...}. Unscaled both ways.
class Fft {
 public:
  explicit Fft(int size) : size_(size), twiddle_(size / 2), reversed_(size) {
    for (int k = 0; k < size / 2; ++k) {
      twiddle_[k] = std::polar(1.0, -2.0 * std::numbers::pi * k / size);
    }
    int bits = 0;
    while ((1 << bits) < size) ++bits;
    for (int i = 0; i < size; ++i) {
      int r = 0;
      for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
      reversed_[i] = r;
    }
  }

  void Transform(std::vector<Complex>& x, bool inverse) const {
    for (int i = 0; i < size_; ++i) {
      if (i < reversed_[i]) std::swap(x[i], x[reversed_[i]]);
    }
    // On interleaved doubles: std::complex arithmetic compiles to store-forwarding stalls here.
    double* v = reinterpret_cast<double*>(x.data());
    const double sign = inverse ? -1.0 : 1.0;
    for (int length = 2; length <= size_; length *= 2) {
      const int half = length / 2;
      const int stride = size_ / length;
      for (int start = 0; start < size_; start += length) {
        for (int k = 0; k < half; ++k) {
          const double wr = twiddle_[k * stride].real();
          const double wi = sign * twiddle_[k * stride].imag();
          double* a = v + 2 * (start + k);
          double* b = v + 2 * (start + k + half);
          const double br = b[0] * wr - b[1] * wi;
          const double bi = b[0] * wi + b[1] * wr;
          b[0] = a[0] - br;
          b[1] = a[1] - bi;
          a[0] += br;
          a[1] += bi;
        }
      }
    }
  }

  int size() const { return size_; }

 private:
  int size_;
  std::vector<Complex> twiddle_;
  std::vector<int> reversed_;
};

std::vector<Complex> Spectrum(const Fft& fft, const double* samples, int count) {
  std::vector<Complex> x(fft.size());
  for (int n = 0; n < count; ++n) x[n] = samples[n];
  fft.Transform(x, false);
  return x;
}

// The minimum-phase response with the magnitude of `measured`, by folding the real cepstrum.
std::vector<double> MinimumPhase(const Fft& fft, const std::vector<double>& measured) {
  const int size = fft.size();
  std::vector<Complex> x = Spectrum(fft, measured.data(), static_cast<int>(measured.size()));
  double peak = 0.0;
  for (const Complex& v : x) peak = std::max(peak, std::abs(v));
  const double floor = std::max(peak * kMagnitudeFloor, 1e-30);
  for (Complex& v : x) v = std::log(std::max(std::abs(v), floor));
  fft.Transform(x, true);  // real cepstrum, times size
  for (int n = 1; n < size / 2; ++n) x[n] *= 2.0;
  for (int n = size / 2 + 1; n < size; ++n) x[n] = 0.0;
  for (Complex& v : x) v = Complex(v.real() / size, 0.0);
  fft.Transform(x, false);
  for (Complex& v : x) v = std::exp(v);
  fft.Transform(x, true);
  std::vector<double> result(measured.size());
  for (size_t n = 0; n < result.size(); ++n) result[n] = x[n].real() / size;
  return result;
}

// The lag, in fractional frames, by which `late` best matches `early` delayed: the peak of
// their band-limited cross-correlation.
double CorrelationPeakFrames(const Fft& fft, const std::vector<double>& late,
                             const std::vector<double>& early) {
  const int size = fft.size();
  const std::vector<Complex> a = Spectrum(fft, late.data(), static_cast<int>(late.size()));
  const std::vector<Complex> b = Spectrum(fft, early.data(), static_cast<int>(early.size()));
  std::vector<Complex> cross(size);
  for (int k = 0; k < size; ++k) cross[k] = a[k] * std::conj(b[k]);

  std::vector<Complex> lags = cross;
  fft.Transform(lags, true);
  int best = 0;
  for (int n = 1; n < size; ++n) {
    if (lags[n].real() > lags[best].real()) best = n;
  }
  if (best >= size / 2) best -= size;  // a negative lag

  auto correlation = [&](double lag) {
    double sum = cross[0].real() + cross[size / 2].real() * std::cos(std::numbers::pi * lag);
    for (int k = 1; k < size / 2; ++k) {
      sum += 2.0 * (cross[k] * std::polar(1.0, 2.0 * std::numbers::pi * k * lag / size)).real();
    }
    return sum;
  };
  const double ratio = (std::sqrt(5.0) - 1.0) / 2.0;
  double low = best - 1.0;
  double high = best + 1.0;
  double c = high - ratio * (high - low);
  double d = low + ratio * (high - low);
  double fc = correlation(c);
  double fd = correlation(d);
  while (high - low > 1e-4) {
    if (fc > fd) {
      high = d;
      d = c;
      fd = fc;
      c = high - ratio * (high - low);
      fc = correlation(c);
    } else {
      low = c;
      c = d;
      fc = fd;
      d = low + ratio * (high - low);
      fd = correlation(d);
    }
  }
  return 0.5 * (low + high);
}

// The first `taps` taps of a minimum-phase response, faded out over the last `fadeTaps`.
std::vector<double> Truncate(const std::vector<double>& response, int taps, int fadeTaps) {
  std::vector<double> result(response.begin(), response.begin() + taps);
  for (int i = 0; i < fadeTaps; ++i) {
    const double w = 0.5 * (1.0 + std::cos(std::numbers::pi * (i + 1) / (fadeTaps + 1)));
    result[taps - fadeTaps + i] *= w;
  }
  return result;
}

// Log-spectral distance in dB between two responses, from kDistanceLowHz to kDistanceHighHz.
double SpectralDistanceDb(const Fft& fft, const std::vector<double>& a,
                          const std::vector<double>& b, double sampleRateHz) {
  const std::vector<Complex> sa = Spectrum(fft, a.data(), static_cast<int>(a.size()));
  const std::vector<Complex> sb = Spectrum(fft, b.data(), static_cast<int>(b.size()));
  double sum = 0.0;
  int bins = 0;
  for (int k = 0; k <= fft.size() / 2; ++k) {
    const double hz = k * sampleRateHz / fft.size();
    if (hz < kDistanceLowHz || hz > kDistanceHighHz) continue;
    const double db =
        20.0 * std::log10(std::max(std::abs(sa[k]), 1e-30) / std::max(std::abs(sb[k]), 1e-30));
    sum += db * db;
    ++bins;
  }
  return std::sqrt(sum / bins);
}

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

struct Measured {
  std::vector<double> response;
  std::vector<double> minimumPhase;
  std::vector<double> kept;  // truncated
  double delayFrames;        // the ear's own alignment
};

// The delays of one direction's two ears. Each ear's alignment gives their mean; their
// difference is set so that the interaural cross-correlation of the delayed minimum-phase pair
// peaks where that of the measured pair does: the time difference a listener hears.
void SetInterauralDelays(const Fft& fft, const Measured& left, const Measured& right,
                         float* delays) {
  const double mean = 0.5 * (left.delayFrames + right.delayFrames);
  const double measured = CorrelationPeakFrames(fft, right.response, left.response);
  const double undelayed = CorrelationPeakFrames(fft, right.kept, left.kept);
  const double difference = measured - undelayed;  // right's delay minus left's
  delays[0] = static_cast<float>(mean - 0.5 * difference);
  delays[1] = static_cast<float>(mean + 0.5 * difference);
}

void Survey(const std::vector<Measured>& responses, const Fft& analysis) {
  std::printf("hrir_generator: truncation survey (log-spectral distance, %g Hz to %g Hz)\n",
              kDistanceLowHz, kDistanceHighHz);
  for (int taps : {64, 128, 192, 256, 320, 384, 448, 480, 512}) {
    double worst = 0.0;
    double total = 0.0;
    for (const Measured& m : responses) {
      const double lsd = SpectralDistanceDb(
          analysis, Truncate(m.minimumPhase, taps, std::min(table::kFadeTapCount, taps / 4)),
          m.response, table::kSampleRateHz);
      worst = std::max(worst, lsd);
      total += lsd;
    }
    std::printf("  %3d taps: mean %.3f dB, worst %.3f dB\n", taps, total / responses.size(), worst);
  }
}

bool Generate(const std::string& sofaPath, const std::string& tablePath,
              const std::string& measuredPath, bool survey) {
  int error = 0;
  std::unique_ptr<MYSOFA_HRTF, decltype(&mysofa_free)> set(mysofa_load(sofaPath.c_str(), &error),
                                                           &mysofa_free);
  if (set == nullptr || error != MYSOFA_OK) {
    return Fail("cannot read " + sofaPath + " (libmysofa error " + std::to_string(error) + ")");
  }
  if (!CheckSet(*set)) return false;

  auto out = std::make_unique<veltrix::hrtf_table::TableContents>();
  table::Header header{};
  std::vector<Direction> order;
  if (!BuildDirections(*set, *out, header, order)) return false;
  out->onsetDelayFrames.resize(table::kResponseCount);
  out->responses.resize(static_cast<size_t>(table::kResponseCount) * table::kTapCount);
  if (set->SourcePosition.elements >= 3) out->distanceMetres = set->SourcePosition.values[2];

  for (unsigned i = 0; i < set->DataIR.elements; ++i) {
    if (!std::isfinite(set->DataIR.values[i])) return Fail("non-finite sample in the set");
  }

  const Fft minimumPhaseFft(kMinimumPhaseFftSize);
  const Fft analysisFft(kAnalysisFftSize);
  const Fft correlationFft(kCorrelationFftSize);
  std::vector<Measured> responses(table::kResponseCount);
  auto measured = std::make_unique<table::MeasuredTable>();
  std::memset(measured.get(), 0, sizeof(table::MeasuredTable));
  measured->header = header;

  // Every response on its own; spread over the cores, as this runs in every build.
  std::vector<double> distanceDb(table::kResponseCount);
  const int workers = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
  auto work = [&](int first) {
    for (int index = first; index < table::kResponseCount; index += workers) {
      const int i = index / table::kEarCount;
      const int ear = index % table::kEarCount;
      const float* source =
          set->DataIR.values + (static_cast<size_t>(order[i].measurement) * 2 + ear) * set->N;
      Measured& m = responses[index];
      m.response.assign(source, source + set->N);
      m.minimumPhase = MinimumPhase(minimumPhaseFft, m.response);
      const std::vector<double> kept =
          Truncate(m.minimumPhase, table::kTapCount, table::kFadeTapCount);
      m.kept = kept;
      m.delayFrames = CorrelationPeakFrames(correlationFft, m.response, m.minimumPhase);
      distanceDb[index] = SpectralDistanceDb(analysisFft, kept, m.response, table::kSampleRateHz);
      std::copy(kept.begin(), kept.end(), out->responses.begin() + index * table::kTapCount);
      std::copy(source, source + set->N, measured->responses + index * table::kMeasuredTapCount);
    }
  };
  auto pairs = [&](int first) {
    for (int i = first; i < table::kDirectionCount; i += workers) {
      SetInterauralDelays(correlationFft, responses[2 * i], responses[2 * i + 1],
                          out->onsetDelayFrames.data() + 2 * i);
    }
  };
  for (auto step : {std::function<void(int)>(work), std::function<void(int)>(pairs)}) {
    std::vector<std::thread> threads;
    for (int w = 1; w < workers; ++w) threads.emplace_back(step, w);
    step(0);
    for (std::thread& t : threads) t.join();
  }

  double worstDistanceDb = 0.0;
  double totalDistanceDb = 0.0;
  double earliest = 1e9;
  double latest = 0.0;
  for (int index = 0; index < table::kResponseCount; ++index) {
    worstDistanceDb = std::max(worstDistanceDb, distanceDb[index]);
    totalDistanceDb += distanceDb[index];
    earliest = std::min(earliest, static_cast<double>(out->onsetDelayFrames[index]));
    latest = std::max(latest, static_cast<double>(out->onsetDelayFrames[index]));
  }

  std::printf(
      "hrir_generator: %d directions in %d rings, %d taps; onset delays %.2f to %.2f frames; "
      "log-spectral distance of the truncation %.3f dB mean, %.3f dB worst\n",
      table::kDirectionCount, table::kRingCount, table::kTapCount, earliest, latest,
      totalDistanceDb / table::kResponseCount, worstDistanceDb);
  if (survey) Survey(responses, analysisFft);

  const std::vector<unsigned char> bytes = veltrix::hrtf_table::WriteHrtfTable(*out);
  if (const char* why = veltrix::hrtf_table::ValidateHrtfTable(bytes.data(), bytes.size())) {
    return Fail(std::string("the table does not validate: ") + why);
  }
  if (!WriteFile(tablePath, bytes.data(), bytes.size())) return false;
  if (!measuredPath.empty() &&
      !WriteFile(measuredPath, measured.get(), sizeof(table::MeasuredTable))) {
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
  if (paths.size() < 2 || paths.size() > 3) {
    std::fprintf(stderr, "usage: hrir_generator SET.sofa TABLE.bin [MEASURED.bin] [--survey]\n");
    return 2;
  }
  return Generate(paths[0], paths[1], paths.size() == 3 ? paths[2] : std::string(), survey) ? 0 : 1;
}
