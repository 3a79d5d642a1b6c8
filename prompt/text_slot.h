// Text slots: 100-byte cells, each holding one NUL-terminated markup text.
#pragma once

#include <cstdint>

#include "host/module_export.h"

constexpr uint16_t SLOT_SIZE = 100;
// The longest text a slot holds, leaving room for its NUL.
constexpr uint16_t SLOT_TEXT_MAX = SLOT_SIZE - 1;

// Copies `text` into `slot` (cut at 99 characters); returns the slot.
MODULE_EXPORT char* slot_copy(char* slot, const char* text);
// Clears `slot`, or a new slot from the host when `slot` is null; null when none can be had.
MODULE_EXPORT char* slot_new(char* slot);
// As slot_new, then copies `text` in; null without copying when no slot can be had.
MODULE_EXPORT char* slot_new_copy(char* slot, const char* text);
// Sets all 100 bytes of `slot` to NUL.
MODULE_EXPORT void slot_clear(char* slot);
// Clears `slot` and, with bit 0 of `flags`, gives it back to the host; null is ignored.
MODULE_EXPORT void slot_dispose(char* slot, uint16_t flags);
// Appends `text` to the text in `slot` (cut to what fits); returns the slot.
MODULE_EXPORT char* slot_append(char* slot, const char* text);
// Copies `text` into `slot` (cut at 99 characters).
MODULE_EXPORT void slot_set(char* slot, const char* text);
