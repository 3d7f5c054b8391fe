// Flushes denormal floats to zero on this thread while it lives, then gives the caller's mode
// back: the room's tail decays into denormals, which cost a hundred times a normal operation on
// many CPUs. x86-64: MXCSR flush-to-zero and denormals-are-zero; aarch64: FPCR.FZ. Elsewhere the
// mode is left alone. Real-time safe: two register moves each way, no system call.
#pragma once

#include <cstdint>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace veltrix::binaural {

class DenormalGuard {
 public:
#if defined(__x86_64__)
  static constexpr unsigned kFlushBits = 0x8040u;  // FTZ (bit 15) and DAZ (bit 6)
  DenormalGuard() noexcept : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushBits); }
  ~DenormalGuard() { _mm_setcsr(saved_); }
#elif defined(__aarch64__)
  static constexpr std::uint64_t kFlushBits = std::uint64_t{1} << 24;  // FZ
  DenormalGuard() noexcept : saved_(__builtin_aarch64_get_fpcr64()) {
    __builtin_aarch64_set_fpcr64(saved_ | kFlushBits);
  }
  ~DenormalGuard() { __builtin_aarch64_set_fpcr64(saved_); }
#else
  DenormalGuard() noexcept = default;
#endif
  DenormalGuard(const DenormalGuard&) = delete;
  DenormalGuard& operator=(const DenormalGuard&) = delete;

 private:
#if defined(__x86_64__)
  unsigned saved_;
#elif defined(__aarch64__)
  std::uint64_t saved_;
#endif
};

}  // namespace veltrix::binaural
