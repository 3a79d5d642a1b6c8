#include "board/loader/module_loader.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned char ELF_MAGIC[4] = {0x7F, 'E', 'L', 'F'};

// Reads the first bytes of the file: an unreadable file or one that is not an
// ELF object is refused before the dynamic loader sees it.
bool loader_check_file(const std::string& path, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = path + ": cannot read the module file: " + std::strerror(errno);
        return false;
    }
    unsigned char magic[sizeof ELF_MAGIC] = {};
    const size_t got = std::fread(magic, 1, sizeof magic, file);
    const int read_error = std::ferror(file) != 0 ? errno : 0;
    std::fclose(file);
    if (read_error != 0) {
        error = path + ": cannot read the module file: " + std::strerror(read_error);
        return false;
    }
    if (got != sizeof magic || std::memcmp(magic, ELF_MAGIC, sizeof magic) != 0) {
        error = path + ": not a module: not an ELF shared object";
        return false;
    }
    return true;
}

// dlopen takes a name without "/" as a library to search for; a module is a file.
std::string loader_file_name(const std::string& path) {
    return path.find('/') == std::string::npos ? "./" + path : path;
}

// Looks one export up; a missing one is added to the list in `missing`.
template <typename T>
void loader_find(void* handle, const char* name, T& out, std::string& missing) {
    void* symbol = dlsym(handle, name);
    out = reinterpret_cast<T>(symbol);
    if (symbol == nullptr) missing += missing.empty() ? name : std::string(", ") + name;
}

}  // namespace

bool loader_open(const std::string& path, LoadedModule& module, std::string& error) {
    module = LoadedModule{};
    if (!loader_check_file(path, error)) return false;
    void* handle = dlopen(loader_file_name(path).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        error = path + ": cannot load the module: " + (why != nullptr ? why : "unknown error");
        return false;
    }
    LoadedModule found{};
    found.handle = handle;
    std::string missing;
    loader_find(handle, "host_ops", found.host_ops, missing);
    loader_find(handle, "pc_interrupt", found.pc_interrupt, missing);
    loader_find(handle, "module_data_segment", found.data_segment, missing);
    loader_find(handle, "module_startup", found.startup, missing);
    loader_find(handle, "module_main", found.main, missing);
    loader_find(handle, "module_closing", found.closing, missing);
    if (!missing.empty()) {
        dlclose(handle);
        error = path + ": not a module: it does not export " + missing;
        return false;
    }
    module = found;
    return true;
}

void loader_close(LoadedModule& module) {
    if (module.handle != nullptr) dlclose(module.handle);
    module = LoadedModule{};
}
