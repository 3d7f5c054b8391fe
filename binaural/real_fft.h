// Real-input FFT of one power-of-two size, for block convolution. Wraps Eigen's header-only FFT
// (MPL-2) so that no other file sees it.
#pragma once

#include <complex>
#include <memory>

namespace veltrix::binaural {

class RealFft {
 public:
  // Prepares every table for `size` points (a power of two, at least 8). Allocates; not for the
  // audio path. Throws std::bad_alloc.
  explicit RealFft(int size);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  int size() const noexcept { return size_; }
  int bins() const noexcept { return size_ / 2 + 1; }

  // size real samples -> bins complex values, unscaled. Real-time safe once constructed.
  void Forward(const float* samples, std::complex<float>* spectrum) noexcept;
  // bins complex values (a Hermitian half spectrum) -> size real samples, unscaled: the caller
  // folds 1/size into its filters. Real-time safe once constructed.
  void Inverse(const std::complex<float>* spectrum, float* samples) noexcept;

 private:
  struct Engine;
  int size_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace veltrix::binaural
