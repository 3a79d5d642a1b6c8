/*
 * Pushes bytes to a descriptor in a loop until none are left, and supplies the release functions
 * that the handle guards call from their destructors.
 */
#include "board/frontend/frontend_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool frontend_write_all(int fd, std::string_view bytes, FrontendWrite how) {
    size_t written = 0;
    while (written < bytes.size()) {
        const char* start = bytes.data() + written;
        const size_t left = bytes.size() - written;
        const ssize_t count =
            how == FrontendWrite::socket ? send(fd, start, left, MSG_NOSIGNAL) : write(fd, start, left);
        // Nothing was taken when the signal came, so `written` stands and the same bytes are tried
        // again.
        if (count < 0 && errno == EINTR) continue;
        // A count of 0 fails too, since looping on it could go on forever.
        if (count <= 0) return false;
        written += static_cast<size_t>(count);
    }
    return true;
}

void frontend_file_release(std::FILE* file) {
    std::fclose(file);
}

void frontend_fd_release(int fd) {
    close(fd);
}

bool frontend_file_create(FrontendFile& file, const std::string& path, std::string& error) {
    file.handle = std::fopen(path.c_str(), "w");
    if (file.handle != nullptr) return true;
    error = path + ": cannot be written: " + std::strerror(errno);
    return false;
}
