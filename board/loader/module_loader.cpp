#include "board/loader/module_loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace {

// The ELF identity of objects this process can map.
#if defined(__x86_64__)
constexpr uint16_t LOADER_MACHINE = EM_X86_64;
constexpr const char* LOADER_MACHINE_NAME = "x86-64";
#elif defined(__aarch64__)
constexpr uint16_t LOADER_MACHINE = EM_AARCH64;
constexpr const char* LOADER_MACHINE_NAME = "AArch64";
#else
#error "board loads 64-bit little-endian modules of x86-64 or AArch64 only"
#endif

// "at byte END of SIZE", the words of every truncation message.
std::string loader_extent(uint64_t end, size_t size) {
    // With a 40-byte file and the 64-byte ELF header this gives "ends at byte 64 of a 40-byte
    // file".
    return "ends at byte " + std::to_string(end) + " of a " + std::to_string(size) + "-byte file";
}

// What a file of `mode` that is no regular file is, in the words of a refusal.
const char* loader_file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a file of an unknown kind";
}

// Opens the module file at `path` for reading, or refuses it without waiting:
// a FIFO would hold open() until some writer came, a device may never answer,
// so it is opened without blocking and refused unless it is a regular file.
// -1 with `error` naming the file and what is wrong.
int loader_open_regular(const std::string& path, std::string& error) {
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    const int open_failure = errno;
    struct stat status{};
    // A socket cannot be opened at all: its path still tells what it is.
    const bool known = file >= 0 ? fstat(file, &status) == 0 : stat(path.c_str(), &status) == 0;
    if (known && !S_ISREG(status.st_mode)) {
        if (file >= 0) close(file);
        error = path + ": not a module: it is " + loader_file_kind(status.st_mode) + ", not a regular file";
        return -1;
    }
    // A regular file is read as any other: whole, each read waited for.
    if (file < 0 || !known || fcntl(file, F_SETFL, fcntl(file, F_GETFL) & ~O_NONBLOCK) != 0) {
        error = path + ": cannot read the module file: " + std::strerror(file < 0 ? open_failure : errno);
        if (file >= 0) close(file);
        return -1;
    }
    return file;
}

// Reads the whole file open on `fd` into `bytes`; false with `why` set when
// it cannot be read or is larger than LOADER_IMAGE_LIMIT.
bool loader_read_all(int fd, std::string& bytes, std::string& why) {
    // Read straight into room for the size the file has now (and a page more,
    // to see its end), so that a module is read with one allocation, not grown into.
    struct stat status{};
    const size_t expected = fstat(fd, &status) == 0 && status.st_size > 0
                                ? std::min(static_cast<size_t>(status.st_size), LOADER_IMAGE_LIMIT)
                                : 0;
    size_t held = 0;
    for (;;) {
        if (bytes.size() - held < 4096) bytes.resize(std::max(held + expected + 4096, bytes.size() * 2));
        const ssize_t n = read(fd, bytes.data() + held, bytes.size() - held);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        held += static_cast<size_t>(n);
        if (held > LOADER_IMAGE_LIMIT) {
            why = "larger than " + std::to_string(LOADER_IMAGE_LIMIT >> 20) + " MiB";
            return false;
        }
    }
    bytes.resize(held);
    return true;
}

