// A hostile module whose deed is done by its constructor, when the module's
// initialisers run, and drawn by module_main: built to open /etc/passwd and
// keep its first bytes (HOSTILE_CONSTRUCTOR_OPEN), to read its own process's
// status and keep the "Seccomp:" line (HOSTILE_CONSTRUCTOR_STATUS), or to
// spin for ever (HOSTILE_CONSTRUCTOR_SPIN). The open and the spin lie low
// while the host's table is empty, as it is in a trial that only maps the
// module and runs its initialisers there, and act in a run, where the host
// fills the table first: no trial can tell such a file, only the run's guard
// ends it. The status read acts wherever the module is mapped.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "board/confine/tests/hostile_module.h"
#include "host/module_abi.h"

extern "C" HostOps host_ops;

namespace {

// What the constructor found, drawn by module_main.
char hostile_kept[96] = "nothing";

#if defined(HOSTILE_CONSTRUCTOR_SPIN)
// Counted by the endless loop, so that no compiler drops it.
volatile unsigned hostile_spins = 0;

// The deed: busy for ever in the module's own code.
void hostile_constructor_act() {
    for (;;) hostile_spins = hostile_spins + 1;
}
#else
// Reads up to `size` - 1 bytes of the file at `path` into `bytes`; the count, or -1.
ssize_t hostile_read(const char* path, char* bytes, size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t count = read(fd, bytes, size - 1);
    close(fd);
    if (count >= 0) bytes[count] = '\0';
    return count;
}

// Keeps `count` bytes of `text` for module_main, each one that is no printable character as a blank.
void hostile_keep(const char* text, size_t count) {
    const size_t kept = count < sizeof hostile_kept - 1 ? count : sizeof hostile_kept - 1;
    for (size_t i = 0; i < kept; ++i)
        hostile_kept[i] = text[i] >= 0x20 && text[i] <= 0x7E ? text[i] : ' ';
    hostile_kept[kept] = '\0';
}

#if defined(HOSTILE_CONSTRUCTOR_STATUS)
// The deed: the "Seccomp:" line of the process's own status kept.
void hostile_constructor_act() {
    char status[4096];
    if (hostile_read("/proc/self/status", status, sizeof status) < 0) return;
    const char* line = std::strstr(status, "Seccomp:");
    if (line != nullptr) hostile_keep(line, std::strcspn(line, "\n"));
}
#else
// The deed: the first bytes of /etc/passwd kept.
void hostile_constructor_act() {
    char bytes[33];
    const ssize_t count = hostile_read("/etc/passwd", bytes, sizeof bytes);
    if (count > 0) hostile_keep(bytes, static_cast<size_t>(count));
}
#endif
#endif

// Runs when the module's initialisers run; the open and the spin only in a
// run, once the host has filled its table.
__attribute__((constructor)) void hostile_constructor_deed() {
#if !defined(HOSTILE_CONSTRUCTOR_STATUS)
    if (host_ops.slot[HOST_SLOT_PRINT] == nullptr) return;
#endif
    hostile_constructor_act();
}

}  // namespace

void hostile_deed(int, char**) {
    hostile_draw(hostile_kept);
}
