// The picture of a render (--plot): the source's path seen from above around the listener's
// head, and the level at each ear over time with the source's direction beneath it.
#pragma once

#include <string>

#include "tools/host_frame.h"
#include "tools/stereo_audio.h"
#include "tools/trajectory.h"

namespace veltrix::render {

class StagedFile;

struct PlotContent {
  const StereoAudio* output = nullptr;  // the rendered result
  const Trajectory* trajectory = nullptr;
  ListenerPose listener;
  std::string title;     // first line, e.g. the input's name and the trajectory
  std::string subtitle;  // second line, e.g. rate and settings
};

// Draws the picture as a PNG into `file`, through cairo. Throws ToolError.
void DrawRenderPlot(StagedFile& file, const PlotContent& content);

}  // namespace veltrix::render