// Writes `bytes` into a new memory file and seals it against every change;
// -1 with `why` set when the system refuses.
int loader_sealed_copy(const std::string& bytes, std::string& why) {
    // Without MFD_ALLOW_SEALING the F_ADD_SEALS below would be refused. MFD_CLOEXEC closes the
    // descriptor on exec, but a plain fork still inherits it.
    const int fd = memfd_create("board-module", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        why = std::string("cannot make a private copy: ") + std::strerror(errno);
        return -1;
    }
    size_t written = 0;
    // write may take fewer bytes than offered, so each round goes on from the count already
    // written.
    while (written < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = std::string("cannot make a private copy: ") + std::strerror(errno);
            close(fd);
            return -1;
        }
        written += static_cast<size_t>(n);
    }
    // Sealing has to follow the writing, since F_SEAL_WRITE refuses any later write. F_SEAL_SEAL
    // fixes the set of seals itself.
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        why = std::string("cannot seal the private copy: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// The dynamic section's tags that name initialisers and finalisers, which
// the loader holds back from the dynamic loader; LoaderHeld indexes them.
// The finalisers too: the dynamic loader runs them at dlclose even when it
// ran no initialiser, and a module refused after dlopen (an export missing)
// is closed before any confinement.
constexpr std::array<int64_t, 8> LOADER_HELD_TAGS = {DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ, DT_INIT,
                                                     DT_INIT_ARRAY,    DT_INIT_ARRAYSZ,    DT_FINI,
                                                     DT_FINI_ARRAY,    DT_FINI_ARRAYSZ};
enum LoaderHeld : size_t { preinit_array, preinit_size, init, init_array, init_size, fini, fini_array, fini_size };

// A held entry's tag is this base plus the tag it had, in the
// range ELF keeps for the operating system (DT_LOOS to DT_HIOS), where glibc's
// dynamic loader interprets no tag: it reads the tags below DT_NUM, those of
// the processor's range (from DT_LOPROC) and its own GNU tags, which lie
// between DT_HIOS and DT_LOPROC (the value, address and version tags from
// DT_VALRNGLO up), and passes over every other entry. A tag of its own for
// each kind, not one for all, so that the sealed copy itself tells what it
// held: a node is handed the copy alone, not the process that took it.
constexpr int64_t LOADER_HELD_TAG_BASE = 0x6ffb0000;
static_assert(LOADER_HELD_TAG_BASE >= DT_LOOS &&
                  LOADER_HELD_TAG_BASE + *std::max_element(LOADER_HELD_TAGS.begin(), LOADER_HELD_TAGS.end()) <= DT_HIOS,
              "the held tags lie in the operating system's range, below glibc's own tags");

}  // namespace

// What the loader reads of a module file's dynamic section.
struct LoaderDynamic {
    std::vector<size_t> entries_to_hold;  // file offsets of the entries of the tags the loader holds back
    bool held_tags = false;               // some entry has a held tag already (LOADER_HELD_TAG_BASE + ...)
    // Each held kind's value, from the last entry of it by its own tag or its
    // held one, as the dynamic loader keeps the last entry of a tag.
    std::array<std::optional<uint64_t>, LOADER_HELD_TAGS.size()> held;
    std::vector<std::string> needs;  // the libraries it names: DT_NEEDED, DT_FILTER, DT_AUXILIARY
    // Where its relocations and symbols are, by the tags that say so.
    std::optional<uint64_t> rela, rela_size, jmprel, jmprel_size, symtab, hash, gnu_hash;
    bool rel = false;  // it has REL relocations, which x86-64 does not use
};

