/*
 * Turns the command line into an Options value and writes the help and version texts. ParseOptions
 * first walks all options with getopt_long, checking each value as it comes, then checks how the
 * options combine, and last takes IN and OUT from what remains. Mistakes are thrown as UsageError,
 * mostly through Fail, which gives them one wording. The help text is fixed apart from its list of
 * input formats, which is asked of libsndfile when the help is built.
 */
#include "tools/options.h"

#include <getopt.h>
#include <sndfile.h>

#include <cfloat>
#include <cmath>
#include <set>

#include "tools/number_parsing.h"
#include "tools/tool_error.h"

namespace veltrix::render {
namespace {

// Codes for options without a short letter. They start at 1000, above any character code, so that
// they cannot collide with the letters getopt_long returns.
enum LongOnly : int {
  kList = 1000,
  kPlugin,
  kAt,
  kOrbit,
  kPath,
  kListener,
  kOutputFactor,
  kAttenuationAngle,
  kParam,
  kKeepLatency,
  kPlot,
  kHrtf,
  kSignal,
  kVersion,
};

// With a null flag pointer, getopt_long returns the last field of the matching row, so a long
// option and its short letter reach the same case. The row of zeros ends the table and has to stay
// last.
constexpr option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"quiet", no_argument, nullptr, 'q'},
    {"list", no_argument, nullptr, kList},
    {"plugin", required_argument, nullptr, kPlugin},
    {"at", required_argument, nullptr, kAt},
    {"orbit", required_argument, nullptr, kOrbit},
    {"path", required_argument, nullptr, kPath},
    {"listener", required_argument, nullptr, kListener},
    {"rate", required_argument, nullptr, 'r'},
    {"buffer", required_argument, nullptr, 'b'},
    {"output-factor", required_argument, nullptr, kOutputFactor},
    {"attenuation-angle", required_argument, nullptr, kAttenuationAngle},
    {"param", required_argument, nullptr, kParam},
    {"keep-latency", no_argument, nullptr, kKeepLatency},
    {"format", required_argument, nullptr, 'f'},
    {"plot", required_argument, nullptr, kPlot},
    {"hrtf", required_argument, nullptr, kHrtf},
    {"signal", required_argument, nullptr, kSignal},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// The render limits in the type ParseInteger takes. The --rate message and the help text spell out
// the same numbers and have to change with them.
constexpr std::int64_t kMinRateHz = kMinRenderRateHz;
constexpr std::int64_t kMaxRateHz = kMaxRenderRateHz;
// Longest built-in signal: a day.
constexpr double kMaxSignalSeconds = 86400.0;
// This is 1048576, which the --buffer message repeats as text.
constexpr std::int64_t kMaxBufferFrames = 1 << 20;

// Being noreturn, it lets callers use a parsed value right after the check without an else branch.
[[noreturn]] void Fail(const std::string& option, const std::string& value,
                       const std::string& expected) {
  throw UsageError("invalid value '" + value + "' for " + option + ": expected " + expected);
}

// Returns only when the count is within the limits, so callers may index up to minimumCount
// without checking and must test the size beyond that.
std::vector<double> NumberList(const char* option, const char* text, int minimumCount,
                               int maximumCount, const char* expected) {
  const std::optional<std::vector<double>> values =
      ParseNumberList(text, minimumCount, maximumCount);
  if (!values) Fail(option, text, expected);
  return *values;
}

// A value such as 1e39 is a finite double but too large for a float, so it is refused before the
// cast.
float FloatValue(const char* option, const char* text) {
  const std::optional<double> value = ParseFiniteNumber(text);
  if (!value || std::fabs(*value) > FLT_MAX) Fail(option, text, "a finite number");
  return static_cast<float>(*value);
}

}  // namespace

