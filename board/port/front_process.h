// How a door's front (the SSH front, the web page's front) begins in the
// process the server forks for it.
#pragma once

#include <sys/types.h>

// In a front's new process: it dies with the server `parent`, a stop
// (SIGTERM, SIGINT) ends it at once, a reload (SIGHUP) is the server's
// alone, a caller gone (SIGPIPE) is an error of a write; false when the
// server is gone already.
bool port_front_enter(pid_t parent);