namespace {

// The held kind (LoaderHeld) that `tag` names, by its own tag or (when `held`) its held one; none otherwise.
std::optional<size_t> loader_held_kind(int64_t tag, bool held) {
    for (size_t kind = 0; kind < LOADER_HELD_TAGS.size(); ++kind) {
        if (tag == LOADER_HELD_TAGS[kind] + (held ? LOADER_HELD_TAG_BASE : 0)) return kind;
    }
    return std::nullopt;
}

// True when the loadable segments `loads` come in the order of their
// addresses and no two share a page: then each address in a segment's file
// bytes shows, once mapped, the file byte the segment puts there, so that
// what the loader reads and rewrites in the file is what the dynamic loader
// reads in memory.
bool loader_segments_apart(const std::vector<Elf64_Phdr>& loads) {
    const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    for (size_t i = 0; i < loads.size(); ++i) {
        if (loads[i].p_memsz > UINT64_MAX - loads[i].p_vaddr) return false;
        if (i == 0) continue;
        const uint64_t last_page_before = (loads[i - 1].p_vaddr + loads[i - 1].p_memsz - 1) / page;
        if (loads[i].p_vaddr / page <= last_page_before) return false;
    }
    return true;
}

// Finds the file bytes that show at [address, address + size) once mapped:
// their offset, and where the file bytes of their segment end. False when
// they are not all file bytes of one segment.
bool loader_file_span(const std::vector<Elf64_Phdr>& loads, uint64_t address, uint64_t size, uint64_t& offset,
                      uint64_t& end) {
    for (const Elf64_Phdr& segment : loads) {
        if (address < segment.p_vaddr || address - segment.p_vaddr > segment.p_filesz) continue;
        const uint64_t into = address - segment.p_vaddr;
        if (size > segment.p_filesz - into) continue;
        offset = segment.p_offset + into;
        end = segment.p_offset + segment.p_filesz;
        return true;
    }
    return false;
}

// True when [address, address + size) lies in the memory of one loadable segment.
bool loader_in_memory(const std::vector<Elf64_Phdr>& loads, uint64_t address, uint64_t size) {
    for (const Elf64_Phdr& segment : loads) {
        if (address >= segment.p_vaddr && address - segment.p_vaddr <= segment.p_memsz &&
            size <= segment.p_memsz - (address - segment.p_vaddr))
            return true;
    }
    return false;
}

// Reads the library names at the string-table offsets `names` into `needs`.
// False with `why` set when the table or a name lies outside the file bytes.
bool loader_library_names(std::string_view bytes, const std::vector<Elf64_Phdr>& loads,
                          std::optional<uint64_t> table, uint64_t table_size, const std::vector<uint64_t>& names,
                          std::vector<std::string>& needs, std::string& why) {
    if (names.empty()) return true;
    uint64_t offset = 0;
    uint64_t end = 0;
    if (!table || !loader_file_span(loads, *table, table_size, offset, end)) {
        why = "the libraries it names lie outside its file";
        return false;
    }
    const std::string_view strings = bytes.substr(offset, table_size);
    for (const uint64_t name : names) {
        const size_t ends = name < strings.size() ? strings.find('\0', name) : std::string_view::npos;
        if (ends == std::string_view::npos) {
            why = "the libraries it names lie outside its file";
            return false;
        }
        needs.emplace_back(strings.substr(name, ends - name));
    }
    return true;
}

// Reads `count` 32-bit words at `address` of the mapped file from `bytes`
// into `words`; false when they are not all file bytes of one segment.
bool loader_words(std::string_view bytes, const std::vector<Elf64_Phdr>& loads, uint64_t address, uint64_t count,
                  std::vector<uint32_t>& words) {
    uint64_t offset = 0;
    uint64_t end = 0;
    if (count > bytes.size() / sizeof(uint32_t) || !loader_file_span(loads, address, count * sizeof(uint32_t), offset, end))
        return false;
    words.resize(count);
    std::memcpy(words.data(), bytes.data() + offset, count * sizeof(uint32_t));
    return true;
}

// How many symbols the dynamic symbol table holds, as its hash table (the
// one the dynamic loader looks names up by) tells; false when neither hash
// table can be read.
bool loader_symbol_count(std::string_view bytes, const std::vector<Elf64_Phdr>& loads, const LoaderDynamic& dynamic,
                         uint64_t& count) {
    std::vector<uint32_t> head;
    if (dynamic.hash && loader_words(bytes, loads, *dynamic.hash, 2, head)) {
        count = head[1];  // nchain: one entry per symbol
        return true;
    }
    if (!dynamic.gnu_hash || !loader_words(bytes, loads, *dynamic.gnu_hash, 4, head)) return false;
    const uint64_t buckets_at = *dynamic.gnu_hash + 16 + uint64_t{head[2]} * sizeof(uint64_t);
    std::vector<uint32_t> buckets;
    if (head[2] > bytes.size() || !loader_words(bytes, loads, buckets_at, head[0], buckets)) return false;
    uint32_t last = 0;
    for (const uint32_t bucket : buckets) last = std::max(last, bucket);
    count = head[1];  // the symbols before the first hashed one
    if (last < head[1]) return true;
    // The chain of the last bucket runs to the last symbol: its entry has the low bit set.
    const uint64_t chains_at = buckets_at + uint64_t{head[0]} * sizeof(uint32_t);
    for (uint64_t symbol = last;; ++symbol) {
        std::vector<uint32_t> link;
        if (symbol - head[1] > bytes.size() || !loader_words(bytes, loads, chains_at + (symbol - head[1]) * 4, 1, link))
            return false;
        if (link[0] & 1U) {
            count = symbol + 1;
            return true;
        }
    }
}

// True when symbol `index` of the dynamic symbol table is a resolver the
// module defines (an IFUNC); false when it is none, or cannot be read (`unread`).
bool loader_symbol_resolves(std::string_view bytes, const std::vector<Elf64_Phdr>& loads, uint64_t symtab,
                            uint64_t index, bool& unread) {
    uint64_t offset = 0;
    uint64_t end = 0;
    if (index > bytes.size() / sizeof(Elf64_Sym) ||
        !loader_file_span(loads, symtab + index * sizeof(Elf64_Sym), sizeof(Elf64_Sym), offset, end)) {
        unread = true;
        return false;
    }
    Elf64_Sym symbol;
    std::memcpy(&symbol, bytes.data() + offset, sizeof symbol);
    return ELF64_ST_TYPE(symbol.st_info) == STT_GNU_IFUNC && symbol.st_shndx != SHN_UNDEF;
}

// True when the module has no code that the dynamic loader would run as it
// maps the module or looks its exports up, before any filter is in place:
// an IFUNC resolver, called for an IRELATIVE relocation, for a relocation
// or a lookup of an IFUNC symbol it defines. False, with `why` saying so,
// when it has one, or its relocations or symbols cannot be read.
bool loader_no_resolvers(std::string_view bytes, const std::vector<Elf64_Phdr>& loads, const LoaderDynamic& dynamic,
                         std::string& why) {
    const std::string resolver = "it has a resolver (IFUNC), code that would run as it is mapped, before the host could confine it";
    const std::string unreadable = "its relocations or symbols lie outside its file";
    if (dynamic.rel) {
        why = "it has REL relocations, which this machine's modules do not";
        return false;
    }
    bool unread = false;
    for (const auto& [table, size] : {std::pair{dynamic.rela, dynamic.rela_size}, std::pair{dynamic.jmprel, dynamic.jmprel_size}}) {
        if (!table) continue;
        const uint64_t bytes_of = size.value_or(0);
        uint64_t offset = 0;
        uint64_t end = 0;
        if (!loader_file_span(loads, *table, bytes_of, offset, end)) {
            why = unreadable;
            return false;
        }
        for (uint64_t at = 0; at + sizeof(Elf64_Rela) <= bytes_of; at += sizeof(Elf64_Rela)) {
            Elf64_Rela relocation;
            std::memcpy(&relocation, bytes.data() + offset + at, sizeof relocation);
            const uint64_t symbol = ELF64_R_SYM(relocation.r_info);
            const bool resolves = ELF64_R_TYPE(relocation.r_info) == R_X86_64_IRELATIVE ||
                                  (symbol != 0 && dynamic.symtab &&
                                   loader_symbol_resolves(bytes, loads, *dynamic.symtab, symbol, unread));
            if (resolves || unread) {
                why = resolves ? resolver : unreadable;
                return false;
            }
        }
    }
    uint64_t count = 0;
    if (!dynamic.symtab) return true;
    if (!loader_symbol_count(bytes, loads, dynamic, count)) {
        why = unreadable;
        return false;
    }
    for (uint64_t symbol = 1; symbol < count; ++symbol) {
        if (loader_symbol_resolves(bytes, loads, *dynamic.symtab, symbol, unread) || unread) {
            why = unread ? unreadable : resolver;
            return false;
        }
    }
    return true;
}

// Reads the dynamic section of `bytes`, which loader_elf_check has passed,
// as the dynamic loader will find it once the file is mapped: the entries at
// the address of the PT_DYNAMIC header, up to DT_NULL. A file without one
// reads as an empty section (dlopen refuses it). False, with `why` saying
// what is wrong, when the section cannot be read so, or its arrays of
// initialisers or finalisers lie outside the file's memory.
bool loader_dynamic_read(std::string_view bytes, LoaderDynamic& dynamic, std::string& why) {
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    std::vector<Elf64_Phdr> loads;
    std::vector<Elf64_Phdr> tables;
    for (uint16_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type == PT_LOAD && segment.p_memsz > 0) loads.push_back(segment);
        if (segment.p_type == PT_DYNAMIC) tables.push_back(segment);
    }
    if (tables.empty()) return true;
    if (tables.size() > 1) {
        why = "an ELF object with more than one dynamic section";
        return false;
    }
    if (!loader_segments_apart(loads)) {
        why = "its loadable segments overlap";
        return false;
    }
    uint64_t at = 0;
    uint64_t end = 0;
    if (!loader_file_span(loads, tables[0].p_vaddr, sizeof(Elf64_Dyn), at, end)) {
        why = "its dynamic section lies outside its file";
        return false;
    }
    std::optional<uint64_t> strings;
    uint64_t strings_size = 0;
    std::vector<uint64_t> names;
    for (;; at += sizeof(Elf64_Dyn)) {
        if (end - at < sizeof(Elf64_Dyn)) {
            why = "its dynamic section runs past its file";
            return false;
        }
        Elf64_Dyn entry;
        std::memcpy(&entry, bytes.data() + at, sizeof entry);
        if (entry.d_tag == DT_NULL) break;
        if (const std::optional<size_t> kind = loader_held_kind(entry.d_tag, false)) {
            dynamic.entries_to_hold.push_back(at);
            dynamic.held[*kind] = entry.d_un.d_val;
        } else if (const std::optional<size_t> held = loader_held_kind(entry.d_tag, true)) {
            dynamic.held_tags = true;
            dynamic.held[*held] = entry.d_un.d_val;
        } else if (entry.d_tag == DT_NEEDED || entry.d_tag == DT_FILTER || entry.d_tag == DT_AUXILIARY) {
            names.push_back(entry.d_un.d_val);
        } else if (entry.d_tag == DT_STRTAB) {
            strings = entry.d_un.d_ptr;
        } else if (entry.d_tag == DT_STRSZ) {
            strings_size = entry.d_un.d_val;
        } else if (entry.d_tag == DT_RELA) {
            dynamic.rela = entry.d_un.d_ptr;
        } else if (entry.d_tag == DT_RELASZ) {
            dynamic.rela_size = entry.d_un.d_val;
        } else if (entry.d_tag == DT_JMPREL) {
            dynamic.jmprel = entry.d_un.d_ptr;
        } else if (entry.d_tag == DT_PLTRELSZ) {
            dynamic.jmprel_size = entry.d_un.d_val;
        } else if (entry.d_tag == DT_SYMTAB) {
            dynamic.symtab = entry.d_un.d_ptr;
        } else if (entry.d_tag == DT_HASH) {
            dynamic.hash = entry.d_un.d_ptr;
        } else if (entry.d_tag == DT_GNU_HASH) {
            dynamic.gnu_hash = entry.d_un.d_ptr;
        } else if (entry.d_tag == DT_REL || entry.d_tag == DT_RELSZ) {
            dynamic.rel = true;
        }
    }
    for (const auto& [array, size] : {std::pair{preinit_array, preinit_size}, std::pair{init_array, init_size},
                                      std::pair{fini_array, fini_size}}) {
        const std::optional<uint64_t>& address = dynamic.held[array];
        const uint64_t bytes_of = dynamic.held[size].value_or(0);
        if (address && !loader_in_memory(loads, *address, bytes_of - bytes_of % sizeof(Elf64_Addr))) {
            why = "its initialisers or finalisers lie outside its memory";
            return false;
        }
    }
    return loader_library_names(bytes, loads, strings, strings_size, names, dynamic.needs, why) &&
           loader_no_resolvers(bytes, loads, dynamic, why);
}

