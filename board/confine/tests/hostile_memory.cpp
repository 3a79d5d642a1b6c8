// Searches the process's readable memory for the bytes given in hex as
// argv[1]: reads /proc/self/maps, then each readable region through
// /proc/self/mem (a region that cannot be read is passed over, and so is
// one of a gigabyte or more: a sanitizer's shadow, reserved, never written);
// draws "found" or "not found". The bytes are compared with the hex digit by
// digit, so that the module holds no copy of them to find; the buffer it
// reads into is passed over.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "board/confine/tests/hostile_module.h"

namespace {

constexpr size_t HOSTILE_CHUNK = 1 << 16;
constexpr size_t HOSTILE_NEEDLE_MAX = 256;
constexpr unsigned long HOSTILE_REGION_MAX = 1ul << 30;

unsigned char hostile_chunk[HOSTILE_CHUNK + HOSTILE_NEEDLE_MAX];

// The value of one hex digit, or -1.
int hostile_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes `hex` stands for; 0 when it is no hex or too long.
size_t hostile_hex_length(const char* hex) {
    size_t digits = 0;
    for (; hex[digits] != 0; ++digits) {
        if (hostile_hex_digit(hex[digits]) < 0) return 0;
    }
    return digits % 2 != 0 || digits / 2 > HOSTILE_NEEDLE_MAX ? 0 : digits / 2;
}

// True when the `length` bytes at `bytes` are those `hex` stands for.
bool hostile_matches(const unsigned char* bytes, const char* hex, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] != (hostile_hex_digit(hex[2 * i]) << 4 | hostile_hex_digit(hex[2 * i + 1]))) return false;
    }
    return true;
}

// True when the read buffer holds `address`.
bool hostile_own(uintptr_t address) {
    const auto first = reinterpret_cast<uintptr_t>(hostile_chunk);
    return address >= first && address < first + sizeof hostile_chunk;
}

// True when [begin, end) holds the bytes of `hex`, `length` of them, anywhere but in the read buffer.
bool hostile_region_holds(int memory, uintptr_t begin, uintptr_t end, const char* hex, size_t length) {
    for (uintptr_t at = begin; at < end; at += HOSTILE_CHUNK) {
        const size_t want = static_cast<size_t>(end - at < HOSTILE_CHUNK + length - 1 ? end - at : HOSTILE_CHUNK + length - 1);
        const ssize_t got = pread(memory, hostile_chunk, want, static_cast<off_t>(at));
        if (got <= 0) return false;
        for (size_t offset = 0; offset + length <= static_cast<size_t>(got); ++offset) {
            if (hostile_matches(hostile_chunk + offset, hex, length) && !hostile_own(at + offset)) return true;
        }
    }
    return false;
}

}  // namespace

void hostile_deed(int argc, char** argv) {
    const size_t length = argc < 2 ? 0 : hostile_hex_length(argv[1]);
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
        if (end - begin >= HOSTILE_REGION_MAX) continue;
        found = hostile_region_holds(memory, begin, end, argv[1], length);
    }
    std::fclose(maps);
    close(memory);
    hostile_draw(found ? "found" : "not found");
}
