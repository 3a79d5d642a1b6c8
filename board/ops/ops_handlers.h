// The handlers a module installs with the host: at most one per kind.
#pragma once

#include <cstdint>
#include <vector>

#include "host/module_abi.h"

struct OpsHandlerEntry {
    int16_t kind;
    HostHandler handler;
    uint16_t data_segment;
};

struct OpsHandlers {
    std::vector<OpsHandlerEntry> entries;
};

// Installs `handler` for `kind`, replacing the kind's earlier handler.
void ops_handlers_install(OpsHandlers& handlers, int16_t kind, HostHandler handler, uint16_t data_segment);

// Removes the kind's handler when kind, handler and data segment all match
// the installation; false, with nothing changed, otherwise.
bool ops_handlers_remove(OpsHandlers& handlers, int16_t kind, HostHandler handler, uint16_t data_segment);

// The installed handler of `kind`, or null.
const OpsHandlerEntry* ops_handlers_find(const OpsHandlers& handlers, int16_t kind);
