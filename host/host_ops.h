// Typed calls into the host's operation table. Every character, colour, cursor
// move, key poll, memory block and text utility of a module goes through here.
#pragma once

#include <cstdint>

#include "host/module_abi.h"

extern "C" {
// Filled by the host before module_startup.
extern HostOps host_ops;
extern uint16_t module_data_segment;
}

// Outputs one character.
void host_put_char(int16_t character);
// Formatted output with no value, such as the format " " alone.
void host_print(const char* format);
// Formatted output with one character value, as for the format "%c".
void host_print(const char* format, int16_t character);
// Non-zero when the (sign-extended) character is a decimal digit.
int16_t host_is_digit(int16_t character);
// The decimal value of a text, as the host reads it.
int16_t host_text_to_int(const char* text);
// Gives a block obtained from host_alloc back.
void host_release(void* block);
// A block of `size` bytes, or null when the host has none.
void* host_alloc(uint16_t size);
// Copies a text with its NUL; returns the destination.
char* host_copy_text(char* destination, const char* source);
// Appends a text; returns the destination.
char* host_append_text(char* destination, const char* source);
// The length of a NUL-terminated text.
uint16_t host_text_length(const char* text);
// 0 when the two texts are equal.
int16_t host_compare_text(const char* a, const char* b);
// Hands an underscore code's number to the host.
void host_underscore_code(int32_t value);
// From now on the host calls `handler` for events of `kind`.
void host_install_handler(int16_t kind, HostHandler handler, uint16_t data_segment);
// The next input character, 0 when none waits; never waits.
uint8_t host_poll_key();
// Undoes host_install_handler given the same three values.
void host_remove_handler(int16_t kind, HostHandler handler, uint16_t data_segment);
// Moves the cursor to a 1-based column and row.
void host_move_cursor(int16_t column, int16_t row);
// Sets the attribute (low 8 bits) for the following output.
void host_set_colour(int16_t attribute);