// A wrong option value throws even when --help or --version is also given, because the whole line
// is walked before either is acted on.
Options ParseOptions(int argc, char** argv) {
  Options options;
  // Turns off getopt's own messages, since errors are reported through UsageError. The scan then
  // starts at the first argument after the program name.
  opterr = 0;
  optind = 1;
  // Counts occurrences and not kinds, so giving --at twice is refused as well.
  int trajectories = 0;
  while (true) {
    // The leading colon makes a missing value come back as ':' instead of '?'. Options may also
    // follow IN and OUT, because getopt_long moves the other arguments to the end as it goes.
    const int code = getopt_long(argc, argv, ":hqr:b:f:", kLongOptions, nullptr);
    if (code == -1) break;
    // Null for options that take no value, so only the cases with a required argument may read it.
    const char* value = optarg;
    switch (code) {
      case 'h':
        options.help = true;
        break;
      case 'q':
        options.quiet = true;
        break;
      case kVersion:
        options.version = true;
        break;
      case kList:
        options.list = true;
        break;
      case kPlugin:
        // An empty path means the default library to Run, so an empty value is refused here and
        // not silently taken as that.
        if (*value == '\0') Fail("--plugin", value, "a library path");
        options.pluginPath = value;
        break;
      case kAt: {
        const auto v = NumberList("--at", value, 3, 3, "X,Y,Z in metres");
        options.at = Vec3{v[0], v[1], v[2]};
        ++trajectories;
        break;
      }
      case kOrbit: {
        const auto v = NumberList("--orbit", value, 1, 3, "RADIUS[,SECONDS_PER_TURN[,HEIGHT]]");
        OrbitSpec orbit;
        orbit.radiusMetres = v[0];
        // Fields left out keep the defaults of OrbitSpec: "2,4" sets radius and period and leaves
        // the height alone.
        if (v.size() > 1) orbit.secondsPerTurn = v[1];
        if (v.size() > 2) orbit.heightMetres = v[2];
        if (orbit.radiusMetres <= 0.0) Fail("--orbit", value, "a radius above 0");
        // Only zero is refused, as a negative period is how a turn to the left is asked for.
        if (orbit.secondsPerTurn == 0.0) Fail("--orbit", value, "a non-zero period");
        options.orbit = orbit;
        ++trajectories;
        break;
      }
      case kPath:
        if (*value == '\0') Fail("--path", value, "a CSV file");
        options.pathFile = value;
        ++trajectories;
        break;
      case kListener: {
        const auto v = NumberList("--listener", value, 3, 4, "X,Y,Z[,YAW_DEG]");
        options.listener.position = Vec3{v[0], v[1], v[2]};
        // Set to 0 when left out, so a later --listener without a yaw also clears the yaw of an
        // earlier one.
        options.listener.yawDegrees = v.size() > 3 ? v[3] : 0.0;
        break;
      }
      case 'r': {
        const auto rate = ParseInteger(value, kMinRateHz, kMaxRateHz);
        if (!rate)
          Fail("--rate", value,
               "a whole number of Hz from 8000 to 192000, the rates the plug-in renders at");
        // The range check above makes this narrowing cast lossless.
        options.sampleRateHz = static_cast<std::uint32_t>(*rate);
        break;
      }
      case 'b': {
        const auto frames = ParseInteger(value, 1, kMaxBufferFrames);
        if (!frames) Fail("--buffer", value, "a whole number of frames from 1 to 1048576");
        options.bufferFrames = static_cast<std::uint32_t>(*frames);
        break;
      }
      case kOutputFactor:
        options.outputFactor = FloatValue("--output-factor", value);
        break;
      case kAttenuationAngle:
        options.attenuationAngleDegrees = FloatValue("--attenuation-angle", value);
        break;
      case kParam: {
        const std::string text = value;
        const std::size_t equals = text.find('=');
        // Splits at the first equals sign, and the name may not be empty. "Environment=2" gives
        // the name "Environment" and the value 2, while "Environment=" gets past this line and
        // fails in FloatValue.
        if (equals == std::string::npos || equals == 0) Fail("--param", text, "NAME=VALUE");
        const std::string name = text.substr(0, equals);
        // Names are not checked here, because the library that knows them is loaded later.
        // Repeated settings are all kept, in command-line order.
        options.parameters.emplace_back(
            name, FloatValue(("--param " + name).c_str(), text.c_str() + equals + 1));
        break;
      }
      case kKeepLatency:
        options.keepLatency = true;
        break;
      case 'f': {
        const std::string format = value;
        if (format == "float") {
          options.format = SampleFormat::kFloat32;
        } else if (format == "pcm16") {
          options.format = SampleFormat::kPcm16;
        } else if (format == "pcm24") {
          options.format = SampleFormat::kPcm24;
        } else {
          Fail("--format", format, "pcm16, pcm24 or float");
        }
        break;
      }
      case kPlot:
        // An empty path means no plot to Run, so an empty value has to be an error and not a plot
        // that quietly goes missing.
        if (*value == '\0') Fail("--plot", value, "a PNG file");
        options.plotPath = value;
        break;
      case kSignal: {
        const std::string text = value;
        const std::size_t comma = text.find(',');
        SignalSpec signal;
        // Without a comma, substr takes the whole text as the name.
        signal.name = text.substr(0, comma);
        if (signal.name != kSpeechSignalName) {
          Fail("--signal", text, std::string(kSpeechSignalName) + "[,SECONDS]");
        }
        // "speech,60" asks for 60 s. Without a comma the default length of SignalSpec stays, and
        // "speech," is refused because its length is empty.
        if (comma != std::string::npos) {
          const std::optional<double> seconds = ParseFiniteNumber(text.substr(comma + 1));
          if (!seconds || *seconds <= 0.0 || *seconds > kMaxSignalSeconds) {
            Fail("--signal", text, "a length from above 0 to 86400 seconds");
          }
          signal.seconds = *seconds;
        }
        options.signal = signal;
        break;
      }
      case kHrtf:
        // An empty path would read as no --hrtf at all, and the render would go on with another
        // set than the one asked for.
        if (*value == '\0') Fail("--hrtf", value, "an HRTF table file");
        options.hrtfPath = value;
        break;
      case ':':
        // The option lacking its value is the last argument scanned, so it stands just before
        // optind.
        throw UsageError(std::string("option '") + argv[optind - 1] + "' needs a value");
      default:
        throw UsageError(std::string("unknown option '") + argv[optind - 1] + "'; see --help");
    }
  }
  // Returned before the checks below, so help and version work without IN and OUT.
  if (options.help || options.version) return options;
  if (trajectories > 1) throw UsageError("give only one of --at, --orbit and --path");

  // All options have been moved to the front by now, so the arguments from optind on are the file
  // names.
  const int positional = argc - optind;
  if (options.list) {
    if (positional != 0) throw UsageError("--list takes no IN or OUT");
    // Returns with the input and output paths unset; Run ends after the listing, before it would
    // use them.
    return options;
  }
  // The built-in signal replaces IN, which leaves OUT as the only name.
  const int expected = options.signal ? 1 : 2;
  if (positional != expected) {
    if (options.signal) {
      throw UsageError(positional < 1 ? "expected OUT; see --help"
                                      : "--signal takes the place of IN: give only OUT");
    }
    throw UsageError(positional < 2 ? "expected IN and OUT; see --help"
                                    : "too many arguments; expected IN and OUT");
  }
  // Taking IN moves optind on, so the next line finds OUT at optind in both forms of the command.
  if (!options.signal) options.inputPath = argv[optind++];
  options.outputPath = argv[optind];
  // An empty argument still counts as one, so the count check above does not catch it.
  if (options.outputPath.empty()) throw UsageError("OUT must be a file name or -");
  if (!options.signal && options.inputPath.empty()) {
    throw UsageError("IN must be a file name or -");
  }
  return options;
}

