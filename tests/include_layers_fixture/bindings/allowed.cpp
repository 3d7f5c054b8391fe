// Allowed: the bindings over core, binaural and abi; system headers are not checked.
#include <vector>

#include "abi/host_records.h"
#include "binaural/hrir_set.h"
#include "core/effect_instance.h"
