// Module files cut short, as a half-finished copy leaves them: for the tests
// of every front end that must refuse one before mapping it.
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
