// The memory pool host_alloc serves: a fixed number of bytes handed out in
// blocks, so a module meets exhaustion as it would on a small machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct HostBlock {
    uint32_t offset;  // from the start of the pool
    uint32_t size;    // as handed out, rounded up to the alignment
};

struct HostPool {
    std::unique_ptr<unsigned char[]> bytes;
    uint32_t size = 0;
    std::vector<HostBlock> blocks;  // live blocks, by offset
};

// Every block is aligned to this many bytes and takes at least this many.
inline constexpr uint32_t HOST_POOL_ALIGNMENT = 16;

// Makes `pool` an empty pool of `size` bytes; 0 makes every allocation fail.
void host_pool_init(HostPool& pool, uint32_t size);

// A block of at least `size` bytes (the first gap that fits), or null when
// none is free.
void* host_pool_alloc(HostPool& pool, uint16_t size);

// Gives back a block that host_pool_alloc handed out; false, with nothing
// changed, for any other pointer, null included.
bool host_pool_release(HostPool& pool, void* block);

// The offset of `pointer` from the start of the pool; false when it points
// outside the pool.
bool host_pool_offset(const HostPool& pool, const void* pointer, uint32_t& offset);
