#include "board/loader/module_exports.h"

#include <dlfcn.h>
#include <gelf.h>
#include <libelf.h>

#include <string_view>

#include "board/loader/module_loader.h"
#include "host/module_abi.h"

namespace {

// What is asked of libelf. It is loaded when first asked, by `board
// modules`, rather than at every start of board: a run starts without it.
struct LoaderElf {
    decltype(&::elf_version) version = nullptr;
    decltype(&::elf_errmsg) errmsg = nullptr;
    decltype(&::elf_begin) begin = nullptr;
    decltype(&::elf_kind) kind = nullptr;
    decltype(&::elf_end) end = nullptr;
    decltype(&::elf_nextscn) nextscn = nullptr;
    decltype(&::elf_getdata) getdata = nullptr;
    decltype(&::elf_strptr) strptr = nullptr;
    decltype(&::gelf_getshdr) getshdr = nullptr;
    decltype(&::gelf_getsym) getsym = nullptr;
};

// Binds `function` to the symbol `name` of `library`; false when it has none.
template <typename Function>
bool loader_elf_bind(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

// Loads libelf into `elf`; false, with `why` saying so, when it cannot be had.
bool loader_elf_load(LoaderElf& elf, std::string& why) {
    void* library = dlopen(LOADER_ELF_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* error = dlerror();
        why = std::string("cannot read ELF files: ") + (error != nullptr ? error : LOADER_ELF_LIBRARY);
        return false;
    }
    const bool bound = loader_elf_bind(library, "elf_version", elf.version) &&
                       loader_elf_bind(library, "elf_errmsg", elf.errmsg) &&
                       loader_elf_bind(library, "elf_begin", elf.begin) &&
                       loader_elf_bind(library, "elf_kind", elf.kind) &&
                       loader_elf_bind(library, "elf_end", elf.end) &&
                       loader_elf_bind(library, "elf_nextscn", elf.nextscn) &&
                       loader_elf_bind(library, "elf_getdata", elf.getdata) &&
                       loader_elf_bind(library, "elf_strptr", elf.strptr) &&
                       loader_elf_bind(library, "gelf_getshdr", elf.getshdr) &&
                       loader_elf_bind(library, "gelf_getsym", elf.getsym);
    if (!bound) why = std::string("cannot read ELF files: ") + LOADER_ELF_LIBRARY + " lacks what is asked of it";
    return bound;
}

// One export of the module interface as the dynamic symbol table must define it.
struct LoaderExport {
    std::string_view name;
    unsigned char type;  // STT_OBJECT or STT_FUNC
    GElf_Xword size;     // the object's size in bytes; 0: a function, any size
};

constexpr LoaderExport LOADER_EXPORTS[] = {
    {"host_ops", STT_OBJECT, sizeof(HostOps)},
    {"pc_interrupt", STT_OBJECT, sizeof(PcInterruptFn)},
    {"module_data_segment", STT_OBJECT, sizeof(uint16_t)},
    {"module_startup", STT_FUNC, 0},
    {"module_main", STT_FUNC, 0},
    {"module_closing", STT_FUNC, 0},
};
constexpr size_t LOADER_EXPORT_COUNT = std::size(LOADER_EXPORTS);

// What is wrong with `symbol` as the export `wanted`; "" when it is that export.
std::string loader_export_fault(const GElf_Sym& symbol, const LoaderExport& wanted) {
    const std::string name(wanted.name);
    if (symbol.st_shndx == SHN_UNDEF) return name + " is not defined in it";
    const unsigned char binding = GELF_ST_BIND(symbol.st_info);
    if ((binding != STB_GLOBAL && binding != STB_WEAK) || GELF_ST_VISIBILITY(symbol.st_other) != STV_DEFAULT)
        return name + " is not exported";
    if (GELF_ST_TYPE(symbol.st_info) != wanted.type)
        return name + (wanted.type == STT_FUNC ? " is not a function" : " is not a variable");
    if (wanted.size != 0 && symbol.st_size != wanted.size)
        return name + " is " + std::to_string(symbol.st_size) + " bytes, not " + std::to_string(wanted.size);
    return "";
}

// Looks each export up in the dynamic symbol table of `elf`; "" when all six
// are there as they should be, else what is missing or wrong.
std::string loader_exports_fault(const LoaderElf& lib, Elf* elf) {
    std::string faults[LOADER_EXPORT_COUNT];
    bool found[LOADER_EXPORT_COUNT] = {};
    bool table = false;
    for (Elf_Scn* section = lib.nextscn(elf, nullptr); section != nullptr; section = lib.nextscn(elf, section)) {
        GElf_Shdr header;
        if (lib.getshdr(section, &header) == nullptr || header.sh_type != SHT_DYNSYM || header.sh_entsize == 0)
            continue;
        Elf_Data* data = lib.getdata(section, nullptr);
        if (data == nullptr) continue;
        table = true;
        const size_t count = header.sh_size / header.sh_entsize;
        for (size_t i = 1; i < count; ++i) {
            GElf_Sym symbol;
            if (lib.getsym(data, static_cast<int>(i), &symbol) == nullptr) break;
            const char* name = lib.strptr(elf, header.sh_link, symbol.st_name);
            if (name == nullptr) continue;
            for (size_t e = 0; e < LOADER_EXPORT_COUNT; ++e) {
                if (found[e] || LOADER_EXPORTS[e].name != name) continue;
                faults[e] = loader_export_fault(symbol, LOADER_EXPORTS[e]);
                found[e] = faults[e].empty();
            }
        }
    }
    if (!table) return "it has no dynamic symbol table";
    std::string missing;
    for (size_t e = 0; e < LOADER_EXPORT_COUNT; ++e) {
        if (found[e]) continue;
        if (!faults[e].empty()) return faults[e];
        missing += (missing.empty() ? "" : ", ") + std::string(LOADER_EXPORTS[e].name);
    }
    return missing.empty() ? "" : "it does not export " + missing;
}

}  // namespace

bool loader_exports_check(const ModuleImage& image, std::string& why) {
    LoaderElf lib;
    if (!loader_elf_load(lib, why)) return false;
    if (lib.version(EV_CURRENT) == EV_NONE) {
        why = std::string("cannot read ELF files: ") + lib.errmsg(-1);
        return false;
    }
    Elf* elf = lib.begin(image.fd, ELF_C_READ, nullptr);
    if (elf == nullptr || lib.kind(elf) != ELF_K_ELF) {
        why = "not an ELF shared object";
        if (elf != nullptr) lib.end(elf);
        return false;
    }
    why = loader_exports_fault(lib, elf);
    lib.end(elf);
    return why.empty();
}

std::string loader_module_check(const std::string& path) {
    ModuleImage image;
    std::string error;
    if (!loader_image_take(path, image, error)) {
        const std::string prefix = path + ": ";
        return error.compare(0, prefix.size(), prefix) == 0 ? error.substr(prefix.size()) : error;
    }
    std::string why;
    const bool module = loader_exports_check(image, why);
    loader_image_release(image);
    return module ? "" : "not a module: " + why;
}