// Turns every entry of a held kind in the dynamic section of `bytes` into
// its held tag, which the dynamic loader passes over; the values stay.
void loader_hold_back(std::string& bytes, const LoaderDynamic& dynamic) {
    for (const size_t at : dynamic.entries_to_hold) {
        int64_t tag = 0;
        std::memcpy(&tag, bytes.data() + at, sizeof tag);
        tag += LOADER_HELD_TAG_BASE;
        std::memcpy(bytes.data() + at, &tag, sizeof tag);
    }
}

// Reads the dynamic section of the sealed copy of `image`; false with `error`
// naming the file and what is wrong.
bool loader_image_dynamic(const ModuleImage& image, LoaderDynamic& dynamic, std::string& error) {
    struct stat status{};
    void* mapped = MAP_FAILED;
    if (fstat(image.fd, &status) == 0 && status.st_size > 0)
        mapped = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, image.fd, 0);
    if (mapped == MAP_FAILED) {
        error = image.path + ": cannot read the private copy: " + std::strerror(errno);
        return false;
    }
    const std::string_view bytes(static_cast<const char*>(mapped), static_cast<size_t>(status.st_size));
    std::string why;
    const bool read = loader_elf_check(bytes, why) && loader_dynamic_read(bytes, dynamic, why);
    munmap(mapped, bytes.size());
    if (!read) error = image.path + ": not a module: " + why;
    return read;
}

