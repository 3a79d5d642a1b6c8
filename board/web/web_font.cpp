/*
 * Turns a font file into one read-only view of its bytes and later releases it; that view is the
 * only record of the mapping, since its start and length are what munmap needs.
 */
#include "board/web/web_font.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

const char* web_font_file() {
    return WEB_FONT_FILE;
}

bool web_font_map(const char* file, WebFont& font, std::string& error) {
    const int descriptor = open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) {
        error = std::string("cannot read the web page's font ") + file + ": " + std::strerror(errno);
        return false;
    }
    struct stat status{};
    // An empty file is refused because mmap rejects a length of zero, and an empty view already
    // means that no font is mapped.
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0) {
        error = std::string("the web page's font ") + file + " is not a file with a font in it";
        close(descriptor);
        return false;
    }
    const auto size = static_cast<size_t>(status.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    // Saved before close, which may overwrite errno; the mapping itself outlives the descriptor.
    const int map_error = errno;
    close(descriptor);
    if (map == MAP_FAILED) {
        error = std::string("cannot map the web page's font ") + file + ": " + std::strerror(map_error);
        return false;
    }
    font.bytes = {static_cast<const char*>(map), size};
    return true;
}

void web_font_unmap(WebFont& font) {
    if (font.bytes.empty()) return;
    munmap(const_cast<char*>(font.bytes.data()), font.bytes.size());
    font.bytes = {};
}
