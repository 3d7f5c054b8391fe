// Ctrl-C during a render: the render stops at the next host buffer and cleans up after itself
// instead of leaving a temporary file behind.
#pragma once

namespace veltrix::render {

// Catches SIGINT and SIGTERM from now on.
void CatchInterruptions();

// True once either signal has arrived.
bool Interrupted();

}  // namespace veltrix::render
