// How a door's front (the SSH front, the web page's front) begins in the
// process the server forks for it, and what it has the server's log say.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// A front's line for the server's log is at most this long.
inline constexpr size_t PORT_FRONT_NOTE_MAX = 256;

// In a front's new process: it dies with the server `parent`, a stop
// (SIGTERM, SIGINT) ends it at once, a reload (SIGHUP) is the server's
// alone, a caller gone (SIGPIPE) is an error of a write; false when the
// server is gone already.
bool port_front_enter(pid_t parent);

// Two descriptors (a pipe's ends) a front holds while it accepts and lets
// go once accept finds no descriptor left, so that what it does for the
// callers it holds never finds its table full: an SSH caller through its
// handshake gets its packet pair, and a sanitized build, which checks the
// object of each virtual call through a pipe, goes on. They are taken back
// before the front accepts again.
struct PortFrontSpare {
    int ends[2] = {-1, -1};
};

// Holds the spare descriptors unless they are held already; false when there is no room for them.
bool port_front_spare_take(PortFrontSpare& spare);

// Lets the spare descriptors go.
void port_front_spare_free(PortFrontSpare& spare);

// The line the front named `front` ("SSH", "web") has the server's log say
// when its accept found no descriptor left (`error`: EMFILE or ENFILE): as
// the server's own doors say it, and that it takes callers again once it has some.
std::string port_front_short_note(const char* front, int error);
