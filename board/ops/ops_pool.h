// The memory pool host_alloc serves: a fixed number of bytes handed out in
// blocks, so a module meets exhaustion as it would on a small machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct OpsBlock {
    uint32_t offset;  // from the start of the pool
    uint32_t size;    // as handed out, rounded up to the alignment
};

// Unmaps a pool's pages.
struct OpsPoolPages {
    size_t length = 0;
    void operator()(unsigned char* bytes) const;
};

struct OpsPool {
    std::unique_ptr<unsigned char[], OpsPoolPages> bytes;  // a mapping of its own
    uint32_t size = 0;
    std::vector<OpsBlock> blocks;  // live blocks, by offset
};

// Every block is aligned to this many bytes and takes at least this many.
inline constexpr uint32_t OPS_POOL_ALIGNMENT = 16;

// Makes `pool` an empty pool of `size` bytes; 0 makes every allocation fail.
void ops_pool_init(OpsPool& pool, uint32_t size);

// A block of at least `size` bytes (the first gap that fits), or null when
// none is free.
void* ops_pool_alloc(OpsPool& pool, uint16_t size);

// Gives back a block that ops_pool_alloc handed out; false, with nothing
// changed, for any other pointer, null included.
bool ops_pool_release(OpsPool& pool, void* block);

// The offset of `pointer` from the start of the pool; false when it points
// outside the pool.
bool ops_pool_offset(const OpsPool& pool, const void* pointer, uint32_t& offset);
