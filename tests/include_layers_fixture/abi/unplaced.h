// Planted: a header named without its folder, and one through "..".
#include "host_records.h"
#include "abi/../core/entry.h"
