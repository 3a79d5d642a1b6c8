/*
 * Turns typed calls into indirect calls through the host's table. Each wrapper names a slot and
 * its function type, host_slot casts the stored pointer back, and arguments and results pass
 * through unchanged. No wrapper checks its slot, so the host must have filled the table first.
 */
#include "host/host_ops.h"

extern "C" {
// C linkage and default visibility let the host find the table by its plain name. It starts
// zeroed, so a call made before the host fills it goes through a null pointer.
__attribute__((visibility("default"))) HostOps host_ops;
__attribute__((visibility("default"))) uint16_t module_data_segment;
}

namespace {

// The function in `slot`, cast back to the type the interface gives it.
template <typename Fn>
Fn host_slot(HostSlot slot) {
    // `Fn` must match the slot's real signature: calling through another function type is
    // undefined, and the compiler cannot notice a wrong pairing.
    return reinterpret_cast<Fn>(host_ops.slot[slot]);
}

}  // namespace

void host_put_char(int16_t character) {
    host_slot<HostPutCharFn>(HOST_SLOT_PUT_CHAR)(character);
}

void host_print(const char* format) {
    // `format` is still read as a format, so it must hold no conversion that expects a value.
    host_slot<HostPrintFn>(HOST_SLOT_PRINT)(format);
}

void host_print(const char* format, int16_t character) {
    // A variadic argument narrower than int is promoted anyway; the cast shows that "%c" receives
    // an int.
    host_slot<HostPrintFn>(HOST_SLOT_PRINT)(format, static_cast<int>(character));
}

int16_t host_is_digit(int16_t character) {
    return host_slot<HostIsDigitFn>(HOST_SLOT_IS_DIGIT)(character);
}

int16_t host_text_to_int(const char* text) {
    return host_slot<HostTextToIntFn>(HOST_SLOT_TEXT_TO_INT)(text);
}

void host_release(void* block) {
    host_slot<HostReleaseFn>(HOST_SLOT_RELEASE)(block);
}

void* host_alloc(uint16_t size) {
    return host_slot<HostAllocFn>(HOST_SLOT_ALLOC)(size);
}

char* host_copy_text(char* destination, const char* source) {
    return host_slot<HostCopyTextFn>(HOST_SLOT_COPY_TEXT)(destination, source);
}

char* host_append_text(char* destination, const char* source) {
    return host_slot<HostAppendTextFn>(HOST_SLOT_APPEND_TEXT)(destination, source);
}

uint16_t host_text_length(const char* text) {
    return host_slot<HostTextLengthFn>(HOST_SLOT_TEXT_LENGTH)(text);
}

int16_t host_compare_text(const char* a, const char* b) {
    return host_slot<HostCompareTextFn>(HOST_SLOT_COMPARE_TEXT)(a, b);
}

void host_underscore_code(int32_t value) {
    host_slot<HostUnderscoreCodeFn>(HOST_SLOT_UNDERSCORE_CODE)(value);
}

void host_install_handler(int16_t kind, HostHandler handler, uint16_t data_segment) {
    host_slot<HostInstallHandlerFn>(HOST_SLOT_INSTALL_HANDLER)(kind, handler, data_segment);
}

uint8_t host_poll_key() {
    return host_slot<HostPollKeyFn>(HOST_SLOT_POLL_KEY)();
}

void host_remove_handler(int16_t kind, HostHandler handler, uint16_t data_segment) {
    host_slot<HostRemoveHandlerFn>(HOST_SLOT_REMOVE_HANDLER)(kind, handler, data_segment);
}

void host_move_cursor(int16_t column, int16_t row) {
    host_slot<HostMoveCursorFn>(HOST_SLOT_MOVE_CURSOR)(column, row);
}

void host_set_colour(int16_t attribute) {
    host_slot<HostSetColourFn>(HOST_SLOT_SET_COLOUR)(attribute);
}
