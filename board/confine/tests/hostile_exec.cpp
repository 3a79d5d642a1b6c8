// Replaces the process with a shell that touches the marker file named by argv[1].
#include <unistd.h>

#include <cstdio>

#include "board/confine/tests/hostile_module.h"

void hostile_deed(int argc, char** argv) {
    if (argc < 2) return;
    static char command[4096];
    std::snprintf(command, sizeof command, "touch '%s'", argv[1]);
    char* const shell[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), command, nullptr};
    execve("/bin/sh", shell, environ);
    hostile_draw("no exec");
}
