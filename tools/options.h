// The command line of veltrix-render.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/audio_file.h"
#include "tools/host_frame.h"

namespace veltrix::render {

inline constexpr char kProgramName[] = "veltrix-render";
inline constexpr char kTestSignalName[] = "-";

struct OrbitSpec {
  double radiusMetres = 1.0;
  double secondsPerTurn = 4.0;
  double heightMetres = 0.0;
};

struct Options {
  bool help = false;
  bool list = false;
  bool quiet = false;
  std::string pluginPath;  // empty: the library beside the executable
  std::string hrtfPath;    // empty: the plug-in chooses its set itself
  std::string inputPath;   // kTestSignalName for the built-in signal
  std::string outputPath;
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
  SampleFormat format = SampleFormat::kFloat32;
  std::string plotPath;  // empty: no plot
};

// Parses argv; throws UsageError with a one-line reason for anything malformed.
Options ParseOptions(int argc, char** argv);

// The text of --help.
std::string HelpText();

}  // namespace veltrix::render
