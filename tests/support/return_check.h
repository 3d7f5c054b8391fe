// A source switched off and on again, against one left on: the measure both return tests use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace veltrix::testing {

// Renders `blocks` 1024-frame blocks of white noise (from `seed`) through two processors at
// `rateHz`, a source at (-1.5, 0.3, -0.8) m outdoors, one always on and the other off for blocks
// `offBlock` and `offBlock + 1` (it fades out in the first and is silent in the second). For each
// block from `offBlock + 2` on, in order: the largest difference between the second's output and
// the first's times the fade that brings it back, against the first's peak in that block.
// Empty if a processor could not be made; +inf for a block whose reference is silent.
std::vector<double> ReturnDeviations(std::uint32_t rateHz, std::size_t blocks, std::size_t offBlock,
                                     std::uint32_t seed);

}  // namespace veltrix::testing
