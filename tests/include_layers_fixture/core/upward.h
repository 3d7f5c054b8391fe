// Planted: a core header reaching up into the bindings.
#include "bindings/platform_binding.h"
