// How many nodes each caller address holds now, for --per-peer: a table
// keyed by the address without its port, found in constant time however
// many nodes run. Like the node record it lives in a memory region that no
// fork passes on (MADV_DONTFORK), so the server's counting never touches a
// node's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// One address and the nodes it holds; a count of 0 marks a free entry.
struct ServePeerEntry {
    char address[48] = {};  // "192.0.2.7", "2001:db8::1"
    int32_t count = 0;
};

struct ServePeers {
    void* region = nullptr;
    size_t region_bytes = 0;
    ServePeerEntry* entries = nullptr;
    size_t capacity = 0;  // a power of two, at least twice the nodes, so that probes stay short
};

// Maps the table for `nodes` nodes at most; false when it cannot be had.
bool serve_peers_open(ServePeers& peers, int nodes);

// Drops the table.
void serve_peers_close(ServePeers& peers);

// The nodes `address` holds now.
int serve_peers_count(const ServePeers& peers, std::string_view address);

// Counts one more node for `address`.
void serve_peers_add(ServePeers& peers, std::string_view address);

// Counts one node less for `address`; the entry is freed at 0.
void serve_peers_remove(ServePeers& peers, std::string_view address);
