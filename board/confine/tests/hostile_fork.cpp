// Forks with a raw clone; the child writes the marker file named by argv[1]
// and, when argv[2] is "linger", lives on for 20 s with every descriptor of
// its parent's, which the parent does not wait for.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board/confine/tests/hostile_module.h"

void hostile_deed(int argc, char** argv) {
    if (argc < 2) return;
    const long child = syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (child == 0) {
        const int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool written = fd >= 0 && write(fd, "forked\n", 7) == 7;
        const timespec linger{20, 0};
        if (argc > 2 && argv[2][0] == 'l') nanosleep(&linger, nullptr);
        syscall(SYS_exit_group, written ? 0 : 1);
    }
    if (child < 0) {
        hostile_draw("no fork");
        return;
    }
    if (argc <= 2) waitpid(static_cast<pid_t>(child), nullptr, 0);
    hostile_draw("forked");
}
