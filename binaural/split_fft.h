// Real-input FFT of one power-of-two size on split spectra (real parts and imaginary parts in
// separate arrays), for block convolution: a half-size complex Stockham transform, radix 4
// (one radix-2 stage first for odd powers of two), whose butterflies run over contiguous
// arrays so that they vectorise; compiled for baseline
// x86-64 and for AVX2/FMA, chosen at run time. The tables are immutable once built and may be
// shared by any number of threads; each caller brings its own work buffer.
#pragma once

#include <vector>

namespace veltrix::binaural {

class SplitFft {
 public:
  // Builds the tables for `size` real points (a power of two, 16 or more). Allocates.
  explicit SplitFft(int size);

  int size() const noexcept { return size_; }
  int bins() const noexcept { return size_ / 2 + 1; }
  // Floats of the work buffer that Forward and Inverse need.
  int workFloats() const noexcept { return 2 * size_; }  // four half-size arrays

  // size real samples -> bins values in re[] and im[], unscaled. Real-time safe.
  void Forward(const float* samples, float* re, float* im, float* work) const noexcept;
  // bins values of a Hermitian half spectrum -> size real samples, unscaled (a forward and an
  // inverse transform multiply by size). Only the samples from firstSample on are certain to be
  // written (at least those of its quarter of the transform), as an overlap-save block needs;
  // the values are those of the whole transform. Real-time safe.
  void Inverse(const float* re, const float* im, float* samples, float* work,
               int firstSample = 0) const noexcept;

  // The tables, for the transform loops.
  struct Tables {
    int half;              // complex points: size / 2
    bool radix2First;      // log2(half) is odd
    const float* stageRe;  // that radix-2 stage: exp(-2πi p / half) for p < half / 2
    const float* stageIm;
    const float* radix4;   // per radix-4 stage, see the constructor
    const float* splitRe;  // exp(-2πi k / size) for k <= half
    const float* splitIm;
  };

 private:
  int size_;
  bool radix2First_ = false;
  std::vector<float> stageRe_, stageIm_, radix4_, splitRe_, splitIm_;
};

}  // namespace veltrix::binaural
