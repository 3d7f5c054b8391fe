#include "binaural/real_fft.h"

#include <unsupported/Eigen/FFT>
#include <vector>

namespace veltrix::binaural {

// Eigen keeps its plans and scratch in the FFT object and sizes them on the first transform of
// a size; later transforms of that size neither allocate nor lock, so the constructor runs one
// transform each way.
struct RealFft::Engine {
  Eigen::FFT<float> fft;
};

RealFft::RealFft(int size) : size_(size), engine_(std::make_unique<Engine>()) {
  engine_->fft.SetFlag(Eigen::FFT<float>::HalfSpectrum);
  engine_->fft.SetFlag(Eigen::FFT<float>::Unscaled);
  std::vector<float> samples(static_cast<std::size_t>(size), 0.0f);
  std::vector<std::complex<float>> spectrum(static_cast<std::size_t>(bins()));
  Forward(samples.data(), spectrum.data());
  Inverse(spectrum.data(), samples.data());
}

RealFft::~RealFft() = default;

void RealFft::Forward(const float* samples, std::complex<float>* spectrum) noexcept {
  engine_->fft.fwd(spectrum, samples, size_);
}

void RealFft::Inverse(const std::complex<float>* spectrum, float* samples) noexcept {
  engine_->fft.inv(samples, spectrum, size_);
}

}  // namespace veltrix::binaural
