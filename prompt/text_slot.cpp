#include "prompt/text_slot.h"

#include "host/host_ops.h"

namespace {

// The length of `text`, counted no further than `limit`.
uint16_t slot_length(const char* text, uint16_t limit) {
    uint16_t length = 0;
    while (length < limit && text[length] != 0) length++;
    return length;
}

// Hands `text` to `copy` (the host's copy or append) for the slot position `to`,
// first cutting it to `room` characters when it would not fit.
template <typename Fn>
void slot_put(Fn copy, char* to, const char* text, uint16_t room) {
    if (slot_length(text, static_cast<uint16_t>(room + 1)) <= room) {
        copy(to, text);
        return;
    }
    char cut[SLOT_SIZE];
    for (uint16_t i = 0; i < room; i++) cut[i] = text[i];
    cut[room] = 0;
    copy(to, cut);
}

}  // namespace

char* slot_copy(char* slot, const char* text) {
    slot_put(host_copy_text, slot, text, SLOT_TEXT_MAX);
    return slot;
}

char* slot_new(char* slot) {
    if (slot == nullptr) {
        slot = static_cast<char*>(host_alloc(SLOT_SIZE));
        if (slot == nullptr) return nullptr;
    }
    slot_clear(slot);
    return slot;
}

char* slot_new_copy(char* slot, const char* text) {
    slot = slot_new(slot);
    if (slot != nullptr) slot_copy(slot, text);
    return slot;
}

void slot_clear(char* slot) {
    for (uint16_t i = 0; i < SLOT_SIZE; i++) slot[i] = 0;
}

void slot_dispose(char* slot, uint16_t flags) {
    if (slot == nullptr) return;
    slot_clear(slot);
    if (flags & 1) host_release(slot);
}

char* slot_append(char* slot, const char* text) {
    const uint16_t used = slot_length(slot, SLOT_TEXT_MAX);
    if (used == SLOT_TEXT_MAX) slot[SLOT_TEXT_MAX] = 0;
    slot_put(host_append_text, slot, text, static_cast<uint16_t>(SLOT_TEXT_MAX - used));
    return slot;
}

void slot_set(char* slot, const char* text) {
    slot_copy(slot, text);
}
