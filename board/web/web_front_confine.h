// The web front's own seccomp filter: once the front holds its listener, its
// socket to the server and its font, it needs no file, no new socket but an
// accepted connection, no process and no executable memory, so that a caller
// who took the front over through a fault in its HTTP could do no more than
// the front's own loop does (it could not open a file, reach another host,
// run a program or trace the server's other processes).
#pragma once

#include <string>

// Confines the calling process, the front with one thread, for the rest of
// its life: drops its privileges (confine_drop_privileges) and loads a filter
// that lets through only the calls of the front's loop (accepting, reading,
// writing, waiting, its timers, memory that never becomes executable, passing
// a connection to the server) and ends the process at any other. False, with
// `error` saying why and nothing confined, when the kernel refuses.
bool web_front_confine(std::string& error);
