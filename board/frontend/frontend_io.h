// The descriptors and files of a front end: whole writes, and handles that
// are released on every way out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// How bytes reach a descriptor.
enum class FrontendWrite : uint8_t {
    file,    // write(): a terminal, a pipe, a file
    socket,  // send() without SIGPIPE: a caller who hung up fails the write, not the process
};

// Writes all of `bytes` to `fd`, again after a signal or a short write; false
// (errno set) when the descriptor takes no more.
bool frontend_write_all(int fd, std::string_view bytes, FrontendWrite how = FrontendWrite::file);

// A handle that is released on every way out unless it is `none`.
template <typename Handle, Handle none, void (*release)(Handle)>
struct FrontendGuard {
    Handle handle = none;

    FrontendGuard() = default;
    explicit FrontendGuard(Handle held) : handle(held) {}
    FrontendGuard(const FrontendGuard&) = delete;
    FrontendGuard& operator=(const FrontendGuard&) = delete;
    ~FrontendGuard() {
        if (handle != none) release(handle);
    }
};

// Closes a file of a FrontendFile.
void frontend_file_release(std::FILE* file);
// Closes a descriptor of a FrontendFd.
void frontend_fd_release(int fd);

using FrontendFile = FrontendGuard<std::FILE*, nullptr, frontend_file_release>;
using FrontendFd = FrontendGuard<int, -1, frontend_fd_release>;

// Creates (or empties) the file at `path` for writing. False with `error`
// naming the file and the reason when it cannot be written.
bool frontend_file_create(FrontendFile& file, const std::string& path, std::string& error);
