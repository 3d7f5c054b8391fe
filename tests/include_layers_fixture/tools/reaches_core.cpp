// Planted: a tool reaching past abi into the core.
  #  include "core/block_renderer.h"  // indented directive
