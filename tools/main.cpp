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

#include "tools/audio_reader.h"
#include "tools/audio_writer.h"
#include "tools/ear_levels.h"
#include "tools/effect_listing.h"
#include "tools/hrtf_choice.h"
#include "tools/interruption.h"
#include "tools/options.h"
#include "tools/output_target.h"
#include "tools/parameter_settings.h"
#include "tools/path_file.h"
#include "tools/plugin_library.h"
#include "tools/progress_bar.h"
#include "tools/render_plot.h"
#include "tools/renderer.h"
#include "tools/resampler.h"
#include "tools/same_file.h"
#include "tools/test_signal.h"
#include "tools/tool_error.h"

namespace veltrix::render {
namespace {

// Used for the built-in signal when no --rate is given.
constexpr std::uint32_t kTestSignalRateHz = 48000;

void Warn(const std::string& message) {
  std::fprintf(stderr, "%s: warning: %s\n", kProgramName, message.c_str());
}

// ParseOptions lets through at most one kind of trajectory, so the order of these tests decides
// nothing. The default point is in world terms and does not follow --listener.
Trajectory MakeTrajectory(const Options& options) {
  if (options.orbit) {
    return Trajectory::Orbit(options.listener, options.orbit->radiusMetres,
                             options.orbit->secondsPerTurn, options.orbit->heightMetres);
  }
  if (options.pathFile) return Trajectory::Path(LoadPathFile(*options.pathFile));
  return Trajectory::Fixed(options.at.value_or(Vec3{0.0, 0.0, 1.0}));
}

// "a/b.wav" gives "b.wav", and a path without a slash comes back whole.
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The option is tested first, so with --keep-latency the measured figure is not shown.
std::string LatencyNote(const Options& options, const RenderResult& result) {
  if (options.keepLatency) return "kept";
  if (result.latencyFrames == 0) return "none (the plug-in passed its input through)";
  return std::to_string(result.latencyFrames) + " frames trimmed";
}

// Counts the frames the job has taken from its input, for the progress bar.
class CountingSource : public FrameSource {
 public:
  explicit CountingSource(FrameSource& inner) : inner_(inner) {}
  std::uint32_t sampleRateHz() const override { return inner_.sampleRateHz(); }
  std::optional<std::uint64_t> totalFrames() const override { return inner_.totalFrames(); }
  // Counts what was really delivered, which may be less than was asked for.
  std::size_t Read(float* stereo, std::size_t frames) override {
    const std::size_t got = inner_.Read(stereo, frames);
    count_ += got;
    return got;
  }
  std::uint64_t count() const { return count_; }

 private:
  // Only a reference is held, so the wrapped source has to outlive this object.
  FrameSource& inner_;
  std::uint64_t count_ = 0;
};

// What the render gives goes to OUT, to the plot's level meter, and is checked on the way.
class OutputSink : public FrameSink {
 public:
  // The meter is null when no plot is wanted.
  OutputSink(AudioWriter& writer, EarLevelMeter* meter) : writer_(writer), meter_(meter) {}
  void Write(const float* stereo, std::size_t frames) override {
    for (std::size_t i = 0; i < 2 * frames; ++i) {
      // Both counters count samples, so one frame can add two. A NaN compares false here and shows
      // up only in nonFinite_, while an infinity adds to both.
      clipped_ += std::fabs(stereo[i]) > 1.0f;
      nonFinite_ += !std::isfinite(stereo[i]);
    }
    writer_.Write(stereo, frames);
    if (meter_ != nullptr) meter_->Write(stereo, frames);
  }
  std::uint64_t clipped() const { return clipped_; }
  std::uint64_t nonFinite() const { return nonFinite_; }

