// A small synthetic stand-in for the embedded measured set, for the processor's tests while the
// measured set is not linked: a rigid spherical head (Woodworth onset delays, a head shadow that
// dulls the far ear) with a front-only pinna echo, on rings of directions like the measured
// set's. Linked only into test binaries.
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "binaural/hrir_set.h"

namespace veltrix::binaural {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kHeadRadiusMetres = 0.0875;
constexpr double kSpeedOfSound = 343.0;
constexpr double kBaseOnsetSeconds = 30.0 / 44100.0;

struct Direction {
  double x, y, z;  // listener frame: +x right, +y up, +z behind
};

const std::vector<Direction>& Directions() {
  static const std::vector<Direction> directions = [] {
    std::vector<Direction> all;
    for (int elevation = -40; elevation <= 90; elevation += 10) {
      const double el = elevation * kPi / 180.0;
      const int count = std::max(1, static_cast<int>(std::lround(72 * std::cos(el))));
      for (int i = 0; i < count; ++i) {
        const double az = 2 * kPi * i / count;  // counter-clockwise from the front: 90° left
        all.push_back({-std::sin(az) * std::cos(el), std::sin(el), -std::cos(az) * std::cos(el)});
      }
    }
    return all;
  }();
  return directions;
}

struct Prepared {
  HrirRateSet set;
  std::vector<float> responses, onsets;
};

std::unique_ptr<Prepared> Build(std::uint32_t rate) {
  auto p = std::make_unique<Prepared>();
  const auto& dirs = Directions();
  const int taps = static_cast<int>(std::ceil(96.0 * rate / 44100.0));
  p->responses.assign(dirs.size() * 2 * taps, 0.0f);
  p->onsets.resize(dirs.size() * 2);
  for (std::size_t d = 0; d < dirs.size(); ++d) {
    for (int ear = 0; ear < 2; ++ear) {
      const double side = ear == 0 ? -1.0 : 1.0;
      const double cosine = side * dirs[d].x;  // cos of the angle from the ear's axis
      const double psi = std::acos(std::fmax(-1.0, std::fmin(1.0, cosine)));
      const double path =
          psi < kPi / 2 ? -kHeadRadiusMetres * std::cos(psi) : kHeadRadiusMetres * (psi - kPi / 2);
      p->onsets[2 * d + ear] =
          static_cast<float>((kBaseOnsetSeconds + path / kSpeedOfSound) * rate);
      // Head shadow: a one-pole low-pass whose corner falls as the ear turns away.
      const double shade = 0.5 * (1.0 - cosine);  // 0 facing, 1 opposite
      const double cornerHz = 16000.0 * std::pow(0.08, shade);
      const double pole = std::exp(-2 * kPi * cornerHz / rate);
      const double level = std::pow(10.0, -6.0 * shade / 20.0);
      float* h = &p->responses[(2 * d + ear) * taps];
      for (int t = 0; t < taps; ++t)
        h[t] = static_cast<float>(level * (1 - pole) * std::pow(pole, t));
      // A pinna echo 0.2 ms late for sources in front only, so front and back differ in shape.
      const double front = std::fmax(0.0, -dirs[d].z);
      const int echo = static_cast<int>(std::lround(0.0002 * rate));
      if (echo < taps) h[echo] += static_cast<float>(0.5 * front * level * (1 - pole));
    }
  }
  p->set = {rate, taps, static_cast<int>(dirs.size()), p->responses.data(), p->onsets.data()};
  return p;
}

}  // namespace

const HrirRateSet* AcquireHrirRateSet(std::uint32_t sampleRateHz) noexcept {
  if (sampleRateHz < kMinSampleRateHz || sampleRateHz > kMaxSampleRateHz) return nullptr;
  static std::mutex mutex;
  static std::map<std::uint32_t, std::unique_ptr<Prepared>> sets;
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = sets[sampleRateHz];
  if (!slot) slot = Build(sampleRateHz);
  return &slot->set;
}

DirectionBlend BlendForDirection(float x, float y, float z) noexcept {
  const auto& dirs = Directions();
  const double n = std::sqrt(double(x) * x + double(y) * y + double(z) * z);
  DirectionBlend blend{};
  int best[3] = {0, 0, 0};
  double angle[3] = {1e9, 1e9, 1e9};
  for (std::size_t d = 0; d < dirs.size(); ++d) {
    const double c = (dirs[d].x * x + dirs[d].y * y + dirs[d].z * z) / n;
    const double a = std::acos(std::fmax(-1.0, std::fmin(1.0, c)));
    for (int k = 0; k < 3; ++k) {
      if (a < angle[k]) {
        for (int m = 2; m > k; --m) {
          angle[m] = angle[m - 1];
          best[m] = best[m - 1];
        }
        angle[k] = a;
        best[k] = static_cast<int>(d);
        break;
      }
    }
  }
  if (angle[0] < 1e-4) {
    blend.count = 1;
    blend.direction[0] = best[0];
    blend.weight[0] = 1.0f;
    return blend;
  }
  double total = 0;
  for (int k = 0; k < 3; ++k) total += 1.0 / (angle[k] * angle[k]);
  blend.count = 3;
  for (int k = 0; k < 3; ++k) {
    blend.direction[k] = best[k];
    blend.weight[k] = static_cast<float>(1.0 / (angle[k] * angle[k]) / total);
  }
  return blend;
}

}  // namespace veltrix::binaural
