/*
 * Runs one effect instance through the callbacks of its definition. The constructor links the
 * spatial record into the state before onCreate, then sets the parameters. Each Process call
 * copies fresh matrices into that record before onProcess, and the destructor releases the
 * instance.
 */
#include "tools/hosted_effect.h"

#include <algorithm>
#include <string>

#include "tools/plugin_library.h"
#include "tools/tool_error.h"

namespace veltrix::render {

HostedEffect::HostedEffect(const AudioEffectDefinition& definition, std::uint32_t sampleRateHz,
                           const std::vector<ParameterValue>& parameters)
    : definition_(definition) {
  // Identity matrices and neutral factors stand in until SetHostFactors and Process supply real
  // ones.
  for (int i = 0; i < 16; ++i) {
    const float identity = (i % 5 == 0) ? 1.0f : 0.0f;
    spatial_.listenerMatrix[i] = identity;
    spatial_.sourceMatrix[i] = identity;
  }
  spatial_.outputFactor = 1.0f;
  spatial_.attenuationAngleDegrees = 0.0f;
  state_.sampleRate = sampleRateHz;
  state_.spatialInfo = &spatial_;
  definition_.onCreate(&state_);
  for (const auto& [index, value] : parameters) {
    if (definition_.onSetFloatParameter(&state_, index, value) != 0) {
      const std::string name = ParameterName(definition_.parameterTable[index]);
      // A constructor that throws gets no destructor call, so the instance has to be released
      // here.
      definition_.onRelease(&state_);
      throw ToolError("the plug-in rejected parameter " + name);
    }
  }
}

HostedEffect::~HostedEffect() { definition_.onRelease(&state_); }

void HostedEffect::SetHostFactors(float outputFactor, float attenuationAngleDegrees) {
  spatial_.outputFactor = outputFactor;
  spatial_.attenuationAngleDegrees = attenuationAngleDegrees;
}

void HostedEffect::Process(const float* input, float* output, std::uint32_t frames,
                           const float listenerMatrix[16], const float sourceMatrix[16]) {
  // The state points at spatial_, so the matrices must be in place before the callback runs.
  std::copy(listenerMatrix, listenerMatrix + 16, spatial_.listenerMatrix);
  std::copy(sourceMatrix, sourceMatrix + 16, spatial_.sourceMatrix);
  // Input and output are both stereo, hence the two channel counts of 2.
  const std::int32_t result = definition_.onProcess(&state_, input, output, frames, 2, 2);
  if (result != 0) {
    throw ToolError("the plug-in's process callback failed with result " + std::to_string(result));
  }
}

}  // namespace veltrix::render
