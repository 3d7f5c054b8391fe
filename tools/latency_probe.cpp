/*
 * Plays one block with an impulse through a throwaway instance and reads the latency off whether
 * anything came out. The probe is separate from the rendering instance, so the impulse stays out
 * of the render.
 */
#include "tools/latency_probe.h"

#include <algorithm>

namespace veltrix::render {

std::uint32_t ProbeLatency(const AudioEffectDefinition& definition, std::uint32_t sampleRateHz,
                           const std::vector<ParameterValue>& parameters,
                           const float listenerMatrix[16], const float sourceMatrix[16]) {
  HostedEffect probe(definition, sampleRateHz, parameters);
  std::vector<float> input(2 * kBlockFrames, 0.0f);
  std::vector<float> output(2 * kBlockFrames, 0.0f);
  input[0] = 1.0f;
  input[1] = 1.0f;
  probe.Process(input.data(), output.data(), kBlockFrames, listenerMatrix, sourceMatrix);
  // The comparison is with exact zero, so even the faintest output counts as playing at once.
  const bool playedAtOnce =
      std::any_of(output.begin(), output.end(), [](float sample) { return sample != 0.0f; });
  return playedAtOnce ? 0 : kBlockFrames;
}

}  // namespace veltrix::render
