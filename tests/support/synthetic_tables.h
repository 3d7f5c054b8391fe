// Small HRTF tables for the loader's tests and fuzz seeds: rings of directions with simple
// responses (an impulse, louder and earlier in the ear nearer the direction).
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <numbers>
#include <vector>

#include "abi/hrtf_table_format.h"

namespace veltrix::testing {

// Directions on rings at `elevationsDeg`, `perRing` evenly spaced azimuths on each (one at a
// pole), `taps` taps at `rateHz`.
inline hrtf_table::TableContents SyntheticTable(std::uint32_t rateHz, std::uint32_t taps,
                                                std::initializer_list<float> elevationsDeg,
                                                int perRing) {
  hrtf_table::TableContents t;
  t.sampleRateHz = rateHz;
  t.tapCount = taps;
  t.distanceMetres = 1.0f;
  for (float elevation : elevationsDeg) {
    const int count = std::abs(elevation) == 90.0f ? 1 : perRing;
    for (int i = 0; i < count; ++i) {
      const float azimuth = 360.0f * static_cast<float>(i) / static_cast<float>(count);
      t.azimuthDeg.push_back(azimuth);
      t.elevationDeg.push_back(elevation);
      // The set's azimuth 90 is the left: sin > 0 favours the left ear.
      const double left = std::sin(azimuth * std::numbers::pi / 180.0) *
                          std::cos(elevation * std::numbers::pi / 180.0);
      for (int ear = 0; ear < 2; ++ear) {
        const double near = ear == 0 ? left : -left;
        t.onsetDelayFrames.push_back(static_cast<float>(4.0 - 2.0 * near));
        for (std::uint32_t n = 0; n < taps; ++n) {
          t.responses.push_back(n == 0 ? static_cast<float>(0.6 + 0.4 * near)
                                       : (n == 1 ? 0.1f : 0.0f));
        }
      }
    }
  }
  return t;
}

// A small valid table: 8 kHz, 16 taps, rings every 30 degrees from -60 to 90.
inline std::vector<unsigned char> SmallValidTable() {
  return hrtf_table::WriteHrtfTable(SyntheticTable(8000, 16, {-60, -30, 0, 30, 60, 90}, 12));
}

}  // namespace veltrix::testing
