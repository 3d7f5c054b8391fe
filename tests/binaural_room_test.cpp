// The room per environment, measured on the room part alone (the rendering less the same
// rendering Outdoors, which has no room): decay per octave, density, periodicity, fine
// structure, interaural coherence, level against distance and gains, and the tail after the
// source stops feeding it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <random>
#include <vector>

#include "tests/support/binaural_fixtures.h"
#include "tests/support/room_analysis.h"

namespace veltrix {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 1024;
constexpr std::int32_t kOutdoors = 3;

// Tolerances and goals.
constexpr double kMidT60Tolerance = 0.10;      // relative, T20 at 500 Hz and 1 kHz
constexpr double kMaxTrebleDecayRatio = 0.70;  // T20 at 8 kHz over T20 at 500 Hz
constexpr double kMaxEchoDensitySeconds = 0.120;
constexpr double kMinLowCoherence = 0.6;    // 125 Hz
constexpr double kMaxHighCoherence = 0.35;  // 2, 4 and 8 kHz, magnitude
constexpr double kWetLevelToleranceDb = 0.5;
constexpr double kLawToleranceDb = 0.5;
constexpr double kMaxCutoffDropDb = 45.0;  // 100-300 ms after against the 300 ms before
// A diffuse tail's: |autocorrelation| at 2 to 60 ms lags, 100 to 400 ms in, and the spectrum's
// deviation over one decay time from 100 ms (exponentially decaying Gaussian noise: 0.03 to 0.05
// and 5.6 dB).
constexpr double kMaxTailPeriodicity = 0.10;
constexpr double kMaxFineStructureDb = 7.5;

struct RoomCase {
  std::int32_t environment;
  const char* name;
  double t60Seconds;              // at 500 Hz to 1 kHz
  double wetLevelAt1mDb;          // tail energy against the input impulse's, ears averaged
  double criticalDistanceMetres;  // the wet's fall with distance starts here
};

constexpr RoomCase kRooms[] = {
    {0, "Small", 0.35, -20.0, 10.0},
    {1, "Medium", 0.70, -16.2, 6.46},
    {2, "Large", 1.60, -13.1, 4.52},
};

std::size_t Frames(double seconds) {
  return (static_cast<std::size_t>(seconds * kRate) / kBlock + 1) * kBlock;
}

std::vector<float> ImpulseResponse(std::int32_t environment, float metres, std::size_t frames,
                                   float minGainDb = -96.0f, float maxGainDb = 12.0f) {
  std::vector<float> impulse(frames, 0.0f);
  impulse[0] = 1.0f;
  testing::DirectProcessor p(kRate, minGainDb, maxGainDb);
  p.SetEnvironment(environment);
  p.SetPosition(0, 0, -metres);
  return p.Render(impulse);
}

// The room part of one ear.
std::vector<double> RoomPart(const std::vector<float>& full, const std::vector<float>& dry,
                             int ear) {
  std::vector<double> wet(full.size() / 2);
  for (std::size_t n = 0; n < wet.size(); ++n) {
    wet[n] = double(full[2 * n + ear]) - double(dry[2 * n + ear]);
  }
  return wet;
}

double WetEnergyDb(std::int32_t environment, float metres, float minGainDb = -96.0f,
                   float maxGainDb = 12.0f) {
  const std::size_t frames = Frames(2.5);
  const auto full = ImpulseResponse(environment, metres, frames, minGainDb, maxGainDb);
  const auto dry = ImpulseResponse(kOutdoors, metres, frames, minGainDb, maxGainDb);
  double energy = 0;
  for (std::size_t i = 0; i < full.size(); ++i) {
    const double w = double(full[i]) - double(dry[i]);
    energy += w * w;
  }
  return 10 * std::log10(energy / 2 + 1e-300);
}

double EnergyDb(const std::vector<float>& stereo, std::size_t fromFrame, std::size_t toFrame) {
  double energy = 0;
  for (std::size_t i = 2 * fromFrame; i < 2 * toFrame; ++i) energy += double(stereo[i]) * stereo[i];
  return 10 * std::log10(energy + 1e-300);
}

TEST(BinauralRoom, AnalysisReadsDecayingGaussianNoiseAsDiffuse) {
  // The measurements themselves, on signals whose answers are known.
  constexpr double kT60 = 1.0;
  std::mt19937 random(7);
  std::normal_distribution<double> gauss;
  std::vector<double> a(Frames(2.0)), b(a.size()), comb(a.size(), 0.0);
  for (std::size_t n = 0; n < a.size(); ++n) {
    const double envelope = std::exp(-std::log(1000.0) * double(n) / (kT60 * kRate));
    a[n] = envelope * gauss(random);
    b[n] = envelope * gauss(random);
    if (n % 700 == 0) comb[n] = envelope;  // a 14.6 ms flutter
  }
  EXPECT_NEAR(testing::T20Seconds(testing::OctaveBand(a, kRate, 1000), kRate), kT60, 0.05);
  EXPECT_LT(testing::EchoDensityTimeSeconds(a, kRate), 0.05);
  EXPECT_GT(testing::EchoDensityTimeSeconds(comb, kRate), 1.0);
  EXPECT_LT(testing::TailPeriodicity(a, kRate, 0.1, 0.4, kT60), 0.06);
  EXPECT_GT(testing::TailPeriodicity(comb, kRate, 0.1, 0.4, kT60), 0.9);
  EXPECT_NEAR(testing::FineStructureDb(a, kRate, 0.1, kT60, kT60), 5.6, 0.6);
  EXPECT_NEAR(testing::InterauralCoherence(a, a, kRate, 125, 0.05), 1.0, 1e-9);
  for (double hz : {125.0, 2000.0}) {
    EXPECT_LT(std::fabs(testing::InterauralCoherence(a, b, kRate, hz, 0.05)), 0.15) << hz;
  }
}

TEST(BinauralRoom, EachRoomIsDenseDampedAndCoherentLikeAHead) {
  const std::size_t frames = Frames(3.0);
  const auto dry = ImpulseResponse(kOutdoors, 1.0f, frames);
  double previousT60 = 0;
  for (const RoomCase& room : kRooms) {
    SCOPED_TRACE(room.name);
    const auto full = ImpulseResponse(room.environment, 1.0f, frames);
    const std::vector<double> ears[2] = {RoomPart(full, dry, 0), RoomPart(full, dry, 1)};
    double wetEnergy = 0;
    for (const auto& ear : ears) {
      for (double v : ear) wetEnergy += v * v;
    }
    const double wetDb = 10 * std::log10(wetEnergy / 2);
    std::printf("figure: %-6s wet level %.2f dB against the input\n", room.name, wetDb);
    EXPECT_NEAR(wetDb, room.wetLevelAt1mDb, kWetLevelToleranceDb);

    double t60[2][7] = {};
    const double octaves[7] = {125, 250, 500, 1000, 2000, 4000, 8000};
    for (int ear = 0; ear < 2; ++ear) {
      for (int b = 0; b < 7; ++b) {
        t60[ear][b] = testing::T20Seconds(testing::OctaveBand(ears[ear], kRate, octaves[b]), kRate);
      }
    }
    std::printf("figure: %-6s T20 s at 125..8k Hz:", room.name);
    for (int b = 0; b < 7; ++b) std::printf(" %.3f", 0.5 * (t60[0][b] + t60[1][b]));
    std::printf("\n");
    const double mid = 0.25 * (t60[0][2] + t60[0][3] + t60[1][2] + t60[1][3]);
    EXPECT_NEAR(mid, room.t60Seconds, kMidT60Tolerance * room.t60Seconds);
    EXPECT_GT(mid, previousT60);
    previousT60 = mid;
    for (int ear = 0; ear < 2; ++ear) {
      EXPECT_LE(t60[ear][6] / t60[ear][2], kMaxTrebleDecayRatio) << "ear " << ear;
    }

    for (int ear = 0; ear < 2; ++ear) {
      const double density = testing::EchoDensityTimeSeconds(ears[ear], kRate);
      const double periodicity =
          testing::TailPeriodicity(ears[ear], kRate, 0.1, 0.3, room.t60Seconds);
      const double fine =
          testing::FineStructureDb(ears[ear], kRate, 0.1, room.t60Seconds, room.t60Seconds);
      std::printf(
          "figure: %-6s ear %d: echo density 1.0 at %.1f ms, tail periodicity %.3f, fine "
          "structure %.2f dB\n",
          room.name, ear, 1000 * density, periodicity, fine);
      EXPECT_LE(density, kMaxEchoDensitySeconds) << "ear " << ear;
      EXPECT_LE(periodicity, kMaxTailPeriodicity) << "ear " << ear;
      EXPECT_LE(fine, kMaxFineStructureDb) << "ear " << ear;
    }

    std::printf("figure: %-6s interaural coherence at 125, 250, 500, 1k, 2k, 4k, 8k Hz:",
                room.name);
    for (double hz : octaves) {
      const double c = testing::InterauralCoherence(ears[0], ears[1], kRate, hz, 0.05);
      std::printf(" %.2f", c);
      if (hz == 125) {
        EXPECT_GE(c, kMinLowCoherence);
      }
      if (hz >= 2000) {
        EXPECT_LE(std::fabs(c), kMaxHighCoherence) << hz;
      }
    }
    std::printf("\n");
  }
}

TEST(BinauralRoom, OutdoorsHasNoTail) {
  const std::vector<float> outdoors = ImpulseResponse(kOutdoors, 1.0f, 16 * kBlock);
  for (std::size_t i = 2 * 4096; i < outdoors.size(); ++i) ASSERT_EQ(outdoors[i], 0.0f) << i;
}

// The room runs at half the rate: blocks of any length, odd ones too, give the same room part.
TEST(BinauralRoom, AnyBlockLengthsGiveTheSameTail) {
  constexpr double kTolerance = 1e-5;  // of the room part's peak: rounding alone
  const std::size_t frames = 24 * kBlock;
  std::vector<float> impulse(frames, 0.0f);
  impulse[0] = 1.0f;
  auto Render = [&](std::int32_t environment, bool inPieces) {
    testing::DirectProcessor p(kRate);
    p.SetEnvironment(environment);
    p.SetPosition(0, 0, -1.0f);
    std::vector<float> out(2 * frames, 0.0f);
    constexpr std::uint32_t kLengths[] = {1, 7, 300, 1023, 2, 1024, 511, 513, 5};
    std::size_t at = 0;
    for (std::size_t i = 0; at < frames; ++i) {
      const std::size_t length = inPieces ? kLengths[i % std::size(kLengths)] : kBlock;
      const auto n = static_cast<std::uint32_t>(std::min(length, frames - at));
      p.RenderBlock(impulse.data() + at, out.data() + 2 * at, n, true);
      at += n;
    }
    return out;
  };
  const auto wholeRoom = Render(1, false), wholeDry = Render(kOutdoors, false);
  const auto piecesRoom = Render(1, true), piecesDry = Render(kOutdoors, true);
  double peak = 0, worst = 0;
  for (std::size_t i = 0; i < 2 * frames; ++i) {
    const double whole = double(wholeRoom[i]) - wholeDry[i];
    const double pieces = double(piecesRoom[i]) - piecesDry[i];
    peak = std::max(peak, std::fabs(whole));
    worst = std::max(worst, std::fabs(whole - pieces));
  }
  EXPECT_GT(peak, 0.0);
  EXPECT_LE(worst, kTolerance * peak);
}

// The wet level against distance and the gain limits, relative to the room's at 1 m: constant
// up to the critical distance, then falling 6 dB per doubling like the direct, within the
// decay's [MinGain, MaxGain].
TEST(BinauralRoom, WetLevelBelongsToItsSource) {
  struct LawCase {
    float metres;
    float minGainDb;
    float maxGainDb;
  };
  constexpr LawCase kCases[] = {
      {2, -96, 12},  {4, -96, 12},  {8, -96, 12},   {16, -96, 12},   {64, -96, 12},
      {1, -96, -40}, {8, -96, -40}, {640, -30, 12}, {0.25f, -96, 3},
  };
  for (const RoomCase& room : kRooms) {
    SCOPED_TRACE(room.name);
    const double at1m = WetEnergyDb(room.environment, 1.0f);
    for (const LawCase& c : kCases) {
      const double lawDb =
          std::min(0.0, 20 * std::log10(room.criticalDistanceMetres / double(c.metres)));
      const double expected = std::clamp(lawDb, double(c.minGainDb), double(c.maxGainDb));
      const double measured =
          WetEnergyDb(room.environment, c.metres, c.minGainDb, c.maxGainDb) - at1m;
      std::printf("figure: %-6s at %6.2f m, gains [%.0f, %.0f] dB: wet %+.2f dB against 1 m\n",
                  room.name, c.metres, c.minGainDb, c.maxGainDb, measured);
      EXPECT_NEAR(measured, expected, kLawToleranceDb) << c.metres << " m";
    }
    EXPECT_LE(WetEnergyDb(room.environment, 64) - WetEnergyDb(room.environment, 8), -12.0);
    EXPECT_LE(WetEnergyDb(room.environment, 1, -96, -40) - at1m, -30.0);
  }
}

// The lines' delays are swept, which spreads a steady tone's tail over a few tens of hertz, as
// intended; a step in a line's output would spread it over the whole band as well.
TEST(BinauralRoom, ASteadyToneRingsWithoutSteps) {
  constexpr double kToneHz = 4000;      // where a step in the lines' output shows most
  constexpr double kAwayHz = 1000;      // farther from the tone than the sweep spreads it
  constexpr double kMaxAwayDb = -60.0;  // that energy against the room part's whole
  constexpr std::size_t kFrames = 1 << 18, kSteady = 1 << 17;  // 5.5 s, the last 2.7 s
  std::vector<float> tone(kFrames);
  for (std::size_t n = 0; n < kFrames; ++n) {
    tone[n] = 0.5f * static_cast<float>(std::sin(2 * 3.14159265358979 * kToneHz * n / kRate));
  }
  auto Render = [&](std::int32_t environment) {
    testing::DirectProcessor p(kRate);
    p.SetEnvironment(environment);
    p.SetPosition(0, 0, -1.0f);
    return p.Render(tone);
  };
  const auto dry = Render(kOutdoors);
  for (const RoomCase& room : kRooms) {
    SCOPED_TRACE(room.name);
    const auto full = Render(room.environment);
    std::vector<std::complex<double>> a(kSteady);
    for (std::size_t n = 0; n < kSteady; ++n) {
      const std::size_t at = 2 * (kFrames - kSteady + n);  // left ear
      const double window = 0.5 - 0.5 * std::cos(2 * 3.14159265358979 * n / kSteady);
      a[n] = window * (double(full[at]) - double(dry[at]));
    }
    testing::Fft(a, false);
    double total = 0, away = 0;
    for (std::size_t k = 1; k < kSteady / 2; ++k) {
      const double power = std::norm(a[k]);
      total += power;
      if (std::fabs(double(k) * kRate / kSteady - kToneHz) > kAwayHz) away += power;
    }
    const double awayDb = 10 * std::log10(away / total);
    std::printf("figure: %-6s a %.0f Hz tone's tail, more than %.0f Hz away: %.1f dB\n", room.name,
                kToneHz, kAwayHz, awayDb);
    EXPECT_LE(awayDb, kMaxAwayDb);
  }
}

// When the source steps past the cutoff, or is disabled, the room's input stops: its tail
// rings on, then the output reaches exact zeros and stays there.
TEST(BinauralRoom, TailRingsOutAfterTheSourceStops) {
  constexpr float kCutoffMetres = 10.0f;
  const std::vector<float> noise = testing::WhiteNoise(kBlock);
  for (const RoomCase& room : kRooms) {
    for (bool disable : {false, true}) {
      SCOPED_TRACE(std::string(room.name) + (disable ? ", disabled" : ", past the cutoff"));
      testing::DirectProcessor p(kRate, -96.0f, 12.0f, 1.0f, kCutoffMetres);
      p.SetEnvironment(room.environment);
      p.SetPosition(0, 0, -2.0f);
      const std::size_t before = Frames(1.0), after = Frames(4.0 * room.t60Seconds + 1.0);
      std::vector<float> out(2 * (before + after));
      const std::vector<float> silence(kBlock, 0.0f);
      for (std::size_t at = 0; at < before + after; at += kBlock) {
        const bool stopped = at >= before;
        if (stopped && !disable) p.SetPosition(0, 0, -2.0f * kCutoffMetres);
        p.RenderBlock(noise.data(), out.data() + 2 * at, kBlock, !(stopped && disable));
      }
      const double drop =
          EnergyDb(out, before + Frames(0.1) - kBlock, before + Frames(0.3) - kBlock) -
          EnergyDb(out, before - Frames(0.3) + kBlock, before);
      std::size_t lastSound = 0;
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] != 0.0f) lastSound = i / 2;
      }
      const double silentAfter = double(lastSound - before) / kRate;
      std::printf(
          "figure: %-6s %s: 100-300 ms after %.1f dB against the 300 ms before; exact "
          "zeros from %.2f s\n",
          room.name, disable ? "disabled" : "past the cutoff", drop, silentAfter);
      EXPECT_GE(drop, -kMaxCutoffDropDb);
      EXPECT_LT(lastSound, before + after - Frames(0.5)) << "no exact zeros at the end";
    }
  }
}

}  // namespace
}  // namespace veltrix
