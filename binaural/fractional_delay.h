// Band-limited fractional delay: a Kaiser-windowed sinc sampled at evenly spaced fractions, so
// that a delay line can be read between samples (the ears' onset delays, moving smoothly).
#pragma once

#include <cstdint>
#include <vector>

namespace veltrix::binaural {

struct FractionalDelayTable {
  static constexpr int kPolynomialTerms = 6;
  static constexpr int kPolynomialHalfTaps = 8;  // the kernel whose rows are the polynomial

  int halfTaps = 0;  // the kernel reads halfTaps - 1 samples before and halfTaps after
  int phases = 0;    // rows per sample; phases + 1 rows, the last one a whole sample later
  // (phases + 1) x (2 * halfTaps) coefficients, from a 64-byte boundary so that a 16-tap row
  // is one cache line. Row r delays by r / phases of a frame: tap j weighs the sample at offset
  // j - halfTaps + 1 from the integer read position.
  const float* rows() const noexcept { return Aligned(storage.data()); }
  float* rows() noexcept { return const_cast<float*>(Aligned(storage.data())); }

  std::vector<float> storage;  // the rows and up to 15 floats before them
  // The rows as a polynomial in their fraction f, for reads that compute each frame's taps
  // rather than load a row: with v = 2f - 1, tap j < halfTaps weighs
  //   sum over p < kPolynomialTerms of polynomial[p * halfTaps + j] * v^p
  // and its mirror tap 2 * halfTaps - 1 - j the same sum with (-v)^p (the kernel at f is the
  // kernel at 1 - f reversed). A least-squares fit of the windowed sinc (within 4e-5 of it on a
  // tap for 16 taps, closer than rounding the fraction to a row), each row summing to 1; for
  // kPolynomialHalfTaps the rows are built from it, so the two are one kernel to float rounding.
  std::vector<float> polynomial;

 private:
  static const float* Aligned(const float* p) noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    return reinterpret_cast<const float*>((address + 63) & ~std::uintptr_t{63});
  }
};

// Builds the table; every row sums to 1 (unit gain at DC). Allocates.
FractionalDelayTable BuildFractionalDelayTable(int halfTaps, int phases);

}  // namespace veltrix::binaural
