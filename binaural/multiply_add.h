// The products of a partitioned filter's pieces with their input spectra, summed: split spectra
// (real parts, then `stride` floats on, imaginary parts), each operand with its own stride. In a
// baseline version and one per instruction-set level, chosen by cpu::Active(). Real-time safe.
#pragma once

namespace veltrix::binaural {

// out[k] += x[k] * h[k], complex, for k < bins.
using MultiplyAddFunction = void (*)(float* out, int outStride, const float* x, int xStride,
                                     const float* h, int hStride, int bins);

// The version for the active level; and the baseline one, whatever the CPU (for tests).
MultiplyAddFunction MultiplyAdd() noexcept;
MultiplyAddFunction BaselineMultiplyAdd() noexcept;

}  // namespace veltrix::binaural
