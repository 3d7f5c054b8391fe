// SIGINT and SIGTERM in any phase of a run: the work stops at the next chunk (a blocked read,
// write or open returns at once), cleans up after itself and exits with kExitInterrupted.
#pragma once

namespace veltrix::render {

// Catches SIGINT and SIGTERM from now on, without restarting interrupted system calls, and
// ignores SIGPIPE so that a closed pipe is reported as a write error.
void CatchInterruptions();

// True once either signal has arrived.
bool Interrupted();

// Throws the interruption's ToolError once a signal has arrived.
void StopIfInterrupted();

}  // namespace veltrix::render
