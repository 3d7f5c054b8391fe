// Planted: binaural reaching sideways into its sibling core.
#include "core/effect_instance.h"
