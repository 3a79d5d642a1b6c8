/*
 * Ties a forked child's life to its parent and clears the signal handling it inherited.
 */
#include "board/port/front_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

bool port_front_enter(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the prctl sends no signal, so this check comes after it.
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