namespace {

// "WAV (Microsoft), FLAC (Free Lossless Audio Codec), ...": the major formats this build of
// libsndfile reads, as it names them, with the extensions it gives.
std::string ReadableFormats() {
  int count = 0;
  // These queries concern the library and not an open file, so the file handle is null.
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
  std::string list;
  std::set<std::string> seen;
  for (int i = 0; i < count; ++i) {
    SF_FORMAT_INFO info{};
    // The field works both ways: it carries the index in, and libsndfile puts the format's code
    // there in its place. It therefore has to be set anew for each round.
    info.format = i;
    // A non-zero result is an error, and that entry is left out of the list.
    if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0) continue;
    const std::string name = info.name != nullptr ? info.name : "";
    // Raw data needs its layout given, which the tool has no options for.
    if (name.empty() || (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW ||
        !seen.insert(name).second) {
      // Leaves out entries without a name, raw data, and names already listed; insert reports the
      // last through its second member.
      continue;
    }
    if (!list.empty()) list += ", ";
    list += name;
    if (info.extension != nullptr) list += std::string(" .") + info.extension;
  }
  return list;
}

// Breaks `text` into lines no longer than `width`, each starting with `indent`.
std::string Wrap(const std::string& text, std::size_t width, const std::string& indent) {
  std::string out;
  std::string line = indent;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    // The first test keeps a word that is too long from leaving an empty line before it; such a
    // word gets a line of its own, wider than the limit. With width 10 and an indent of 2, "abc"
    // and then "defgh" would need 5 + 1 + 5 = 11 characters, so the line breaks.
    if (line.size() > indent.size() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line = indent;
    }
    if (line.size() > indent.size()) line += ' ';
    line += word;
    // Steps over the space as well. After the last word this lies past the end of the text and
    // stops the loop.
    start = end + 1;
  }
  // Writes the last, unfinished line; an empty text gives an empty result.
  if (line.size() > indent.size()) out += line + "\n";
  return out;
}

}  // namespace

std::string VersionText() { return std::string(kProgramName) + " " + VELTRIX_VERSION + "\n"; }

