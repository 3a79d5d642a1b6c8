// One key at a time from the host's poll and from the local console.
#pragma once

#include <cstdint>

#include "host/module_export.h"

// Waits for the next key: a polled character, a decoded ANSI cursor sequence,
// or the pending local key.
MODULE_EXPORT int16_t read_key(void);
// The handler of local console keys: takes the six cursor keys (1), declines the rest (0).
MODULE_EXPORT int16_t local_key_hook(int16_t key);

// The one local key waiting for read_key, shared with local_key_hook. The host
// calls the hook only from within its own operations, so no lock is needed.
extern uint8_t local_key_pending;
extern int16_t local_key_code;
