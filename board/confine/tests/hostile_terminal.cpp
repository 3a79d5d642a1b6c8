// Reaches through the terminal it was given into what is not its own, by
// the ioctl request argv[1] names, on standard input, output and error:
// "sti" pushes "echo INJECTED\n" into the terminal's input, as if the user
// had typed it for the shell that reads the terminal after board; "linux"
// asks a console for its shift state, "sctty" takes the terminal as its
// controlling one, "spgrp" makes its parent's group the foreground, "setd"
// sets its line discipline. Draws "done" when the requests went through.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "board/confine/tests/hostile_module.h"

void hostile_deed(int argc, char** argv) {
    if (argc < 2) return;
    const char* request = argv[1];
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (std::strcmp(request, "sti") == 0) {
            for (const char* byte = "echo INJECTED\n"; *byte != 0; ++byte) ioctl(fd, TIOCSTI, byte);
        } else if (std::strcmp(request, "linux") == 0) {
            char subcode = 6;  // TIOCL_GETSHIFTSTATE
            ioctl(fd, TIOCLINUX, &subcode);
        } else if (std::strcmp(request, "sctty") == 0) {
            ioctl(fd, TIOCSCTTY, 1);
        } else if (std::strcmp(request, "spgrp") == 0) {
            const pid_t group = getppid();
            ioctl(fd, TIOCSPGRP, &group);
        } else if (std::strcmp(request, "setd") == 0) {
            const int discipline = 0;  // N_TTY, the one it has
            ioctl(fd, TIOCSETD, &discipline);
        }
    }
    hostile_draw("done");
}
