// The measured HRTF set that the build embeds in the library: a table in the format of
// abi/hrtf_table_format.h, made at build time by binaural/hrir_generator.
#pragma once

#include <cstddef>

#if defined(_WIN32)
#define VELTRIX_EMBEDDED_DATA
#else
#define VELTRIX_EMBEDDED_DATA __attribute__((visibility("hidden")))
#endif

// Defined by the generated embedding source (binaural/hrir_table.cmake), read-only data that
// starts 64-byte aligned.
extern "C" VELTRIX_EMBEDDED_DATA const unsigned char veltrix_hrir_table[];
extern "C" VELTRIX_EMBEDDED_DATA const unsigned char veltrix_hrir_table_end[];

namespace veltrix::binaural {

inline const unsigned char* EmbeddedHrtfTableBytes() noexcept { return veltrix_hrir_table; }
inline std::size_t EmbeddedHrtfTableSize() noexcept {
  return static_cast<std::size_t>(veltrix_hrir_table_end - veltrix_hrir_table);
}

}  // namespace veltrix::binaural
