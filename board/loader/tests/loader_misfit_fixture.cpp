// A shared object that defines every name of the module interface, one of
// them amiss: host_ops as a table of 16 slots (MISFIT_SIZE) or module_closing
// as a variable (MISFIT_KIND). It is no module though its names match.
#include <cstdint>

#include "host/module_abi.h"

extern "C" {
#if defined(MISFIT_SIZE)
__attribute__((visibility("default"))) HostFn host_ops[16];
#else
__attribute__((visibility("default"))) HostOps host_ops;
#endif
__attribute__((visibility("default"))) PcInterruptFn pc_interrupt;
__attribute__((visibility("default"))) uint16_t module_data_segment;
#if defined(MISFIT_KIND)
__attribute__((visibility("default"))) int module_closing;
#else
__attribute__((visibility("default"))) void module_closing() {}
#endif
__attribute__((visibility("default"))) void module_startup() {}
__attribute__((visibility("default"))) int16_t module_main(int16_t, char**) {
    return 0;
}
}
