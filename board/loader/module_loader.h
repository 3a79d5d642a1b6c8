// Binding a module file: dlopen, the six exports of the module interface, and
// a clear refusal of any file that is not a module.
#pragma once

#include <string>

#include "host/module_abi.h"

// The exports of one loaded module file.
struct LoadedModule {
    void* handle = nullptr;
    HostOps* host_ops = nullptr;
    PcInterruptFn* pc_interrupt = nullptr;
    uint16_t* data_segment = nullptr;
    ModuleStartupFn startup = nullptr;
    ModuleMainFn main = nullptr;
    ModuleClosingFn closing = nullptr;
};

// Loads the module file at `path`. False when it is unreadable, not an ELF
// object, cannot be loaded or lacks an export: `error` then names the file and
// what is wrong, and nothing is left loaded.
bool loader_open(const std::string& path, LoadedModule& module, std::string& error);

// Unloads a module opened by loader_open; does nothing for one that is not open.
void loader_close(LoadedModule& module);
