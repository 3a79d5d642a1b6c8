// Fuzz target: the markup exports of a built module file, called through a
// small host made of board's own host operations on a virtual PC. The first
// two bytes are the column and row offsets of the _at calls; the rest is the
// marked-up text, ended by a NUL as the module's callers end it.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board/ops/ops_context.h"
#include "board/pc/pc_console.h"
#include "host/module_abi.h"

namespace {

using MarkupTextFn = void (*)(const char*);
using MarkupWidthFn = int16_t (*)(const char*);
using MarkupAtFn = void (*)(const char*, int16_t, int16_t);
using MarkupPositionFn = MarkupPosition (*)(const char*);
using EliteFn = void (*)(char*);

// The module's markup exports, bound once per process.
struct MarkupExports {
    MarkupWidthFn width;
    MarkupTextFn render;
    MarkupTextFn erase;
    MarkupAtFn render_at;
    MarkupAtFn erase_at;
    MarkupPositionFn anchor;
    MarkupPositionFn end_column;
    EliteFn elite;
};

// The key poll of this host: nothing is ever typed.
uint8_t markup_fuzz_poll() {
    return 0;
}

// Looks one export up, or stops the run: a module without it cannot be fuzzed.
void* markup_fuzz_symbol(void* handle, const char* name) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "markup fuzz: the module does not export %s\n", name);
        std::abort();
    }
    return symbol;
}

// Loads the module file and points its host table and BIOS gate at board's operations.
MarkupExports markup_fuzz_load() {
    void* handle = dlopen(LIGHTBAR_MODULE_DIR "/bar-jnc.so", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "markup fuzz: %s\n", dlerror());
        std::abort();
    }
    ops_table_fill(*static_cast<HostOps*>(markup_fuzz_symbol(handle, "host_ops")), &markup_fuzz_poll);
    *static_cast<PcInterruptFn*>(markup_fuzz_symbol(handle, "pc_interrupt")) = &ops_pc_interrupt;
    return MarkupExports{
        reinterpret_cast<MarkupWidthFn>(markup_fuzz_symbol(handle, "markup_width")),
        reinterpret_cast<MarkupTextFn>(markup_fuzz_symbol(handle, "markup_render")),
        reinterpret_cast<MarkupTextFn>(markup_fuzz_symbol(handle, "markup_erase")),
        reinterpret_cast<MarkupAtFn>(markup_fuzz_symbol(handle, "markup_render_at")),
        reinterpret_cast<MarkupAtFn>(markup_fuzz_symbol(handle, "markup_erase_at")),
        reinterpret_cast<MarkupPositionFn>(markup_fuzz_symbol(handle, "markup_anchor")),
        reinterpret_cast<MarkupPositionFn>(markup_fuzz_symbol(handle, "markup_end_column")),
        reinterpret_cast<EliteFn>(markup_fuzz_symbol(handle, "elite_letters")),
    };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const MarkupExports markup = markup_fuzz_load();
    if (size < 2) return 0;
    const auto column_offset = static_cast<int16_t>(static_cast<int8_t>(data[0]));
    const auto row_offset = static_cast<int16_t>(static_cast<int8_t>(data[1]));
    std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

    VirtualPc pc;
    pc_reset(pc, 80, 25, 0, 0);
    OpsContext context;
    context.pc = &pc;
    ops_pool_init(context.pool, 4096);
    ops_context = &context;
    const int16_t width = markup.width(text.c_str());
    markup.render(text.c_str());
    markup.erase(text.c_str());
    markup.render_at(text.c_str(), column_offset, row_offset);
    markup.erase_at(text.c_str(), column_offset, row_offset);
    markup.anchor(text.c_str());
    markup.end_column(text.c_str());
    markup.elite(text.data());
    if (markup.width(text.c_str()) != width) std::abort();  // elite lettering keeps every cell
    markup.render(text.c_str());
    ops_context = nullptr;
    return 0;
}
