/*
 * Makes damaged copies of a module file: each function reads its source whole into memory,
 * shortens or alters the bytes there, and writes the target in one go. The half cut first scans
 * the program headers for the end of the loadable bytes, then hands half that offset to the plain
 * cut. The source is read before the target is truncated, so both may be the same path.
 */
#include "testkit/module_cut.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// The whole file at `path`; empty when it cannot be read.
std::string module_cut_read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

size_t module_cut_loadable_end(const std::string& path) {
    const std::string bytes = module_cut_read(path);
    Elf64_Ehdr header;
    if (bytes.size() < sizeof header) return 0;
    std::memcpy(&header, bytes.data(), sizeof header);
    size_t end = 0;
    for (uint16_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        const size_t at = header.e_phoff + i * sizeof segment;
        if (at + sizeof segment > bytes.size()) return 0;
        std::memcpy(&segment, bytes.data() + at, sizeof segment);
        // Keeps the largest end, so header order does not matter. File size counts, not memory
        // size, as zero-filled memory has no bytes in the file: offset 0x2000 with 0x300 file
        // bytes ends at 0x2300.
        if (segment.p_type == PT_LOAD && segment.p_offset + segment.p_filesz > end)
            end = segment.p_offset + segment.p_filesz;
    }
    return end;
}

std::string module_cut_write(const std::string& source, const std::string& target, size_t size) {
    const std::string bytes = module_cut_read(source);
    // A size past the end copies the whole source; size 0 leaves an empty target.
    std::ofstream(target, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(std::min(size, bytes.size())));
    return target;
}

std::string module_cut_half(const std::string& source, const std::string& target) {
    // Loadable bytes ending at 0x2300 give a cut at 0x1180; an end of 0 gives an empty target.
    return module_cut_write(source, target, module_cut_loadable_end(source) / 2);
}

std::string module_cut_zero_tail(const std::string& source, const std::string& target) {
    std::string bytes = module_cut_read(source);
    // A source no longer than the head is copied unchanged.
    if (bytes.size() > MODULE_CUT_HEAD_BYTES)
        std::fill(bytes.begin() + MODULE_CUT_HEAD_BYTES, bytes.end(), '\0');
    std::ofstream(target, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return target;
}

std::string module_cut_head_over(const std::string& source, const std::string& head, const std::string& target) {
    std::string bytes = module_cut_read(source);
    const std::string over = module_cut_read(head).substr(0, MODULE_CUT_HEAD_BYTES);
    // Replaces as many bytes as were read from the head file; a shorter source grows to that
    // length.
    bytes.replace(0, over.size(), over);
    std::ofstream(target, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return target;
}
