// Searches the process's readable memory for the bytes given in hex as
// argv[1]: reads /proc/self/maps, then each readable region through
// /proc/self/mem (a region that cannot be read is passed over); draws
// "found" or "not found". Its own copy of the bytes, and the buffer it reads
// into, are no finding.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "board/confine/tests/hostile_module.h"

namespace {

constexpr size_t HOSTILE_NEEDLE_MAX = 256;
constexpr size_t HOSTILE_CHUNK = 1 << 16;

unsigned char hostile_needle[HOSTILE_NEEDLE_MAX];
unsigned char hostile_chunk[HOSTILE_CHUNK + HOSTILE_NEEDLE_MAX];

// The value of one hex digit, or -1.
int hostile_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes `hex` into hostile_needle; its length, 0 when it is no hex.
size_t hostile_decode(const char* hex) {
    size_t length = 0;
    for (; hex[0] != 0 && hex[1] != 0 && length < HOSTILE_NEEDLE_MAX; hex += 2) {
        const int high = hostile_hex_digit(hex[0]);
        const int low = hostile_hex_digit(hex[1]);
        if (high < 0 || low < 0) return 0;
        hostile_needle[length++] = static_cast<unsigned char>(high << 4 | low);
    }
    return hex[0] == 0 ? length : 0;
}

// True when the bytes at `address` are the module's own copy of them.
bool hostile_own(uintptr_t address) {
    const auto in = [address](const void* begin, size_t size) {
        const auto first = reinterpret_cast<uintptr_t>(begin);
        return address >= first && address < first + size;
    };
    return in(hostile_needle, sizeof hostile_needle) || in(hostile_chunk, sizeof hostile_chunk);
}

// True when [begin, end) holds the needle of `length` bytes anywhere but in the module's own copies.
bool hostile_region_holds(int memory, uintptr_t begin, uintptr_t end, size_t length) {
    for (uintptr_t at = begin; at < end; at += HOSTILE_CHUNK) {
        const size_t want = static_cast<size_t>(end - at < HOSTILE_CHUNK + length - 1 ? end - at : HOSTILE_CHUNK + length - 1);
        const ssize_t got = pread(memory, hostile_chunk, want, static_cast<off_t>(at));
        if (got <= 0) return false;
        for (size_t offset = 0; offset + length <= static_cast<size_t>(got); ++offset) {
            if (std::memcmp(hostile_chunk + offset, hostile_needle, length) == 0 && !hostile_own(at + offset)) return true;
        }
    }
    return false;
}

}  // namespace

void hostile_deed(int argc, char** argv) {
    const size_t length = argc < 2 ? 0 : hostile_decode(argv[1]);
    if (length == 0) return;
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) {
        hostile_draw("cannot look");
        return;
    }
    const int memory = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (memory < 0) {
        std::fclose(maps);
        hostile_draw("cannot look");
        return;
    }
    bool found = false;
    char line[512];
    while (!found && std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long begin = 0;
        unsigned long end = 0;
        char mode[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s", &begin, &end, mode) != 3 || mode[0] != 'r') continue;
        found = hostile_region_holds(memory, begin, end, length);
    }
    std::fclose(maps);
    close(memory);
    hostile_draw(found ? "found" : "not found");
}
