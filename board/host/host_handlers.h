// The handlers a module installs with the host: at most one per kind.
#pragma once

#include <cstdint>
#include <vector>

#include "host/module_abi.h"

struct HostHandlerEntry {
    int16_t kind;
    HostHandler handler;
    uint16_t data_segment;
};

struct HostHandlers {
    std::vector<HostHandlerEntry> entries;
};

// Installs `handler` for `kind`, replacing the kind's earlier handler.
void host_handlers_install(HostHandlers& handlers, int16_t kind, HostHandler handler, uint16_t data_segment);

// Removes the kind's handler when kind, handler and data segment all match
// the installation; false, with nothing changed, otherwise.
bool host_handlers_remove(HostHandlers& handlers, int16_t kind, HostHandler handler, uint16_t data_segment);

// The installed handler of `kind`, or null.
const HostHandlerEntry* host_handlers_find(const HostHandlers& handlers, int16_t kind);
