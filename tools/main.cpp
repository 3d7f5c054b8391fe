// veltrix-render: the command-line host. It loads the plug-in library as the engine does and
// renders an audio file through the effect along a source trajectory.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "tools/audio_file.h"
#include "tools/effect_listing.h"
#include "tools/hrtf_choice.h"
#include "tools/interruption.h"
#include "tools/options.h"
#include "tools/parameter_settings.h"
#include "tools/path_file.h"
#include "tools/plugin_library.h"
#include "tools/render_plot.h"
#include "tools/renderer.h"
#include "tools/resampler.h"
#include "tools/staged_file.h"
#include "tools/test_signal.h"
#include "tools/tool_error.h"

namespace veltrix::render {
namespace {

constexpr std::uint32_t kTestSignalRateHz = 48000;

void Warn(const std::string& message) {
  std::fprintf(stderr, "%s: warning: %s\n", kProgramName, message.c_str());
}

Trajectory MakeTrajectory(const Options& options) {
  if (options.orbit) {
    return Trajectory::Orbit(options.listener, options.orbit->radiusMetres,
                             options.orbit->secondsPerTurn, options.orbit->heightMetres);
  }
  if (options.pathFile) return Trajectory::Path(LoadPathFile(*options.pathFile));
  return Trajectory::Fixed(options.at.value_or(Vec3{0.0, 0.0, 1.0}));
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string LatencyNote(const Options& options, const RenderResult& result) {
  if (options.keepLatency) return "kept";
  if (result.latencyFrames == 0) return "none (the plug-in passed its input through)";
  return std::to_string(result.latencyFrames) + " frames trimmed";
}

int Run(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  if (options.help) {
    std::fputs(HelpText().c_str(), stdout);
    return 0;
  }
  if (!options.hrtfPath.empty()) ChooseHrtfSet(options.hrtfPath);
  const PluginLibrary library(options.pluginPath.empty() ? DefaultPluginPath()
                                                         : options.pluginPath);
  if (options.list) {
    std::fputs(DescribeEffect(library).c_str(), stdout);
    return 0;
  }
  if ((library.definition().flags & kEffectFlagSpatializer) == 0) {
    Warn("the effect does not declare itself a spatializer; rendering it as one anyway");
  }
  std::vector<std::string> warnings;
  const std::vector<ParameterValue> parameters =
      ResolveParameters(library, options.parameters, &warnings);
  for (const std::string& warning : warnings) Warn(warning);

  // The trajectory first: a bad path file fails before any file is created.
  const Trajectory trajectory = MakeTrajectory(options);
  StagedFile output(options.outputPath);
  std::optional<StagedFile> plot;
  if (!options.plotPath.empty()) plot.emplace(options.plotPath);

  const bool testSignal = options.inputPath == kTestSignalName;
  StereoAudio input = testSignal ? MakeTestSignal(options.sampleRateHz.value_or(kTestSignalRateHz))
                                 : ReadAudioFile(options.inputPath);
  const std::uint32_t inputRateHz = input.sampleRateHz;
  if (options.sampleRateHz) input = Resample(input, *options.sampleRateHz);

  RenderSettings settings;
  settings.bufferFrames = options.bufferFrames;
  settings.outputFactor = options.outputFactor;
  settings.attenuationAngleDegrees = options.attenuationAngleDegrees;
  settings.parameters = parameters;
  settings.listener = options.listener;
  settings.keepLatency = options.keepLatency;
  const RenderResult result = Render(library.definition(), input, trajectory, settings);

  std::size_t clipped = 0;
  std::size_t nonFinite = 0;
  for (const float sample : result.output.samples) {
    clipped += std::fabs(sample) > 1.0f;
    nonFinite += !std::isfinite(sample);
  }
  if (nonFinite > 0) {
    Warn("the plug-in produced " + std::to_string(nonFinite) +
         " samples that are not finite numbers; they are written as they are");
  }
  if (clipped > 0 && options.format != SampleFormat::kFloat32) {
    Warn(std::to_string(clipped) + " samples exceed full scale and are clipped in OUT");
  }
  WriteWavFile(output, result.output, options.format);
  if (plot) {
    PlotContent content;
    content.output = &result.output;
    content.trajectory = &trajectory;
    content.listener = options.listener;
    content.title =
        (testSignal ? std::string("built-in speech-like signal") : BaseName(options.inputPath)) +
        "  \xC2\xB7  " + trajectory.description();
    const AudioEffectDefinition& definition = library.definition();
    char subtitle[256];
    std::snprintf(
        subtitle, sizeof subtitle, "%s  \xC2\xB7  %u Hz, %u-frame host buffers, %.2f s",
        std::string(definition.name, strnlen(definition.name, sizeof definition.name)).c_str(),
        result.output.sampleRateHz, options.bufferFrames, result.output.seconds());
    content.subtitle = subtitle;
    for (const auto& [index, value] : parameters) {
      char setting[64];
      std::snprintf(setting, sizeof setting, ", %s=%g",
                    ParameterName(definition.parameterTable[index]).c_str(),
                    static_cast<double>(value));
      content.subtitle += setting;
    }
    content.subtitle +=
        options.keepLatency ? "  \xC2\xB7  latency kept" : "  \xC2\xB7  latency trimmed";
    DrawRenderPlot(*plot, content);
  }
  output.Commit();
  if (plot) plot->Commit();

  if (!options.quiet) {
    const double audioSeconds = result.output.seconds();
    const double factor = result.wallSeconds > 0.0 ? audioSeconds / result.wallSeconds : 0.0;
    std::string resampled;
    if (inputRateHz != result.output.sampleRateHz) {
      resampled = " (resampled from " + std::to_string(inputRateHz) + " Hz)";
    }
    std::printf(
        "%s: %zu frames, %.2f s of audio at %u Hz%s, rendered in %.3f s wall, %.1fx real time, "
        "latency %s -> %s\n",
        kProgramName, result.output.frames(), audioSeconds, result.output.sampleRateHz,
        resampled.c_str(), result.wallSeconds, factor, LatencyNote(options, result).c_str(),
        options.outputPath.c_str());
  }
  return 0;
}

}  // namespace
}  // namespace veltrix::render

int main(int argc, char** argv) {
  using namespace veltrix::render;
  CatchInterruptions();
  try {
    return Run(argc, argv);
  } catch (const ToolError& error) {
    std::fprintf(stderr, "%s: error: %s\n", kProgramName, error.what());
    return error.exitStatus();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: error: out of memory\n", kProgramName);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: error: %s\n", kProgramName, error.what());
  }
  return kExitFailure;
}
