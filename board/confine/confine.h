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

#include <linux/filter.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// What a confined process may do beyond a node's loop.
struct ConfineOptions {
    // The terminal's modes read and set (tcgetattr, tcsetattr): board run
    // hands its terminal back after the run and on an ending signal.
    bool terminal_modes = false;
};

// A filter built for one process and not yet loaded. Building takes most
// of the time confining does (half a millisecond), so a node that waits for
// its caller builds its own then, off the caller's way.
struct ConfineProgram {
    pid_t process = -1;                // the process it lets signal itself
    ConfineOptions options;
    std::vector<sock_filter> program;  // the filter as the kernel takes it
};

// Builds the filter of `options` for the calling process; false, with
// `error` saying why, when libseccomp cannot.
bool confine_build(const ConfineOptions& options, ConfineProgram& built, std::string& error);

// Gives up, for the rest of the calling process's life, every privilege it
// could use against another process: sets no-new-privileges, so that no
// program it might run gains any, and, when it holds capabilities (started
// as root), drops them all, the bounding set too, so that it cannot speak
// with the kernel's authority (claim another process's pid on a socket, signal
// or trace a process of another user). Done before a module is mapped in a
// process that runs one. False, with `error` saying why, when the kernel refuses.
bool confine_drop_privileges(std::string& error);

// Confines the calling process, which must have one thread, for the rest of
// its life: drops its privileges (confine_drop_privileges), installs the
// SIGSYS handler and loads the filter, `built` when it was built for this
// process with these options, else one built now. False, with `error` saying
// why and nothing confined, when the kernel refuses (no seccomp filters in
// it, or seccomp off).
bool confine_enter(const ConfineOptions& options, std::string& error, const ConfineProgram* built = nullptr);

// The name of system call `number` of architecture `arch` (AUDIT_ARCH_*),
// as in "openat"; "system call NUMBER" when libseccomp does not know it.
std::string confine_call_name(int number, uint32_t arch);
