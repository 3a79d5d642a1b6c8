#include "board/serve/serve_peers.h"

#include <sys/mman.h>

#include <cstring>

namespace {

// The address as its entry keeps it: cut to the field's size.
std::string_view serve_peers_key(std::string_view address) {
    return address.substr(0, sizeof(ServePeerEntry::address) - 1);
}

// Where the probe for `key` starts (FNV-1a).
size_t serve_peers_home(const ServePeers& peers, std::string_view key) {
    uint64_t hash = 14695981039346656037ull;
    for (char c : key) hash = (hash ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    return static_cast<size_t>(hash) & (peers.capacity - 1);
}

// The entry of `key`, or the free entry where it would go.
size_t serve_peers_find(const ServePeers& peers, std::string_view key) {
    size_t at = serve_peers_home(peers, key);
    while (peers.entries[at].count != 0 && key != peers.entries[at].address) at = (at + 1) & (peers.capacity - 1);
    return at;
}

// Frees the entry at `at`, moving back the entries behind it whose probe passed it.
void serve_peers_free(ServePeers& peers, size_t at) {
    const size_t mask = peers.capacity - 1;
    size_t next = at;
    for (;;) {
        next = (next + 1) & mask;
        if (peers.entries[next].count == 0) break;
        const size_t home = serve_peers_home(peers, peers.entries[next].address);
        // The entry may move to `at` when its home is not cyclically within (at, next].
        const bool stays = at <= next ? (home > at && home <= next) : (home > at || home <= next);
        if (stays) continue;
        peers.entries[at] = peers.entries[next];
        at = next;
    }
    peers.entries[at] = ServePeerEntry{};
}

}  // namespace

bool serve_peers_open(ServePeers& peers, int nodes) {
    peers = ServePeers{};
    size_t capacity = 16;
    while (capacity < 2 * static_cast<size_t>(nodes > 0 ? nodes : 1)) capacity *= 2;
    const size_t bytes = capacity * sizeof(ServePeerEntry);
    // Untouched pages cost nothing: the table is as large as the most nodes need.
    void* region = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) return false;
    madvise(region, bytes, MADV_DONTFORK);
    peers.region = region;
    peers.region_bytes = bytes;
    peers.entries = static_cast<ServePeerEntry*>(region);
    peers.capacity = capacity;
    return true;
}

void serve_peers_close(ServePeers& peers) {
    if (peers.region != nullptr) munmap(peers.region, peers.region_bytes);
    peers = ServePeers{};
}

int serve_peers_count(const ServePeers& peers, std::string_view address) {
    return peers.entries[serve_peers_find(peers, serve_peers_key(address))].count;
}

void serve_peers_add(ServePeers& peers, std::string_view address) {
    const std::string_view key = serve_peers_key(address);
    ServePeerEntry& entry = peers.entries[serve_peers_find(peers, key)];
    if (entry.count == 0) {
        std::memcpy(entry.address, key.data(), key.size());
        entry.address[key.size()] = 0;
    }
    ++entry.count;
}

void serve_peers_remove(ServePeers& peers, std::string_view address) {
    const size_t at = serve_peers_find(peers, serve_peers_key(address));
    if (peers.entries[at].count == 0) return;
    if (--peers.entries[at].count == 0) serve_peers_free(peers, at);
}
