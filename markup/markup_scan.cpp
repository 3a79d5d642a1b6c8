#include "markup/markup_scan.h"

#include "host/host_ops.h"
#include "markup/elite_letters.h"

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

void markup_clear_number(MarkupScan& scan) {
    for (char& byte : scan.number) byte = 0;
}

int16_t markup_take_number(MarkupScan& scan) {
    return host_text_to_int(scan.number);
}

bool markup_outside_codes(const MarkupScan& scan, uint8_t c) {
    return !scan.colour_flag && !scan.position_flag && !scan.underscore_flag && c != QUOTE;
}

// Applies one test to the character `c` of the current step.
void markup_test(MarkupScan& scan, MarkupTest test, uint8_t c) {
    switch (test) {
    case MARKUP_QUOTE_END:
        if (c == QUOTE && scan.quote_flag) scan.ended = true;
        break;
    case MARKUP_QUOTE_OPEN:
        if (c == QUOTE && !scan.quote_flag) scan.quote_flag = 1;
        break;
    case MARKUP_UNDERSCORE_CLOSE:
        if (c == UNDERSCORE && scan.underscore_flag) {
            host_underscore_code(static_cast<int32_t>(markup_take_number(scan)));
            markup_clear_number(scan);
            scan.close_flag = 1;
        }
        break;
    case MARKUP_UNDERSCORE_SKIP:
        if (c == UNDERSCORE && scan.underscore_flag) scan.close_flag = 1;
        break;
    case MARKUP_COLOUR_CLOSE:
        if (c == COLOUR && scan.colour_flag) {
            host_set_colour(markup_take_number(scan));
            markup_clear_number(scan);
            scan.close_flag = 1;
        }
        break;
    case MARKUP_COLOUR_SKIP:
        if (c == COLOUR && scan.colour_flag) scan.close_flag = 1;
        break;
    case MARKUP_COLOUR_DROP:
        if (c == COLOUR && scan.colour_flag) {
            markup_clear_number(scan);
            scan.close_flag = 1;
        }
        break;
    case MARKUP_COLUMN:
        if (c == COMMA && scan.position_flag) {
            scan.column = markup_take_number(scan);
            markup_clear_number(scan);
            scan.fill = 0;
        }
        break;
    case MARKUP_POSITION_CLOSE:
    case MARKUP_POSITION_CLOSE_AT:
        if (c == POSITION && scan.position_flag) {
            scan.row = markup_take_number(scan);
            markup_clear_number(scan);
            scan.close_flag = 1;
            if (test == MARKUP_POSITION_CLOSE) {
                host_move_cursor(scan.column, scan.row);
            } else {
                host_move_cursor(static_cast<int16_t>(scan.column + scan.column_offset),
                                 static_cast<int16_t>(scan.row + scan.row_offset));
            }
        }
        break;
    case MARKUP_POSITION_SKIP:
        if (c == POSITION && scan.position_flag) scan.close_flag = 1;
        break;
    case MARKUP_POSITION_ANCHOR:
        if (c == POSITION && scan.position_flag) {
            scan.row = markup_take_number(scan);
            scan.result = {scan.column, scan.row};
            scan.ended = true;
        }
        break;
    case MARKUP_POSITION_RESTART:
        if (c == POSITION && scan.position_flag) {
            scan.row = markup_take_number(scan);
            markup_clear_number(scan);
            scan.close_flag = 1;
            scan.result = {static_cast<int16_t>(scan.column + 1), scan.row};
        }
        break;
    case MARKUP_POSITION_OPEN:
        if (c == POSITION && !scan.position_flag) scan.position_flag = 1;
        break;
    case MARKUP_POSITION_STORE:
        if (scan.position_flag && c != COMMA && c != POSITION && (markup_is_digit(c) || c == MINUS)) {
            markup_store(scan, c);
        }
        break;
    case MARKUP_UNDERSCORE_OPEN:
        if (c == UNDERSCORE && !scan.underscore_flag) scan.underscore_flag = 1;
        break;
    case MARKUP_UNDERSCORE_STORE:
        if (scan.underscore_flag && markup_is_digit(c)) markup_store(scan, c);
        break;
    case MARKUP_COLOUR_OPEN:
        if (c == COLOUR && !scan.colour_flag) scan.colour_flag = 1;
        break;
    case MARKUP_VISIBLE_PRINT:
        if (markup_outside_codes(scan, c)) host_print("%c", markup_widen(c));
        break;
    case MARKUP_VISIBLE_BLANK:
        if (markup_outside_codes(scan, c)) host_print(" ");
        break;
    case MARKUP_VISIBLE_COUNT:
        if (markup_outside_codes(scan, c)) scan.result.column++;
        break;
    case MARKUP_VISIBLE_ELITE:
        if (markup_outside_codes(scan, c)) {
            scan.letters[scan.index] = static_cast<char>(elite_letter(c));
        }
        break;
    case MARKUP_COLOUR_STORE:
        if (scan.colour_flag && c != COLOUR && markup_is_digit(c)) markup_store(scan, c);
        break;
    case MARKUP_CLOSE_ALL:
        if (scan.close_flag) {
            scan.close_flag = 0;
            scan.colour_flag = 0;
            scan.position_flag = 0;
            scan.underscore_flag = 0;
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
    while (scan.index < host_text_length(scan.text)) {
        const auto c = static_cast<uint8_t>(scan.text[scan.index]);
        for (uint16_t t = 0; t < test_count; t++) {
            markup_test(scan, tests[t], c);
            if (scan.ended) return;
        }
        scan.index++;
    }
}
