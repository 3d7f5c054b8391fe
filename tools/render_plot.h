// The picture of a render (--plot): the source's path seen from above around the listener's
// head, and the level at each ear over time with the source's direction and elevation beneath
// it.
#pragma once

#include <string>
#include <vector>

#include "tools/ear_levels.h"
#include "tools/host_frame.h"
#include "tools/trajectory.h"

namespace veltrix::render {

class OutputTarget;

struct PlotContent {
  std::vector<EarLevel> levels;  // of the rendered result
  double seconds = 0.0;          // its length
  const Trajectory* trajectory = nullptr;
  ListenerPose listener;
  std::string title;     // first line, e.g. the input's name and the trajectory
  std::string subtitle;  // second line, e.g. rate and settings
};

// Draws the picture as a PNG into `file`, through cairo. Throws ToolError.
void DrawRenderPlot(OutputTarget& file, const PlotContent& content);

}  // namespace veltrix::render
