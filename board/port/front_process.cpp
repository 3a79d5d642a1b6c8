/*
 * Gives a forked front its signal handling and ties its life to its parent, holds a pipe as two
 * spare descriptors, and words the log line for a shortage.
 */
#include "board/port/front_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>

bool port_front_enter(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Asked after prctl: a parent that ended earlier sends no death signal, but getppid then
    // differs.
    if (getppid() != parent) return false;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    return true;
}

bool port_front_spare_take(PortFrontSpare& spare) {
    if (spare.ends[0] >= 0) return true;
    if (pipe2(spare.ends, O_CLOEXEC) == 0) return true;
    // Marks both as not held, so a later take tries again and a free closes nothing.
    spare.ends[0] = spare.ends[1] = -1;
    return false;
}

void port_front_spare_free(PortFrontSpare& spare) {
    for (int& end : spare.ends) {
        if (end >= 0) close(end);
        end = -1;
    }
}

std::string port_front_short_note(const char* front, int error) {
    return std::string("the ") + front + " front cannot take a call: " + std::strerror(error) +
           "; it takes calls again once descriptors are free";
}