// The raw strings are printed as typed, line breaks included, with the wrapped format list between
// them. Ranges and defaults are plain text here, such as 8000 to 192000 Hz, 512 frames and 8 s, so
// a change to an option's limits or defaults needs the same change in this text.
std::string HelpText() {
  return R"(Usage: veltrix-render [OPTION]... IN OUT
       veltrix-render [OPTION]... --signal speech[,SECONDS] OUT
       veltrix-render --list [--plugin PATH]

Renders IN through the Veltrix Spatializer plug-in, as the Vantor engine's mixer would, and
writes the binaural result to OUT. IN is any audio file libsndfile reads, mono or stereo; "-"
reads it from standard input (streaming formats such as WAV, FLAC and Ogg work from a pipe).
OUT's extension chooses its format: .wav (RF64 past 4 GB), .flac, .ogg or .oga (Ogg Vorbis),
.aif or .aiff; "-" writes WAV to standard output, as does a name without an extension.

Positions are in the host frame: +x right, +y up, +z forward, in metres. The listener stands
at the origin facing +z unless --listener says otherwise.

Input:
      --signal speech[,SECONDS]
                           instead of IN, a built-in test signal: speech-like bursts, 8 s
                           unless SECONDS says otherwise (its 8 s repeat)

Source and listener:
      --at X,Y,Z           the source stays at X,Y,Z (default 0,0,1: 1 m ahead)
      --orbit RADIUS[,SECONDS_PER_TURN[,HEIGHT]]
                           the source circles the listener at RADIUS metres, starting straight
                           ahead and turning to the right; a negative period turns left
                           (default period 4 s, height 0 m)
      --path FILE.csv      keyframes "time_s,x,y,z", one per line, linearly interpolated; the
                           first and last positions hold before and after them; a first line
                           with a field that is not a number is a header
      --listener X,Y,Z[,YAW_DEG]
                           the listener stands at X,Y,Z and is turned YAW_DEG degrees to the
                           right (90 faces +x)

Host settings:
  -r, --rate HZ            mixer rate, 8000 to 192000; IN is resampled to it (default: IN's
                           rate, or 48000 for the built-in signal)
  -b, --buffer FRAMES      host buffer length (default 512)
      --output-factor F    the host's linear output factor (default 1)
      --attenuation-angle DEG
                           the host's attenuation angle; the output is scaled by
                           cos(DEG / 2) (default 0)
      --param NAME=VALUE   sets an effect parameter (repeatable); see --list for the names.
                           A value outside the defined range is passed on with a warning.

Output:
  -f, --format FORMAT      OUT's samples: float (32-bit; the default for WAV and AIFF), pcm24
                           (the default for FLAC) or pcm16; Ogg Vorbis takes none
      --keep-latency       keep the plug-in's latency (1024 frames when it renders): OUT is
                           then what the host hears, late by that much, with its tail cut.
                           By default the latency is trimmed and the tail flushed, so an event
                           at time t in IN sounds at time t in OUT, and OUT is as long as IN.
      --plot FILE.png      draws the source's path seen from above around the listener, the
                           level at each ear over time, and the source's direction and
                           elevation
  -q, --quiet              no summary line and no progress bar

Other:
      --plugin PATH        the plug-in library (default: libveltrix_spatializer.so beside
                           this program, else the installed one in
                           ../lib/veltrix-spatializer/)
      --hrtf FILE.vhrtf    renders with this HRTF set (a table that veltrix-hrtf convert
                           made) instead of the plug-in's own; refused unless it validates
      --list               prints the effect as a host sees it and exits
  -h, --help               prints this help and exits
      --version            prints the version and exits

A regular OUT or plot file only appears once it is complete, and an existing one keeps its
mode and owner; a symbolic link is followed and its target replaced. A FIFO, a device or
standard output is written straight through as the render goes. IN, OUT and the plot must be
different files. On any error or interruption nothing is left behind and an existing OUT is
as it was. A progress bar shows on a terminal for jobs longer than about a second.
Exit status: 0 on success, 1 when rendering fails, 2 for a mistake on the command line,
130 when interrupted.

Input formats this build reads:
)" + Wrap(ReadableFormats(), 92, "  ") +
         R"(
Examples:
  veltrix-render --signal speech orbit.wav --orbit 2,4 --plot orbit.png
  veltrix-render voice.flac left.flac --at -1,0,0 --param Environment=2
  veltrix-render music.wav walk.wav --path walk.csv --rate 48000 --format pcm24
  cat voice.flac | veltrix-render - orbit.flac --orbit 1.5
  veltrix-render --signal speech,60 - --orbit 2 | aplay
)";
}

}  // namespace veltrix::render
