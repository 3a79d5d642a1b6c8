/*
 * Keeps the entries in a flat list that is searched from the front by kind. Installing overwrites
 * a kind's entry in place or appends one, so each kind occurs at most once and a search can stop
 * at its first match.
 */
#include "board/host/host_handlers.h"

#include <algorithm>

namespace {

// The entry of `kind`, or the end.
auto host_handlers_of(std::vector<HostHandlerEntry>& entries, int16_t kind) {
    return std::find_if(entries.begin(), entries.end(),
                        [kind](const HostHandlerEntry& e) { return e.kind == kind; });
}

}  // namespace

void host_handlers_install(HostHandlers& handlers, int16_t kind, HostHandler handler, uint16_t data_segment) {
    const HostHandlerEntry entry{kind, handler, data_segment};
    const auto found = host_handlers_of(handlers.entries, kind);
    if (found != handlers.entries.end()) {
        *found = entry;
    } else {
        handlers.entries.push_back(entry);
    }
}

bool host_handlers_remove(HostHandlers& handlers, int16_t kind, HostHandler handler, uint16_t data_segment) {
    const auto found = host_handlers_of(handlers.entries, kind);
    // The end test comes first because the other two dereference `found`.
    if (found == handlers.entries.end() || found->handler != handler || found->data_segment != data_segment) {
        return false;
    }
    handlers.entries.erase(found);
    return true;
}

const HostHandlerEntry* host_handlers_find(const HostHandlers& handlers, int16_t kind) {
    for (const HostHandlerEntry& entry : handlers.entries) {
        // Points into the vector, so a later install or remove can leave it dangling; copy the
        // entry before running its handler.
        if (entry.kind == kind) return &entry;
    }
    return nullptr;
}