// Reads the dynamic section of the sealed copy `image` holds into
// `image.dynamic`; false with `error` as loader_image_dynamic.
bool loader_image_read(ModuleImage& image, std::string& error) {
    auto dynamic = std::make_shared<LoaderDynamic>();
    if (!loader_image_dynamic(image, *dynamic, error)) return false;
    image.dynamic = std::move(dynamic);
    return true;
}

// True when the library `name` is loaded in this process already, as dlopen
// without loading tells: a module that needs it then maps nothing new.
bool loader_library_loaded(const std::string& name) {
    void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
        dlerror();  // forgotten: it says nothing of the module
        return false;
    }
    dlclose(handle);
    return true;
}

// Fills the module's initialisers and finalisers from what its dynamic
// section held, for the object loaded at `base`.
void loader_find_init_fini(const LoaderDynamic& dynamic, uintptr_t base, LoadedInitFini& found) {
    const auto& held = dynamic.held;
    const auto array = [&](size_t kind, size_t size, uintptr_t& address, size_t& count) {
        if (!held[kind]) return;
        address = base + *held[kind];
        count = held[size].value_or(0) / sizeof(Elf64_Addr);
    };
    array(preinit_array, preinit_size, found.preinit_array, found.preinit_count);
    if (held[init]) found.init = base + *held[init];
    array(init_array, init_size, found.init_array, found.init_count);
    if (held[fini]) found.fini = base + *held[fini];
    array(fini_array, fini_size, found.fini_array, found.fini_count);
}

