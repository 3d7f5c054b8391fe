// 4x4 matrices as the host passes them: 16 floats, column-major.
#pragma once

namespace veltrix::testing {

inline void Identity(float* m) {
  for (int i = 0; i < 16; ++i) m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

}  // namespace veltrix::testing
