// Eigen's header-only FFT (MPL-2, kissfft inside) behind the same calls as our transform: the
// baseline that the benchmark measures our split-spectrum FFT against.
#pragma once

#include <complex>
#include <unsupported/Eigen/FFT>
#include <vector>

namespace veltrix::bench {

class RealFft {
 public:
  // Prepares every table for `size` points (a power of two, at least 8). Allocates.
  explicit RealFft(int size) : size_(size) {
    // Eigen sizes its plans and scratch on the first transform of a size.
    fft_.SetFlag(Eigen::FFT<float>::HalfSpectrum);
    fft_.SetFlag(Eigen::FFT<float>::Unscaled);
    std::vector<float> samples(static_cast<std::size_t>(size), 0.0f);
    std::vector<std::complex<float>> spectrum(static_cast<std::size_t>(bins()));
    Forward(samples.data(), spectrum.data());
    Inverse(spectrum.data(), samples.data());
  }
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  int size() const noexcept { return size_; }
  int bins() const noexcept { return size_ / 2 + 1; }

  // size real samples -> bins complex values, unscaled.
  void Forward(const float* samples, std::complex<float>* spectrum) {
    fft_.fwd(spectrum, samples, size_);
  }
  // bins complex values (a Hermitian half spectrum) -> size real samples, unscaled.
  void Inverse(const std::complex<float>* spectrum, float* samples) {
    fft_.inv(samples, spectrum, size_);
  }

 private:
  int size_;
  Eigen::FFT<float> fft_;
};

}  // namespace veltrix::bench
