/*
 * Forwards BIOS calls by register address, so the host can write results back.
 */
#include "host/bios_gate.h"

extern "C" {
__attribute__((visibility("default"))) PcInterruptFn pc_interrupt;
}

void bios_gate_call(uint8_t vector, PcRegisters& regs) {
    pc_interrupt(vector, &regs);
}
