/*
 * Signal handlers only set a flag, and the working code polls it through Interrupted or
 * StopIfInterrupted, which turns it into an exception outside the handler.
 */
#include "tools/interruption.h"

#include <csignal>

#include "tools/tool_error.h"

namespace veltrix::render {
namespace {

// This type can be written in a signal handler and read by the interrupted code.
volatile std::sig_atomic_t interrupted = 0;

extern "C" void OnInterruption(int) { interrupted = 1; }

}  // namespace

void CatchInterruptions() {
  struct sigaction action {};
  action.sa_handler = OnInterruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read or open returns EINTR
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

bool Interrupted() { return interrupted != 0; }

void StopIfInterrupted() {
  if (Interrupted()) throw ToolError("interrupted", kExitInterrupted);
}

}  // namespace veltrix::render