 private:
  AudioWriter& writer_;
  EarLevelMeter* meter_;
  std::uint64_t clipped_ = 0;
  std::uint64_t nonFinite_ = 0;
};

// Carries out one run: options, library, parameters, input chain, outputs, render, plot, commit,
// summary. A failure along the way leaves as an exception, and main turns it into an exit status.
int Run(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  if (options.help) {
    std::fputs(HelpText().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::fputs(VersionText().c_str(), stdout);
    return 0;
  }
  // A table that does not validate ends the run here, before the library is loaded.
  if (!options.hrtfPath.empty()) ChooseHrtfSet(options.hrtfPath);
  const PluginLibrary library(options.pluginPath.empty() ? DefaultPluginPath()
                                                         : options.pluginPath);
  // The listing needs the library but neither IN nor OUT, so it ends the run before the other
  // options are looked at.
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

  // Everything that can be refused is, before any file is opened: the trajectory, OUT's
  // format, and names that would write over each other.
  const Trajectory trajectory = MakeTrajectory(options);
  const Container container = ContainerFor(options.outputPath);
  const std::optional<SampleFormat> format = SampleFormatFor(container, options.format);
  CheckDistinctFiles(options.inputPath, options.outputPath, options.plotPath);

  // These optionals own whichever source is built, and source points into one of them. They are
  // declared before counted and resampler, which refer to them, and so are destroyed after them.
  std::optional<AudioReader> reader;
  std::optional<TestSignalSource> signal;
  FrameSource* source = nullptr;
  if (options.signal) {
    source =
        &signal.emplace(options.sampleRateHz.value_or(kTestSignalRateHz), options.signal->seconds);
  } else {
    source = &reader.emplace(options.inputPath);
  }
  const std::uint32_t inputRateHz = source->sampleRateHz();
  CountingSource counted(*source);
  std::optional<Resampler> resampler;
  FrameSource* renderInput = &counted;
  // Equal rates skip the resampler. Otherwise it pulls through the counter, which therefore counts
  // frames at the input's own rate.
  if (options.sampleRateHz && *options.sampleRateHz != inputRateHz) {
    renderInput = &resampler.emplace(counted, *options.sampleRateHz);
  }
  const std::uint32_t rateHz = renderInput->sampleRateHz();
  // ParseOptions already limits --rate, so this catches an input whose own rate is out of range. A
  // 384000 Hz file is refused as it is but passes with --rate 48000, since the rate after
  // resampling is tested.
  if (rateHz < kMinRenderRateHz || rateHz > kMaxRenderRateHz) {
    throw ToolError("'" + options.inputPath + "' is at " + std::to_string(rateHz) +
                    " Hz, outside the 8000 to 192000 Hz the plug-in renders at; choose a rate "
                    "with --rate");
  }

  // The outputs are set up after the rate check, so an input refused there never gets this far.
  OutputTarget output(options.outputPath);
  std::optional<OutputTarget> plot;
  if (!options.plotPath.empty()) plot.emplace(options.plotPath);
  AudioWriter writer(output, container, format, rateHz);
  std::optional<EarLevelMeter> meter;
  // The meter sees rendered frames, so it runs at the render rate and not at the input's.
  if (plot) meter.emplace(rateHz);
  OutputSink sink(writer, meter ? &*meter : nullptr);

  RenderSettings settings;
  settings.bufferFrames = options.bufferFrames;
  settings.outputFactor = options.outputFactor;
  settings.attenuationAngleDegrees = options.attenuationAngleDegrees;
  settings.parameters = parameters;
  settings.listener = options.listener;
  settings.keepLatency = options.keepLatency;
  // Total, rate and count all belong to the input side: 441000 frames at 44100 Hz are 10 s, even
  // when the render runs at 48000 Hz.
  ProgressBar progress(source->totalFrames(), inputRateHz, !options.quiet);
  const RenderResult result = Render(library.definition(), *renderInput, trajectory, settings, sink,
                                     [&] { progress.Update(counted.count()); });
  writer.Finish();
  progress.Finish();
  // Asked only after the render, once the input has been read; the built-in signal has no such
  // warning.
  if (reader) {
    const std::string shortRead = reader->ShortReadWarning();
    if (!shortRead.empty()) Warn(shortRead);
  }
  if (sink.nonFinite() > 0) {
    Warn("the plug-in produced " + std::to_string(sink.nonFinite()) +
         " samples that are not finite numbers; they are written as they are");
  }
  // An empty format also differs from kFloat32, so a container without a sample format gets this
  // warning too.
  if (sink.clipped() > 0 && format != SampleFormat::kFloat32) {
    Warn(std::to_string(sink.clipped()) + " samples exceed full scale and are clipped in OUT");
  }
  // The result counts rendered frames, so the render rate turns them into seconds.
  const double audioSeconds = static_cast<double>(result.frames) / rateHz;
  if (plot) {
    PlotContent content;
    // The meter was created exactly when the plot was, so it holds a value here.
    content.levels = meter->Levels();
    content.seconds = audioSeconds;
    // Only the address is passed on; the trajectory lives until Run returns.
    content.trajectory = &trajectory;
    content.listener = options.listener;
    content.title = (options.signal ? std::string("built-in speech-like signal")
                     : options.inputPath == kStandardStreamName ? std::string("standard input")
                                                                : BaseName(options.inputPath)) +
                    "  \xC2\xB7  " + trajectory.description();
    const AudioEffectDefinition& definition = library.definition();
    char subtitle[256];
    std::snprintf(
        subtitle, sizeof subtitle, "%s  \xC2\xB7  %u Hz, %u-frame host buffers, %.2f s",
        std::string(definition.name, strnlen(definition.name, sizeof definition.name)).c_str(),
        rateHz, options.bufferFrames, audioSeconds);
    content.subtitle = subtitle;
    // Lists each parameter that was set, after the fixed part of the subtitle, in the order it was
    // passed to the effect.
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
  // Both commits wait until the render is done and the plot is drawn, so an error in either is
  // thrown before a target is committed.
  output.Commit();
  if (plot) plot->Commit();

  if (!options.quiet) {
    // Ten seconds of audio rendered in 0.5 s is 20.0x; the test avoids dividing by a wall time of
    // zero.
    const double factor = result.wallSeconds > 0.0 ? audioSeconds / result.wallSeconds : 0.0;
    std::string resampled;
    if (inputRateHz != rateHz) {
      resampled = " (resampled from " + std::to_string(inputRateHz) + " Hz)";
    }
    // With OUT or the plot on standard output, the summary goes to stderr.
    const bool stdoutTaken =
        options.outputPath == kStandardStreamName || options.plotPath == kStandardStreamName;
    std::fprintf(stdoutTaken ? stderr : stdout,
                 "%s: %llu frames, %.2f s of audio at %u Hz%s, rendered in %.3f s wall, %.1fx "
                 "real time, latency %s -> %s\n",
                 kProgramName, static_cast<unsigned long long>(result.frames), audioSeconds, rateHz,
                 resampled.c_str(), result.wallSeconds, factor,
                 LatencyNote(options, result).c_str(), options.outputPath.c_str());
  }
  return 0;
}

}  // namespace
}  // namespace veltrix::render

int main(int argc, char** argv) {
  using namespace veltrix::render;
  // Comes first, so that a signal during option parsing or loading is caught as well.
  CatchInterruptions();
  try {
    return Run(argc, argv);
  } catch (const ToolError& error) {
    std::fprintf(stderr, "%s: error: %s\n", kProgramName, error.what());
    // A ToolError brings its own status, which is how an interruption gets a different one from a
    // failed render. The two handlers below fall through to kExitFailure, and bad_alloc must stand
    // before std::exception, its base class.
    return error.exitStatus();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: error: out of memory\n", kProgramName);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: error: %s\n", kProgramName, error.what());
  }
  return kExitFailure;
}