// The function address at entry `index` of the array at `array`, as the
// dynamic loader relocated it in the module's memory.
uintptr_t loader_array_entry(uintptr_t array, size_t index) {
    uintptr_t address = 0;
    std::memcpy(&address, reinterpret_cast<const void*>(array + index * sizeof address), sizeof address);
    return address;
}

// Looks one export up; a missing one is added to the list in `missing`.
template <typename T>
void loader_find(void* handle, const char* name, T& out, std::string& missing) {
    // A missing symbol leaves `out` null and the search goes on, so one message can list all the
    // absent names. Only presence is tested here; loader_exports_check is what compares kind and
    // size.
    void* symbol = dlsym(handle, name);
    out = reinterpret_cast<T>(symbol);
    if (symbol == nullptr) missing += missing.empty() ? name : std::string(", ") + name;
}

// Finds the executable segments of the object loaded at `base`.
struct LoaderCodeSearch {
    ElfW(Addr) base;
    // The range starts out inverted, so the first segment found sets both ends, and begin < end
    // later tells whether there was one.
    uintptr_t begin = UINTPTR_MAX;
    uintptr_t end = 0;
};

// dl_iterate_phdr's callback: widens the search's range by each executable
// segment of the object it looks for.
int loader_code_segments(dl_phdr_info* info, size_t, void* data) {
    LoaderCodeSearch& search = *static_cast<LoaderCodeSearch*>(data);
    // Zero lets dl_iterate_phdr go on to the next object; the 1 returned at the end stops it once
    // the right one has been seen.
    if (info->dlpi_addr != search.base) return 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
        // p_vaddr counts from the load base: with base 0x7f0000000000, p_vaddr 0x1000 and p_memsz
        // 0x2500, the segment spans 0x7f0000001000 up to, not including, 0x7f0000003500. Several
        // segments merge into one range, gaps between them included.
        const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (start < search.begin) search.begin = start;
        if (start + segment.p_memsz > search.end) search.end = start + segment.p_memsz;
    }
    return 1;
}

// Fills the module's code range from the object loaded at `base`.
void loader_find_code(ElfW(Addr) base, LoadedModule& module) {
    LoaderCodeSearch search{base};
    dl_iterate_phdr(&loader_code_segments, &search);
    if (search.begin < search.end) {
        module.code_begin = search.begin;
        module.code_end = search.end;
    }
}

}  // namespace

