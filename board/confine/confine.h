// Confinement of a process that runs plug-in code: a seccomp filter that
// lets through only what a node's loop needs (reading and writing the
// descriptors it holds, waiting, time, memory that is never executable,
// signals to itself) and traps every other system call. A module that tries
// one (opening a file, a socket, a fork, an exec) is stopped where it stands
// and its run ends as SessionEnd::forbidden, naming the call; outside a run
// the process ends by SIGSYS.
//
//   std::string error;
//   if (!confine_enter(ConfineOptions{}, error)) { say so; go on unconfined or refuse }
//   SessionResult result = session_run(module, pc, options, link);
//   if (result.end == SessionEnd::forbidden) say confine_call_name(result.forbidden_call, result.forbidden_arch);
#pragma once

#include <cstdint>
#include <string>

// What a confined process may do beyond a node's loop.
struct ConfineOptions {
    // The terminal's modes read and set (tcgetattr, tcsetattr): board run
    // hands its terminal back after the run and on an ending signal.
    bool terminal_modes = false;
};

// Confines the calling process, which must have one thread, for the rest of
// its life: sets no-new-privileges, installs the SIGSYS handler and loads the
// filter. False, with `error` saying why and nothing confined, when the
// kernel refuses (no seccomp filters in it, or seccomp off).
bool confine_enter(const ConfineOptions& options, std::string& error);

// The name of system call `number` of architecture `arch` (AUDIT_ARCH_*),
// as in "openat"; "system call NUMBER" when libseccomp does not know it.
std::string confine_call_name(int number, uint32_t arch);
