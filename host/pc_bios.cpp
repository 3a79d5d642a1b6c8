/*
 * Relays a BIOS call through `pc_interrupt`, which must be set beforehand.
 */
#include "host/pc_bios.h"

extern "C" {
__attribute__((visibility("default"))) PcInterruptFn pc_interrupt;
}

void pc_bios_call(uint8_t vector, PcRegisters& regs) {
    pc_interrupt(vector, &regs);
}
