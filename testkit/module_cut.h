// Module files cut short or half overwritten, as an interrupted copy leaves
// them: for the tests of every front end that must refuse one before mapping it.
#pragma once

#include <cstddef>
#include <string>

// Where the file bytes of the last loadable segment of the ELF file at
// `path` end; 0 when the file cannot be read as 64-bit ELF.
size_t module_cut_loadable_end(const std::string& path);

// Writes the first `size` bytes of the file `source` to a new file `target`
// and returns `target`.
std::string module_cut_write(const std::string& source, const std::string& target, size_t size);

// A copy of `source` cut in the middle of its loadable segments, written to
// `target`: the cut that makes a loader which maps without checking crash.
std::string module_cut_half(const std::string& source, const std::string& target);

// The bytes an interrupted copy has written in the two files below: the ELF
// header and the program headers, so that the checks before mapping pass.
inline constexpr size_t MODULE_CUT_HEAD_BYTES = 8192;

// A copy of `source` of its full length whose bytes after the first
// MODULE_CUT_HEAD_BYTES are zeros, written to `target`; returns `target`.
std::string module_cut_zero_tail(const std::string& source, const std::string& target);

// A copy of `source` with the first MODULE_CUT_HEAD_BYTES of the file `head`
// written over its start, written to `target`; returns `target`.
std::string module_cut_head_over(const std::string& source, const std::string& head, const std::string& target);
