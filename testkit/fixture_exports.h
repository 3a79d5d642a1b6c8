// The module interface's data exports and its empty start-up and closing
// routines, for the test fixture modules (the crash, hostile and constructor
// modules): each includes this once and defines its own module_main.
#pragma once

#include "host/module_abi.h"

extern "C" {

__attribute__((visibility("default"))) HostOps host_ops;
__attribute__((visibility("default"))) PcInterruptFn pc_interrupt;
__attribute__((visibility("default"))) uint16_t module_data_segment;

__attribute__((visibility("default"))) void module_startup(void) {}

__attribute__((visibility("default"))) void module_closing(void) {}
}
