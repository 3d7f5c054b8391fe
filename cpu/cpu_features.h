// The instruction-set levels this CPU offers the kernel sets, detected once. Every kernel set
// asks Active() which of its versions to run, so one call forces a level for every set at once.
// Real-time safe: after the first call, Active() is one relaxed atomic load.
#pragma once

namespace veltrix::cpu {

// Each x86-64 level implies those below it. A kernel set without a version for the active level
// runs its version for the highest level below it.
enum class Level : int {
  kBaseline = 0,  // x86-64 with SSE2, or aarch64 without hand-written vectors
  kAvx2 = 1,      // x86-64: AVX2, FMA and F16C
  kAvx512 = 2,    // x86-64: AVX2 and AVX-512 F, BW, DQ and VL
  kNeon = 3,      // aarch64: Advanced SIMD
};

// Every level, lowest first.
inline constexpr Level kLevels[] = {Level::kBaseline, Level::kAvx2, Level::kAvx512, Level::kNeon};

// The level the kernel sets run: the highest this CPU has, unless a test forced another.
Level Active() noexcept;
// Whether this CPU and its operating system can run code for `level`.
bool Supported(Level level) noexcept;
// "baseline", "avx2", "avx512", "neon".
const char* Name(Level level) noexcept;

// Tests only: makes Active() return `level` until the next call; false, and nothing changes,
// when the CPU cannot run it. Not for use while another thread renders.
bool ForceForTesting(Level level) noexcept;
// Tests only: Active() is the detected level again.
void ClearForcedForTesting() noexcept;

}  // namespace veltrix::cpu
