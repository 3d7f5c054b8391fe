// One instance of the effect, driven the way the engine drives it: our own HostEffectState
// and SpatialSourceInfo, create, parameter sets, one process call per host buffer, release.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "abi/effect_records.h"
#include "abi/host_records.h"

namespace veltrix::render {

// A parameter index of the definition with the value to set.
using ParameterValue = std::pair<std::int32_t, float>;

class HostedEffect {
 public:
  // Creates the instance at `sampleRateHz` and sets each parameter in order. The definition
  // must outlive the instance. Throws ToolError when the plug-in rejects a parameter.
  HostedEffect(const AudioEffectDefinition& definition, std::uint32_t sampleRateHz,
               const std::vector<ParameterValue>& parameters);
  ~HostedEffect();
  // The plug-in keeps pointers into the state, so the instance never moves.
  HostedEffect(const HostedEffect&) = delete;
  HostedEffect& operator=(const HostedEffect&) = delete;

  // The two host factors, applied from the next call on.
  void SetHostFactors(float outputFactor, float attenuationAngleDegrees);
  // Renders `frames` interleaved stereo frames with the given listener and source matrices
  // (column-major, element = column * 4 + row).
  void Process(const float* input, float* output, std::uint32_t frames,
               const float listenerMatrix[16], const float sourceMatrix[16]);

 private:
  const AudioEffectDefinition& definition_;
  SpatialSourceInfo spatial_{};
  HostEffectState state_{};
};

}  // namespace veltrix::render
