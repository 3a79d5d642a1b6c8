#include "board/serve/serve_nodes.h"

#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <new>

namespace {

// The pids the kernel hands out lie below this; a pid beyond it is looked up slowly.
size_t serve_nodes_pid_limit() {
    std::ifstream limit("/proc/sys/kernel/pid_max");
    size_t pids = 0;
    return limit >> pids && pids > 0 ? pids + 1 : 32769;
}

// Bytes rounded up to a multiple of `unit`.
size_t serve_nodes_round(size_t bytes, size_t unit) {
    return (bytes + unit - 1) / unit * unit;
}

// Swaps two entries of the free-number heap.
void serve_nodes_swap(int32_t* heap, int a, int b) {
    const int32_t kept = heap[a];
    heap[a] = heap[b];
    heap[b] = kept;
}

// Puts a number back among the free ones.
void serve_nodes_give_back(ServeNodes& nodes, int number) {
    int32_t* heap = nodes.free_numbers;
    int at = nodes.free_count++;
    heap[at] = number;
    while (at > 0 && heap[(at - 1) / 2] > heap[at]) {
        serve_nodes_swap(heap, at, (at - 1) / 2);
        at = (at - 1) / 2;
    }
}

}  // namespace

bool serve_nodes_open(ServeNodes& nodes, int capacity) {
    nodes = ServeNodes{};
    if (capacity <= 0 || capacity > 65535) return false;
    const size_t pid_limit = serve_nodes_pid_limit();
    const size_t slots_bytes = serve_nodes_round(sizeof(ServeNodeSlot) * static_cast<size_t>(capacity), 64);
    const size_t pids_bytes = serve_nodes_round(sizeof(uint16_t) * pid_limit, 64);
    const size_t free_bytes = sizeof(int32_t) * static_cast<size_t>(capacity);
    const size_t bytes = slots_bytes + pids_bytes + free_bytes;
    // Untouched pages cost nothing: the region is as large as the most nodes and pids need.
    void* region = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) return false;
    // No node gets the region: a fork neither copies its page tables nor shares its pages.
    madvise(region, bytes, MADV_DONTFORK);
    char* at = static_cast<char*>(region);
    nodes.region = region;
    nodes.region_bytes = bytes;
    nodes.slots = reinterpret_cast<ServeNodeSlot*>(at);
    nodes.number_of_pid = reinterpret_cast<uint16_t*>(at + slots_bytes);
    nodes.pid_limit = pid_limit;
    nodes.free_numbers = reinterpret_cast<int32_t*>(at + slots_bytes + pids_bytes);
    nodes.capacity = capacity;
    return true;
}

void serve_nodes_close(ServeNodes& nodes) {
    if (nodes.region != nullptr) munmap(nodes.region, nodes.region_bytes);
    nodes = ServeNodes{};
}

int serve_nodes_take_number(ServeNodes& nodes) {
    if (nodes.free_count == 0) return nodes.next_number <= nodes.capacity ? nodes.next_number++ : 0;
    int32_t* heap = nodes.free_numbers;
    const int number = heap[0];
    heap[0] = heap[--nodes.free_count];
    for (int at = 0;;) {
        const int left = 2 * at + 1, right = left + 1;
        int least = at;
        if (left < nodes.free_count && heap[left] < heap[least]) least = left;
        if (right < nodes.free_count && heap[right] < heap[least]) least = right;
        if (least == at) break;
        serve_nodes_swap(heap, at, least);
        at = least;
    }
    return number;
}


ServeNodeSlot& serve_nodes_start(ServeNodes& nodes, int number, const char* peer) {
    // A slot is made when its number is first used, so that unused slots stay untouched pages.
    ServeNodeSlot& slot = *new (&nodes.slots[number - 1]) ServeNodeSlot{};
    slot.started = std::chrono::steady_clock::now();
    std::strncpy(slot.peer, peer, sizeof slot.peer - 1);
    ++nodes.running;
    return slot;
}

void serve_nodes_place(ServeNodes& nodes, ServeNodeSlot& slot, pid_t pid) {
    slot.pid = pid;
    if (static_cast<size_t>(pid) < nodes.pid_limit)
        nodes.number_of_pid[pid] = static_cast<uint16_t>(serve_nodes_number(nodes, slot));
}

ServeNodeSlot* serve_nodes_find(ServeNodes& nodes, pid_t pid) {
    if (pid <= 0) return nullptr;
    if (static_cast<size_t>(pid) < nodes.pid_limit) {
        const int number = nodes.number_of_pid[pid];
        return number > 0 && nodes.slots[number - 1].pid == pid ? &nodes.slots[number - 1] : nullptr;
    }
    for (int k = 0; k + 1 < nodes.next_number; ++k)
        if (nodes.slots[k].pid == pid) return &nodes.slots[k];
    return nullptr;
}

int serve_nodes_number(const ServeNodes& nodes, const ServeNodeSlot& slot) {
    return static_cast<int>(&slot - nodes.slots) + 1;
}

void serve_nodes_end(ServeNodes& nodes, ServeNodeSlot& slot) {
    if (slot.pid > 0 && static_cast<size_t>(slot.pid) < nodes.pid_limit) nodes.number_of_pid[slot.pid] = 0;
    slot.pid = 0;
    --nodes.running;
    serve_nodes_give_back(nodes, serve_nodes_number(nodes, slot));
}
