/*
 * Adds the product of two split complex spectra into a third, using one loop body compiled for
 * several instruction sets. MultiplyAdd picks the version for the active CPU level and returns it
 * as a function pointer, so a caller can choose once and reuse it. The versions share one
 * signature and differ only in their build target.
 */
#include "binaural/multiply_add.h"

#include "cpu/cpu_features.h"

namespace veltrix::binaural {
namespace {

// Written once as a plain loop, inlined into each version and vectorised for its target.
static inline __attribute__((always_inline)) void MultiplyAddBody(
    float* __restrict out, int outStride, const float* __restrict x, int xStride,
    const float* __restrict h, int hStride, int bins) {
  // Each stride must be at least `bins`, or the real and imaginary halves overlap.
  float* __restrict outIm = out + outStride;
  const float* __restrict xIm = x + xStride;
  const float* __restrict hIm = h + hStride;
  for (int k = 0; k < bins; ++k) {
    // For example, (1+2i)(3+4i) adds 1*3 - 2*4 = -5 to the real part and 1*4 + 2*3 = 10 to the
    // imaginary part.
    const float xr = x[k], xi = xIm[k], hr = h[k], hi = hIm[k];
    out[k] += xr * hr - xi * hi;
    outIm[k] += xr * hi + xi * hr;
  }
}

void MultiplyAddBase(float* out, int outStride, const float* x, int xStride, const float* h,
                     int hStride, int bins) {
  MultiplyAddBody(out, outStride, x, xStride, h, hStride, bins);
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void MultiplyAddAvx2(float* out, int outStride, const float* x,
                                                         int xStride, const float* h, int hStride,
                                                         int bins) {
  MultiplyAddBody(out, outStride, x, xStride, h, hStride, bins);
}

#if defined(__clang__)
// Both spellings ask for full 512-bit vectors, where the compiler might otherwise settle for
// 256-bit ones.
#define VELTRIX_MULTIPLY_ADD_AVX512 \
  __attribute__((target("avx512f,avx512vl,avx2,fma"), min_vector_width(512)))
#else
#define VELTRIX_MULTIPLY_ADD_AVX512 \
  __attribute__((target("avx512f,avx512vl,avx2,fma,prefer-vector-width=512")))
#endif
VELTRIX_MULTIPLY_ADD_AVX512 void MultiplyAddAvx512(float* out, int outStride, const float* x,
                                                   int xStride, const float* h, int hStride,
                                                   int bins) {
  MultiplyAddBody(out, outStride, x, xStride, h, hStride, bins);
}
#endif

}  // namespace

MultiplyAddFunction MultiplyAdd() noexcept {
  switch (cpu::Active()) {
#if defined(__x86_64__)
    case cpu::Level::kAvx512:
      return MultiplyAddAvx512;
    case cpu::Level::kAvx2:
      return MultiplyAddAvx2;
#endif
    default:
      // aarch64's baseline already has Advanced SIMD, which the compiler uses here.
      return MultiplyAddBase;
  }
}

MultiplyAddFunction BaselineMultiplyAdd() noexcept { return MultiplyAddBase; }

}  // namespace veltrix::binaural
