#include "markup/markup_scan.h"

#include "host/host_ops.h"

namespace {

constexpr uint8_t QUOTE = 0x22;
constexpr uint8_t COLOUR = '@';
constexpr uint8_t POSITION = '%';
constexpr uint8_t UNDERSCORE = '_';
constexpr uint8_t COMMA = ',';
constexpr uint8_t MINUS = '-';

// A text byte as the host receives it: widened with its sign.
int16_t markup_widen(uint8_t c) {
    return static_cast<int8_t>(c);
}

// The letters with an elite look-alike in code page 437, tested in this order.
struct EliteSubstitute {
    uint8_t letter;
    uint8_t glyph;
};
constexpr EliteSubstitute ELITE_SUBSTITUTES[] = {
    {'A', 0x92},  // AE ligature
    {'C', 0x80},  // C cedilla
    {'E', 0xEE},  // epsilon
    {'F', 0x9F},  // florin
    {'N', 0xEF},  // intersection
    {'O', 0x30},  // digit zero
};

// The elite form of one visible character: upper case, or its look-alike.
uint8_t markup_elite_letter(uint8_t c) {
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 32);
    for (const EliteSubstitute& s : ELITE_SUBSTITUTES) {
        if (c == s.letter) c = s.glyph;
    }
    return c;
}

// True for the digits "0" to "9", as the host's digit test finds them.
bool markup_is_digit(uint8_t c) {
    return host_is_digit(markup_widen(c)) != 0;
}

// Collects one character of a number; characters beyond the buffer are dropped.
void markup_store(MarkupScan& scan, uint8_t c) {
    if (scan.fill < MARKUP_NUMBER_SIZE - 1) {
        scan.number[scan.fill] = static_cast<char>(c);
        scan.fill++;
    }
}

// Empties the number buffer for the next code.
void markup_clear_number(MarkupScan& scan) {
    for (char& byte : scan.number) byte = 0;
}

// The collected number's value, as the host reads a decimal text.
int16_t markup_take_number(MarkupScan& scan) {
    return host_text_to_int(scan.number);
}

// True for a visible character: outside every code, and not a double quote.
bool markup_outside_codes(const MarkupScan& scan, uint8_t c) {
    return !scan.colour_flag && !scan.position_flag && !scan.underscore_flag && c != QUOTE;
}

// Applies one test to the character `c` of the current step.
void markup_test(MarkupScan& scan, MarkupTest test, uint8_t c) {
    using enum MarkupTest;
    switch (test) {
    case quote_end:
        if (c == QUOTE && scan.quote_flag) scan.ended = true;
        break;
    case quote_open:
        if (c == QUOTE && !scan.quote_flag) scan.quote_flag = true;
        break;
    case underscore_close:
        if (c == UNDERSCORE && scan.underscore_flag) {
            host_underscore_code(static_cast<int32_t>(markup_take_number(scan)));
            markup_clear_number(scan);
            scan.close_flag = true;
        }
        break;
    case underscore_skip:
        if (c == UNDERSCORE && scan.underscore_flag) scan.close_flag = true;
        break;
    case colour_close:
        if (c == COLOUR && scan.colour_flag) {
            host_set_colour(markup_take_number(scan));
            markup_clear_number(scan);
            scan.close_flag = true;
        }
        break;
    case colour_skip:
        if (c == COLOUR && scan.colour_flag) scan.close_flag = true;
        break;
    case colour_drop:
        if (c == COLOUR && scan.colour_flag) {
            markup_clear_number(scan);
            scan.close_flag = true;
        }
        break;
    case column:
        if (c == COMMA && scan.position_flag) {
            scan.column = markup_take_number(scan);
            markup_clear_number(scan);
            scan.fill = 0;
        }
        break;
    case position_close:
    case position_close_at:
        if (c == POSITION && scan.position_flag) {
            scan.row = markup_take_number(scan);
            markup_clear_number(scan);
            scan.close_flag = true;
            if (test == position_close) {
                host_move_cursor(scan.column, scan.row);
            } else {
                host_move_cursor(static_cast<int16_t>(scan.column + scan.column_offset),
                                 static_cast<int16_t>(scan.row + scan.row_offset));
            }
        }
        break;
    case position_skip:
        if (c == POSITION && scan.position_flag) scan.close_flag = true;
        break;
    case position_anchor:
        if (c == POSITION && scan.position_flag) {
            scan.row = markup_take_number(scan);
            scan.result = {scan.column, scan.row};
            scan.ended = true;
        }
        break;
    case position_restart:
        if (c == POSITION && scan.position_flag) {
            scan.row = markup_take_number(scan);
            markup_clear_number(scan);
            scan.close_flag = true;
            scan.result = {static_cast<int16_t>(scan.column + 1), scan.row};
        }
        break;
    case position_open:
        if (c == POSITION && !scan.position_flag) scan.position_flag = true;
        break;
    case position_store:
        if (scan.position_flag && c != COMMA && c != POSITION && (markup_is_digit(c) || c == MINUS)) {
            markup_store(scan, c);
        }
        break;
    case underscore_open:
        if (c == UNDERSCORE && !scan.underscore_flag) scan.underscore_flag = true;
        break;
    case underscore_store:
        if (scan.underscore_flag && markup_is_digit(c)) markup_store(scan, c);
        break;
    case colour_open:
        if (c == COLOUR && !scan.colour_flag) scan.colour_flag = true;
        break;
    case visible_print:
        if (markup_outside_codes(scan, c)) host_print("%c", markup_widen(c));
        break;
    case visible_blank:
        if (markup_outside_codes(scan, c)) host_print(" ");
        break;
    case visible_count:
        if (markup_outside_codes(scan, c)) scan.result.column++;
        break;
    case visible_elite:
        if (markup_outside_codes(scan, c)) {
            scan.letters[scan.index] = static_cast<char>(markup_elite_letter(c));
        }
        break;
    case colour_store:
        if (scan.colour_flag && c != COLOUR && markup_is_digit(c)) markup_store(scan, c);
        break;
    case close_all:
        if (scan.close_flag) {
            scan.close_flag = false;
            scan.colour_flag = false;
            scan.position_flag = false;
            scan.underscore_flag = false;
            scan.fill = 0;
        }
        break;
    }
}

}  // namespace

MarkupScan markup_scan_start(const char* text) {
    MarkupScan scan{};
    scan.text = text;
    return scan;
}

void markup_scan_run(MarkupScan& scan, const MarkupTest* tests, uint16_t test_count) {
    // The host is asked for the length before every step, not once: that call
    // sequence is part of what a host sees of a module, so it stays on purpose.
    while (scan.index < host_text_length(scan.text)) {
        const auto c = static_cast<uint8_t>(scan.text[scan.index]);
        for (uint16_t t = 0; t < test_count; t++) {
            markup_test(scan, tests[t], c);
            if (scan.ended) return;
        }
        scan.index++;
    }
}