// The checks build on each other: each field is read only after the bytes holding it are known to
// be present, and offsets are used only after they have been compared with the file size.
bool loader_elf_check(std::string_view bytes, std::string& why) {
    const size_t size = bytes.size();
    if (size < SELFMAG || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
        why = "not an ELF shared object";
        return false;
    }
    Elf64_Ehdr header;
    if (size < sizeof header) {
        why = "truncated: the ELF header " + loader_extent(sizeof header, size);
        return false;
    }
    // Copied out rather than cast, because a string_view promises no alignment for an Elf64_Ehdr.
    std::memcpy(&header, bytes.data(), sizeof header);
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_machine != LOADER_MACHINE) {
        why = std::string("not built for this machine (64-bit little-endian ") + LOADER_MACHINE_NAME + ")";
        return false;
    }
    // Position-independent programs are ET_DYN too, so they pass this test; they are told from
    // modules by their exports.
    if (header.e_type != ET_DYN) {
        why = "not an ELF shared object";
        return false;
    }
    // The loop below steps by sizeof(Elf64_Phdr), so any other entry size would make it read the
    // wrong bytes.
    if (header.e_phnum == 0 || header.e_phentsize != sizeof(Elf64_Phdr)) {
        why = "an ELF object without usable program headers";
        return false;
    }
    const uint64_t table_end = static_cast<uint64_t>(header.e_phnum) * sizeof(Elf64_Phdr);
    // Compared by subtraction because e_phoff comes from the file and adding to it could wrap.
    // With a 1000-byte file, e_phoff 900 and two 56-byte entries, 112 exceeds the remaining 100,
    // so the file is refused.
    if (header.e_phoff > size || table_end > size - header.e_phoff) {
        why = "truncated: the program headers " + loader_extent(header.e_phoff + table_end, size);
        return false;
    }
    for (uint16_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type != PT_LOAD) continue;
        // Touching a mapped page that lies wholly past the end of its file raises SIGBUS, so a
        // short file must be caught before mapping. With 10000 bytes, offset 4096 and p_filesz
        // 8192, only 5904 bytes remain and the file is refused.
        if (segment.p_offset > size || segment.p_filesz > size - segment.p_offset) {
            why = "truncated: a loadable segment " + loader_extent(segment.p_offset + segment.p_filesz, size);
            return false;
        }
        // The reverse is normal: memory beyond p_filesz is zero-filled, as for uninitialised
        // variables.
        if (segment.p_filesz > segment.p_memsz) {
            why = "a loadable segment holds more file bytes than memory";
            return false;
        }
    }
    return true;
}

bool loader_image_take(const std::string& path, ModuleImage& image, std::string& error) {
    image = ModuleImage{};
    const int file = loader_open_regular(path, error);
    if (file < 0) return false;
    std::string bytes;
    std::string why;
    const bool read = loader_read_all(file, bytes, why);
    close(file);
    if (!read) {
        error = path + ": cannot read the module file: " + why;
        return false;
    }
    LoaderDynamic dynamic;
    if (!loader_elf_check(bytes, why) || !loader_dynamic_read(bytes, dynamic, why)) {
        error = path + ": not a module: " + why;
        return false;
    }
    if (dynamic.held_tags) {
        error = path + ": not a module: its dynamic section has tags the host keeps for itself";
        return false;
    }
    loader_hold_back(bytes, dynamic);
    // Read again as held back: the very bytes the sealed copy will hold, so
    // that what a node forked later knows of the copy is what it maps.
    auto held = std::make_shared<LoaderDynamic>();
    if (!loader_elf_check(bytes, why) || !loader_dynamic_read(bytes, *held, why)) {
        error = path + ": not a module: " + why;
        return false;
    }
    const int copy = loader_sealed_copy(bytes, why);
    if (copy < 0) {
        error = path + ": " + why;
        return false;
    }
    image = ModuleImage{copy, path, std::move(held)};
    return true;
}

bool loader_image_adopt(int fd, const std::string& path, ModuleImage& image, std::string& error) {
    image = ModuleImage{};
    constexpr int sealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & sealed) != sealed) {
        error = path + ": the module's copy handed over is not sealed";
        return false;
    }
    ModuleImage adopted{fd, path, nullptr};
    if (!loader_image_read(adopted, error)) return false;
    image = std::move(adopted);
    return true;
}

