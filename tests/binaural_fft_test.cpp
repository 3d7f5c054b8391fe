// The split-spectrum real FFT against a direct DFT, both ways.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "binaural/split_fft.h"
#include "tests/support/binaural_fixtures.h"

namespace veltrix {
namespace {

TEST(BinauralFft, ForwardMatchesTheDftAndInverseRestoresTheSignal) {
  for (int size : {16, 64, 2048, 4096}) {
    const binaural::SplitFft fft(size);
    const std::vector<float> x = testing::WhiteNoise(static_cast<std::size_t>(size), 3);
    std::vector<float> re(fft.bins()), im(fft.bins()), work(fft.workFloats()), back(size);
    fft.Forward(x.data(), re.data(), im.data(), work.data());
    double worst = 0, scale = 0;
    for (int k = 0; k < fft.bins(); ++k) {
      std::complex<double> sum = 0;
      for (int n = 0; n < size; ++n) {
        sum += static_cast<double>(x[n]) * std::polar(1.0, -2 * M_PI * double(k) * n / size);
      }
      worst = std::max(worst, std::abs(sum - std::complex<double>(re[k], im[k])));
      scale = std::max(scale, std::abs(sum));
    }
    EXPECT_LT(worst, 1e-5 * scale) << size;
    fft.Inverse(re.data(), im.data(), back.data(), work.data());
    for (int n = 0; n < size; ++n) ASSERT_NEAR(back[n] / size, x[n], 1e-5) << size << " " << n;
  }
}

// An overlap-save block reads only the transform's last samples: those from the first asked
// for on are the whole transform's, bit for bit, and the samples before them may be left as
// they were.
TEST(BinauralFft, InverseFromASampleOnGivesThoseOfTheWholeTransform) {
  for (int size : {16, 64, 2048, 4096}) {
    const binaural::SplitFft fft(size);
    const std::vector<float> x = testing::WhiteNoise(static_cast<std::size_t>(size), 5);
    std::vector<float> re(fft.bins()), im(fft.bins()), work(fft.workFloats()), whole(size);
    fft.Forward(x.data(), re.data(), im.data(), work.data());
    fft.Inverse(re.data(), im.data(), whole.data(), work.data());
    for (const int first : {1, size / 4 - 1, size / 2, size / 2 + 3, 3 * size / 4, size - 1}) {
      std::vector<float> part(size, 7.0f);
      fft.Inverse(re.data(), im.data(), part.data(), work.data(), first);
      for (int n = first; n < size; ++n) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(part[n]), std::bit_cast<std::uint32_t>(whole[n]))
            << size << " from " << first << ": " << n;
      }
    }
  }
}

}  // namespace
}  // namespace veltrix
