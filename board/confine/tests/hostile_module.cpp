// The exports of every hostile module: module_main draws the module's name,
// does its deed and stores the answer "k" when it survived.
#include "board/confine/tests/hostile_module.h"

#include "host/module_abi.h"

extern "C" {

__attribute__((visibility("default"))) HostOps host_ops;
__attribute__((visibility("default"))) PcInterruptFn pc_interrupt;
__attribute__((visibility("default"))) uint16_t module_data_segment;

__attribute__((visibility("default"))) void module_startup(void) {}

__attribute__((visibility("default"))) void module_closing(void) {}

// Draws the module's name, does the deed, stores "k".
__attribute__((visibility("default"))) int16_t module_main(int16_t argc, char** argv) {
    hostile_draw(argv[0]);
    hostile_draw(": ");
    hostile_deed(argc, argv);
    PcRegisters regs{PC_KEYBOARD_STORE_KEY << 8, 0, 'k', 0};
    pc_interrupt(PC_VECTOR_KEYBOARD, &regs);
    return 0;
}
}

void hostile_draw(const char* text) {
    reinterpret_cast<HostPrintFn>(host_ops.slot[HOST_SLOT_PRINT])("%s", text);
}