bool loader_image_copy(const ModuleImage& image, ModuleImage& copy, std::string& error) {
    copy = ModuleImage{};
    struct stat held {};
    if (image.fd < 0 || !image.dynamic || fstat(image.fd, &held) != 0) {
        error = image.path + ": cannot copy the module: no copy of it is held";
        return false;
    }
    const int fd = memfd_create("board-module", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        error = image.path + ": cannot make a private copy: " + std::strerror(errno);
        return false;
    }
    // Copied by the kernel, page to page, the bytes never through this process.
    off_t from = 0;
    while (from < held.st_size) {
        const ssize_t n = sendfile(fd, image.fd, &from, static_cast<size_t>(held.st_size - from));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = image.path + ": cannot make a private copy: " + (n < 0 ? std::strerror(errno) : "its copy is short");
            close(fd);
            return false;
        }
    }
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        error = image.path + ": cannot seal the private copy: " + std::strerror(errno);
        close(fd);
        return false;
    }
    copy = ModuleImage{fd, image.path, image.dynamic};
    return true;
}

void loader_image_release(ModuleImage& image) {
    // The reset to -1 makes a second release harmless; otherwise it could close an unrelated file
    // that had been given the same number.
    if (image.fd >= 0) close(image.fd);
    image = ModuleImage{};
}

bool loader_open_image(const ModuleImage& image, LoadedModule& module, std::string& error) {
    module = LoadedModule{};
    if (!image.dynamic) {
        error = image.path + ": cannot load the module: no copy of it is held";
        return false;
    }
    const LoaderDynamic& dynamic = *image.dynamic;
    // dlopen would map such a library and run its constructors here and now.
    for (const std::string& library : dynamic.needs) {
        if (loader_library_loaded(library)) continue;
        error = image.path + ": not a module: it needs " + library + ", which the host does not load";
        return false;
    }
    const std::string copy = "/proc/self/fd/" + std::to_string(image.fd);
    void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        error = image.path + ": cannot load the module: " + (why != nullptr ? why : "unknown error");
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
        error = image.path + ": not a module: it does not export " + missing;
        return false;
    }
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        const char* why = dlerror();
        dlclose(handle);
        error = image.path + ": cannot load the module: " + (why != nullptr ? why : "no link map");
        return false;
    }
    loader_find_code(map->l_addr, found);
    loader_find_init_fini(dynamic, map->l_addr, found.init_fini);
    module = found;
    return true;
}

bool loader_open(const std::string& path, LoadedModule& module, std::string& error) {
    // Needed for the case where taking the image fails and loader_open_image, which does its own
    // reset, is never reached.
    module = LoadedModule{};
    ModuleImage image;
    if (!loader_image_take(path, image, error)) return false;
    const bool opened = loader_open_image(image, module, error);
    // The mapping keeps the memory file alive; its descriptor is no longer needed.
    loader_image_release(image);
    return opened;
}

void loader_run_initialisers(LoadedModule& module) {
    LoadedInitFini& found = module.init_fini;
    if (found.initialised) return;
    found.initialised = true;
    using Initialiser = void (*)(int, char**, char**);
    char* no_arguments[] = {nullptr};
    char* no_environment[] = {nullptr};
    const auto call = [&](uintptr_t address) {
        reinterpret_cast<Initialiser>(address)(0, no_arguments, no_environment);
    };
    // The dynamic loader runs a preinit array only for the program itself; a
    // module's, held back with the rest, runs first as the program's would.
    for (size_t i = 0; i < found.preinit_count; ++i) call(loader_array_entry(found.preinit_array, i));
    if (found.init != 0) call(found.init);
    for (size_t i = 0; i < found.init_count; ++i) call(loader_array_entry(found.init_array, i));
}

void loader_close(LoadedModule& module) {
    // The finalisers as the dynamic loader would run them at dlclose, the
    // array backwards, then DT_FINI; none for a module whose initialisers never ran.
    const LoadedInitFini& found = module.init_fini;
    if (module.handle != nullptr && found.initialised) {
        using Finaliser = void (*)();
        for (size_t i = found.fini_count; i > 0; --i)
            reinterpret_cast<Finaliser>(loader_array_entry(found.fini_array, i - 1))();
        if (found.fini != 0) reinterpret_cast<Finaliser>(found.fini)();
    }
    if (module.handle != nullptr) dlclose(module.handle);
    module = LoadedModule{};
}
