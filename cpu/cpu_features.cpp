#include "cpu/cpu_features.h"

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace veltrix::cpu {
namespace {

// Constant-initialised: no constructor runs at load, and a kernel set may ask before any other
// initialiser of the library has run. -1: not yet detected / nothing forced. Two threads that
// detect at once store the same answer.
std::atomic<int> detected{-1};
std::atomic<int> forced{-1};

#if defined(__x86_64__)
bool HasF16c() noexcept {
  // Leaf 1, ECX bit 29 (clang 14 knows no "f16c" for __builtin_cpu_supports).
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & (1u << 29)) != 0;
}
#endif

Level Detect() noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();  // idempotent, and safe before libgcc's own initialiser has run
  // libgcc checks that the operating system saves the vector registers (XGETBV) as well.
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && HasF16c();
  if (!avx2) return Level::kBaseline;
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  return avx512 ? Level::kAvx512 : Level::kAvx2;
#elif defined(__aarch64__)
  return Level::kNeon;  // Advanced SIMD is part of every AArch64 CPU
#else
  return Level::kBaseline;
#endif
}

Level Detected() noexcept {
  int level = detected.load(std::memory_order_relaxed);
  if (level < 0) {
    level = static_cast<int>(Detect());
    detected.store(level, std::memory_order_relaxed);
  }
  return static_cast<Level>(level);
}

}  // namespace

Level Active() noexcept {
  const int level = forced.load(std::memory_order_relaxed);
  return level >= 0 ? static_cast<Level>(level) : Detected();
}

bool Supported(Level level) noexcept {
  const Level top = Detected();
  switch (level) {
    case Level::kBaseline:
      return true;
    case Level::kAvx2:
      return top == Level::kAvx2 || top == Level::kAvx512;
    case Level::kAvx512:
    case Level::kNeon:
      return top == level;
  }
  return false;
}

const char* Name(Level level) noexcept {
  switch (level) {
    case Level::kBaseline:
      return "baseline";
    case Level::kAvx2:
      return "avx2";
    case Level::kAvx512:
      return "avx512";
    case Level::kNeon:
      return "neon";
  }
  return "unknown";
}

bool ForceForTesting(Level level) noexcept {
  if (!Supported(level)) return false;
  forced.store(static_cast<int>(level), std::memory_order_relaxed);
  return true;
}

void ClearForcedForTesting() noexcept { forced.store(-1, std::memory_order_relaxed); }

}  // namespace veltrix::cpu
