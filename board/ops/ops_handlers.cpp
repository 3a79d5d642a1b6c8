/*
 * Keeps one entry per kind in a vector searched from the front, where installing overwrites a
 * match in place or appends, so lookup and removal can stop at the first match.
 */
#include "board/ops/ops_handlers.h"

#include <algorithm>

namespace {

// The entry of `kind`, or the end.
auto ops_handlers_of(std::vector<OpsHandlerEntry>& entries, int16_t kind) {
    return std::find_if(entries.begin(), entries.end(),
                        [kind](const OpsHandlerEntry& e) { return e.kind == kind; });
}

}  // namespace

void ops_handlers_install(OpsHandlers& handlers, int16_t kind, HostHandler handler, uint16_t data_segment) {
    const OpsHandlerEntry entry{kind, handler, data_segment};
    const auto found = ops_handlers_of(handlers.entries, kind);
    if (found != handlers.entries.end()) {
        *found = entry;
    } else {
        handlers.entries.push_back(entry);
    }
}

bool ops_handlers_remove(OpsHandlers& handlers, int16_t kind, HostHandler handler, uint16_t data_segment) {
    const auto found = ops_handlers_of(handlers.entries, kind);
    if (found == handlers.entries.end() || found->handler != handler || found->data_segment != data_segment) {
        return false;
    }
    handlers.entries.erase(found);
    return true;
}

// The result points into the vector, so a later install or removal can leave it dangling or
// showing another entry; copy the entry before running code that may do either.
const OpsHandlerEntry* ops_handlers_find(const OpsHandlers& handlers, int16_t kind) {
    for (const OpsHandlerEntry& entry : handlers.entries) {
        if (entry.kind == kind) return &entry;
    }
    return nullptr;
}
