// Reading and writing audio files through libsndfile.
#pragma once

#include <string>

#include "tools/stereo_audio.h"

namespace veltrix::render {

class StagedFile;

enum class SampleFormat { kFloat32, kPcm16, kPcm24 };

// Reads any file libsndfile reads (WAV, FLAC, Ogg Vorbis among them). A mono file feeds both
// channels; a stereo file is taken as it is; other channel counts are refused. Throws ToolError.
StereoAudio ReadAudioFile(const std::string& path);

// Writes a WAV file into `file`. PCM formats clip at full scale. Throws ToolError.
void WriteWavFile(StagedFile& file, const StereoAudio& audio, SampleFormat format);

}  // namespace veltrix::render
