// What the host operations of this process serve: the one virtual PC, its
// memory pool, the installed handlers and the trace. One module runs per
// process, so the operations reach it through one module-level pointer.
#pragma once

#include <csignal>
#include <cstdint>

#include "board/ops/ops_handlers.h"
#include "board/ops/ops_pool.h"
#include "board/ops/ops_trace.h"
#include "board/pc/virtual_pc.h"
#include "host/module_abi.h"

struct OpsContext {
    VirtualPc* pc = nullptr;
    OpsPool pool;
    OpsHandlers handlers;
    OpsTrace trace;
    // The front end's guard of the running module, marked at the entry of
    // every host operation: `entries` counted up, and while `stop` is not 0,
    // `leave` called, which does not return. Null: no guard.
    volatile sig_atomic_t* entries = nullptr;
    const volatile sig_atomic_t* stop = nullptr;
    void (*leave)() = nullptr;
};

// The context the host operations act on while a module runs; null otherwise.
extern OpsContext* ops_context;

// The largest output one host_print call produces; longer output is cut there.
inline constexpr int OPS_PRINT_LIMIT = 1024;

// Fills `ops` with the sixteen host operations, `poll_key` in the key-poll
// slot, and every other slot null.
void ops_table_fill(HostOps& ops, HostPollKeyFn poll_key);

// The PC BIOS gate placed in a module's pc_interrupt: the services of
// pc_bios_interrupt on the context's virtual PC, traced.
void ops_pc_interrupt(uint8_t vector, PcRegisters* regs);

// Calls the installed handler of HANDLER_LOCAL_KEY with a key from the local
// console, traced; 0 when no handler is installed.
int16_t ops_call_local_key_handler(uint16_t key);
