// The measured MIT KEMAR responses as the set holds them (512 taps at 44.1 kHz, onset delays
// inside), in the embedded table's direction order: the reference that tests compare the
// embedded responses and the rendering against. Linked from veltrix_hrir_measured; tests only.
#pragma once

#include "binaural/hrir_table_layout.h"

#if defined(_WIN32)
extern "C" const veltrix::binaural::hrir_table::MeasuredTable veltrix_hrir_measured;
#else
extern "C" __attribute__((visibility("hidden")))
const veltrix::binaural::hrir_table::MeasuredTable veltrix_hrir_measured;
#endif

namespace veltrix::testing {

// The measured response of `direction` at `ear` (0 left, 1 right): kMeasuredTapCount taps.
inline const float* MeasuredHrir(int direction, int ear) {
  namespace table = binaural::hrir_table;
  return veltrix_hrir_measured.responses +
         (direction * table::kEarCount + ear) * table::kMeasuredTapCount;
}

}  // namespace veltrix::testing
