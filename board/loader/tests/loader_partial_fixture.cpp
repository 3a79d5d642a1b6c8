// A shared object that exports only part of the module interface: the loader
// must refuse it and name what it lacks.
#include <cstdint>

#include "host/module_abi.h"

extern "C" {
__attribute__((visibility("default"))) HostOps host_ops;
__attribute__((visibility("default"))) int16_t module_main(int16_t, char**) {
    return 0;
}
}
