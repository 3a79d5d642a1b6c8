/*
 * Implements the text helpers on the C string functions, narrowing each numeric result to the 16
 * bits a module expects.
 */
#include "board/ops/ops_text.h"

#include <cstring>

int16_t text_is_digit(int16_t character) {
    return character >= '0' && character <= '9' ? 1 : 0;
}

int16_t text_to_int(const char* text) {
    const bool negative = *text == '-';
    if (negative) text++;
    // Unsigned 16-bit arithmetic wraps without overflow however long the text is.
    uint16_t value = 0;
    for (; text_is_digit(static_cast<unsigned char>(*text)); text++) {
        value = static_cast<uint16_t>(value * 10u + static_cast<unsigned>(*text - '0'));
    }
    // Negation also wraps: "-32769" gives 65536 - 32769 = 32767.
    if (negative) value = static_cast<uint16_t>(0u - value);
    return static_cast<int16_t>(value);
}

char* text_copy(char* destination, const char* source) {
    // The length is taken before any byte moves, and memmove allows the two texts to overlap.
    std::memmove(destination, source, std::strlen(source) + 1);
    return destination;
}

char* text_append(char* destination, const char* source) {
    text_copy(destination + std::strlen(destination), source);
    return destination;
}

uint16_t text_length(const char* text) {
    return static_cast<uint16_t>(std::strlen(text));
}

int16_t text_compare(const char* a, const char* b) {
    const int order = std::strcmp(a, b);  // compares as unsigned char
    // Reduced to -1, 0 or 1 first, since narrowing a larger strcmp result could turn a difference
    // into 0.
    return static_cast<int16_t>((order > 0) - (order < 0));
}
