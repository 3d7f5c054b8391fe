// --hrtf: the HRTF set the plug-in renders from, checked before anything is loaded.
#pragma once

#include <string>

namespace veltrix::render {

// Validates the table at `path` and names it to the plug-in through VELTRIX_HRTF, as a game's
// environment would. Throws ToolError with the reason when the file does not validate. Call
// before the plug-in builds its first processor.
void ChooseHrtfSet(const std::string& path);

}  // namespace veltrix::render
