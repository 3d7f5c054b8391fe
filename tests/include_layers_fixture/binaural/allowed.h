// Allowed: binaural over abi and cpu.
#include "abi/platform_contract.h"
#include "cpu/cpu_features.h"
