// Confinement of the SSH front, the one process that speaks SSH with every
// caller and holds the host key: once it holds what it needs (the listener,
// the key loaded, its socket to the server, its configuration read), a
// seccomp filter lets through only what its event loop does with those
// (accepting on the listener alone, reading and writing what it holds, a
// packet pair for each caller handed on, memory that is never executable,
// time and randomness) and kills the process at any other call. A caller
// who takes the front over can then open no file, no connection and no
// program, and signal no process: the server sees its front end and starts
// another.
#pragma once

#include <string>

// Confines the calling process, which must have one thread, for the rest of
// its life, accepting on `listener` alone: drops its privileges
// (confine_drop_privileges) and loads the filter. False, with `error` saying
// why and nothing confined, when libseccomp or the kernel refuses.
bool confine_front_enter(int listener, std::string& error);
