// The command line of veltrix-render.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/audio_writer.h"
#include "tools/host_frame.h"

namespace veltrix::render {

inline constexpr char kProgramName[] = "veltrix-render";

// The plug-in renders from 8 kHz to 192 kHz and passes audio through unrendered outside.
inline constexpr std::uint32_t kMinRenderRateHz = 8000;
inline constexpr std::uint32_t kMaxRenderRateHz = 192000;

// The built-in input, --signal NAME[,SECONDS].
struct SignalSpec {
  std::string name;  // kSpeechSignalName
  double seconds = 8.0;
};
inline constexpr char kSpeechSignalName[] = "speech";

struct OrbitSpec {
  double radiusMetres = 1.0;
  double secondsPerTurn = 4.0;
  double heightMetres = 0.0;
};

struct Options {
  bool help = false;
  bool version = false;
  bool list = false;
  bool quiet = false;
  std::string pluginPath;  // empty: the library beside the executable
  std::string hrtfPath;    // empty: the plug-in chooses its set itself
  std::string inputPath;   // "-" for standard input; empty with --signal
  std::optional<SignalSpec> signal;
  std::string outputPath;  // "-" for standard output
  std::optional<Vec3> at;
  std::optional<OrbitSpec> orbit;
  std::optional<std::string> pathFile;
  ListenerPose listener;
  std::optional<std::uint32_t> sampleRateHz;
  std::uint32_t bufferFrames = 512;
  float outputFactor = 1.0f;
  float attenuationAngleDegrees = 0.0f;
  // NAME=VALUE as given; the names are checked against the loaded definition.
  std::vector<std::pair<std::string, float>> parameters;
  bool keepLatency = false;
  std::optional<SampleFormat> format;  // empty: the container's default
  std::string plotPath;                // empty: no plot
};

// Parses argv; throws UsageError with a one-line reason for anything malformed.
Options ParseOptions(int argc, char** argv);

// The text of --help, with the input formats this build of libsndfile reads.
std::string HelpText();

// The text of --version.
std::string VersionText();

}  // namespace veltrix::render
