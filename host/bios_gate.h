// The gate to the BIOS services of the host's virtual PC: the only way a module
// goes past the host's operation table.
#pragma once

#include "host/module_abi.h"

extern "C" {
// Set by the host before module_startup.
extern PcInterruptFn pc_interrupt;
}

// Performs the BIOS service of `vector` with the PC register conventions.
void bios_gate_call(uint8_t vector, PcRegisters& regs);
