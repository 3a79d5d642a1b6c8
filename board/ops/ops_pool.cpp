/*
 * Serves blocks first-fit from one anonymous mapping. The bookkeeping lives outside the mapping,
 * in a vector of live blocks sorted by offset; free space is not recorded but is whatever lies
 * between neighbours. Releasing a block therefore just drops its entry, and adjacent gaps merge by
 * themselves.
 */
#include "board/ops/ops_pool.h"

#include <algorithm>
#include <functional>

#include <sys/mman.h>

void OpsPoolPages::operator()(unsigned char* bytes) const {
    munmap(bytes, length);
}

void ops_pool_init(OpsPool& pool, uint32_t size) {
    pool.bytes.reset();
    // Rounded down so that offsets and gaps stay multiples of 16: a size of 1000 gives a pool of
    // 992 bytes.
    pool.size = size / OPS_POOL_ALIGNMENT * OPS_POOL_ALIGNMENT;
    pool.blocks.clear();
    if (pool.size == 0) return;
    // Pages of their own, not the heap's: a page the module never touches
    // costs nothing, whatever the process's heap held there before.
    void* pages = mmap(nullptr, pool.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        pool.size = 0;
        return;
    }
    pool.bytes = std::unique_ptr<unsigned char[], OpsPoolPages>(static_cast<unsigned char*>(pages),
                                                                  OpsPoolPages{pool.size});
}

void* ops_pool_alloc(OpsPool& pool, uint16_t size) {
    // Rounded up, with 16 as the least: 700 takes 704 and 0 takes 16, so even empty blocks have
    // distinct offsets.
    const uint32_t wanted =
        std::max<uint32_t>((size + OPS_POOL_ALIGNMENT - 1) / OPS_POOL_ALIGNMENT * OPS_POOL_ALIGNMENT,
                           OPS_POOL_ALIGNMENT);
    uint32_t gap_start = 0;
    auto next = pool.blocks.begin();
    for (;; ++next) {
        const uint32_t gap_end = next == pool.blocks.end() ? pool.size : next->offset;
        if (gap_end - gap_start >= wanted) break;
        if (next == pool.blocks.end()) return nullptr;
        gap_start = next->offset + next->size;
    }
    // Inserting before the block that ends the gap keeps the vector sorted, which the gap search
    // relies on.
    pool.blocks.insert(next, OpsBlock{gap_start, wanted});
    return pool.bytes.get() + gap_start;
}

bool ops_pool_release(OpsPool& pool, void* block) {
    uint32_t offset = 0;
    if (!ops_pool_offset(pool, block, offset)) return false;
    const auto found = std::find_if(pool.blocks.begin(), pool.blocks.end(),
                                    [offset](const OpsBlock& b) { return b.offset == offset; });
    // A pointer into the middle of a block has an offset in the pool but matches no block's start.
    if (found == pool.blocks.end()) return false;
    pool.blocks.erase(found);
    return true;
}

bool ops_pool_offset(const OpsPool& pool, const void* pointer, uint32_t& offset) {
    if (pointer == nullptr || pool.size == 0) return false;
    // Pointers into different objects compare only through std::less.
    const auto* p = static_cast<const unsigned char*>(pointer);
    const unsigned char* start = pool.bytes.get();
    std::less<const unsigned char*> before;
    if (before(p, start) || !before(p, start + pool.size)) return false;
    offset = static_cast<uint32_t>(p - start);
    return true;
}
