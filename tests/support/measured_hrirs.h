// The measured MIT KEMAR responses as the set holds them (512 taps at 44.1 kHz, onset delays
// inside), in the embedded table's direction order, raw and diffuse-field equalised as the
// embedded table is: the references that tests compare the embedded responses and the rendering
// against. Linked from veltrix_hrir_measured; tests only.
#pragma once

#include "binaural/hrir_table_layout.h"

#if defined(_WIN32)
extern "C" const veltrix::binaural::hrir_table::MeasuredTable veltrix_hrir_measured;
extern "C" const veltrix::binaural::hrir_table::EqualisedTable veltrix_hrir_equalised;
#else
extern "C" __attribute__((visibility("hidden")))
const veltrix::binaural::hrir_table::MeasuredTable veltrix_hrir_measured;
extern "C" __attribute__((visibility("hidden")))
const veltrix::binaural::hrir_table::EqualisedTable veltrix_hrir_equalised;
#endif

namespace veltrix::testing {

// The measured response of `direction` at `ear` (0 left, 1 right): kMeasuredTapCount taps.
inline const float* MeasuredHrir(int direction, int ear) {
  namespace table = binaural::hrir_table;
  return veltrix_hrir_measured.responses +
         (direction * table::kEarCount + ear) * table::kMeasuredTapCount;
}

// The same response, diffuse-field equalised as the embedded table is (a filter common to every
// response, so the interaural cues are the measured ones): what the table should render.
// kEqualisedTapCount taps.
inline const float* EqualisedHrir(int direction, int ear) {
  namespace table = binaural::hrir_table;
  return veltrix_hrir_equalised.responses +
         (direction * table::kEarCount + ear) * table::kEqualisedTapCount;
}

}  // namespace veltrix::testing
