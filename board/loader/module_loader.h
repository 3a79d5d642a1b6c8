// Binding a module file: a private copy of its bytes, checked before anything
// is mapped, dlopen of that copy without the module's initialisers (they run
// later, where the front end says, through loader_run_initialisers), the six
// exports of the module interface, and a clear refusal of any file that is
// not a whole module.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "host/module_abi.h"

// The initialisers of a loaded module (its constructors: the preinit array,
// DT_INIT, the init array) and its finalisers (the fini array, DT_FINI),
// which the dynamic loader was kept from running; the loader runs them.
struct LoadedInitFini {
    uintptr_t preinit_array = 0;  // the relocated array of function addresses in the module's memory
    size_t preinit_count = 0;
    uintptr_t init = 0;  // DT_INIT's function; 0 when the module has none
    uintptr_t init_array = 0;
    size_t init_count = 0;
    uintptr_t fini = 0;  // DT_FINI's function; 0 when the module has none
    uintptr_t fini_array = 0;
    size_t fini_count = 0;
    bool initialised = false;  // loader_run_initialisers has begun the initialisers
};

// The exports of one loaded module file.
struct LoadedModule {
    void* handle = nullptr;
    HostOps* host_ops = nullptr;
    PcInterruptFn* pc_interrupt = nullptr;
    uint16_t* data_segment = nullptr;
    ModuleStartupFn startup = nullptr;
    ModuleMainFn main = nullptr;
    ModuleClosingFn closing = nullptr;
    // The module's own code: its executable segments lie within [code_begin,
    // code_end), so an instruction address there is the module running, not
    // the host or a library.
    uintptr_t code_begin = 0;
    uintptr_t code_end = 0;
    LoadedInitFini init_fini;
};

// A module file's bytes, checked and held in a sealed memory file that no one
// can change: the loader maps this copy, never the file on disk, so a file
// that is replaced, cut short or half copied meanwhile touches no loaded
// module. A process forked after the image is taken can open it too.
struct LoaderDynamic;
struct ModuleImage {
    int fd = -1;       // the sealed memory file; -1 when none is held
    std::string path;  // the file it was copied from, for messages
    // What the loader read of the copy's dynamic section, read once when the
    // image was taken or adopted: every node forked after it loads the copy
    // without reading it again.
    std::shared_ptr<const LoaderDynamic> dynamic;
};

// The largest module file taken; a larger "module" is refused unread.
inline constexpr size_t LOADER_IMAGE_LIMIT = 64u << 20;

// Checks that `bytes` can be mapped as an ELF shared object of this machine:
// a whole ELF header of this machine's class, byte order and architecture,
// program headers inside the file, and every loadable segment's file bytes
// inside the file. False with `why` saying what is wrong.
bool loader_elf_check(std::string_view bytes, std::string& why);

// Copies the file at `path` into a sealed memory file and checks the copy
// (loader_elf_check, then its dynamic section). Before the copy is sealed,
// the entries of its dynamic section that name initialisers and finalisers
// are turned into entries the dynamic loader passes over, so that no dlopen
// or dlclose of the copy runs them. False when the file is unreadable, no regular file (a FIFO, a
// device, a directory, a socket: refused at once, never waited on), not a
// whole ELF object or one whose dynamic section is malformed: `error` then
// names the file and what is wrong, and no image is held.
bool loader_image_take(const std::string& path, ModuleImage& image, std::string& error);

// Holds `fd`, a sealed copy that another process took with
// loader_image_take and handed over, as `image` (which then owns `fd`),
// reading its dynamic section once. False with `error` naming `path` when
// `fd` is no sealed copy or no module; `fd` is then left open.
bool loader_image_adopt(int fd, const std::string& path, ModuleImage& image, std::string& error);

// Takes a second sealed copy of the bytes of `image` into `copy`, which
// loads as a module of its own beside the first: its own globals, its own
// host table, its initialisers its own to run. False, with `error` naming
// the image's file, when the system refuses.
bool loader_image_copy(const ModuleImage& image, ModuleImage& copy, std::string& error);

// Closes the memory file of an image; does nothing for one that holds none.
void loader_image_release(ModuleImage& image);

// Loads the module from an image taken by loader_image_take, running none of
// its initialisers (module.init_fini says where they are). False when it
// cannot be loaded, lacks an export, or needs a library this process has not
// loaded (whose own constructors dlopen would run): `error` then names the
// image's file and what is wrong, and nothing is left loaded.
bool loader_open_image(const ModuleImage& image, LoadedModule& module, std::string& error);

// Loads the module file at `path` from a private copy taken now
// (loader_image_take, then loader_open_image), its initialisers not yet
// run. False as those two are.
bool loader_open(const std::string& path, LoadedModule& module, std::string& error);

// Runs the initialisers of an opened module the first time it is asked, and
// never again, in the dynamic loader's order: the preinit array, DT_INIT,
// the init array. Each gets (argc, argv, envp) as the dynamic loader passes
// them, here 0 and an empty argument list and environment: the module is not
// the program, and nothing of the host's command line or environment is its
// to read. A caller that confines the process does so first, and runs this
// inside the run's guard, since it is the module's own code.
void loader_run_initialisers(LoadedModule& module);

// Unloads a module opened by loader_open or loader_open_image, first running
// its finalisers when its initialisers ran (in the process's state then:
// confined, where it is); does nothing for one that is not open.
void loader_close(LoadedModule& module);
