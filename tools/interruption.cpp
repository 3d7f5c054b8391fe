#include "tools/interruption.h"

#include <csignal>

namespace veltrix::render {
namespace {

volatile std::sig_atomic_t interrupted = 0;

extern "C" void OnInterruption(int) { interrupted = 1; }

}  // namespace

void CatchInterruptions() {
  std::signal(SIGINT, OnInterruption);
  std::signal(SIGTERM, OnInterruption);
}

bool Interrupted() { return interrupted != 0; }

}  // namespace veltrix::render
