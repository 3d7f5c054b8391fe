// The measured HRIR table that the build embeds in the library (see hrir_table_layout.h).
#pragma once

#include "binaural/hrir_table_layout.h"

#if defined(_WIN32)
#define VELTRIX_EMBEDDED_DATA
#else
#define VELTRIX_EMBEDDED_DATA __attribute__((visibility("hidden")))
#endif

// Defined by the generated embedding source (binaural/hrir_table.cmake), read-only data.
extern "C" VELTRIX_EMBEDDED_DATA const veltrix::binaural::hrir_table::Table veltrix_hrir_table;
extern "C" VELTRIX_EMBEDDED_DATA const unsigned char veltrix_hrir_table_end[];

namespace veltrix::binaural {

inline const hrir_table::Table& EmbeddedHrirTable() noexcept { return veltrix_hrir_table; }

// Bytes embedded, for checking that the build embedded a table of this layout.
inline long EmbeddedHrirTableBytes() noexcept {
  return static_cast<long>(veltrix_hrir_table_end -
                           reinterpret_cast<const unsigned char*>(&veltrix_hrir_table));
}

}  // namespace veltrix::binaural
