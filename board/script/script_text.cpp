/*
 * Turns script text into timed events with a state machine that reads one character at a time.
 * Plain bytes and escapes become remote bytes, while the words in braces become local keys or add
 * to a pause. A pause makes no event of its own: it waits in ScriptParse until script_add puts it
 * on the next one. Events gather in a local list and reach the caller only when the whole text has
 * parsed.
 */
#include "board/script/script_text.h"

#include <charconv>

namespace {

// BIOS codes of the local console's cursor keys: scan code high, 0 low.
struct ScriptKeyName {
    std::string_view name;
    uint16_t code;
};
constexpr ScriptKeyName SCRIPT_KEYS[] = {
    {"up", 0x4800}, {"down", 0x5000}, {"left", 0x4B00}, {"right", 0x4D00}, {"home", 0x4700}, {"end", 0x4F00},
};

// Where the parser stands inside the text.
enum class ScriptState : uint8_t {
    plain,      // bytes stand for themselves
    escape,     // after a backslash
    hex_first,  // after \x
    hex_second, // after \x and one digit
    brace,      // inside { }
};

// The value of a hexadecimal digit; -1 for any other character.
int script_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A decimal or 0x-hexadecimal number that fills all of `text`.
bool script_number(std::string_view text, uint32_t limit, uint32_t& value) {
    int base = 10;
    // The prefix is cut by hand because from_chars does not accept 0x, even in base 16.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars takes no sign for an unsigned type, so -1 fails, and a number past 32 bits is an
    // error instead of wrapping. The end test refuses trailing characters, as in 12x; a bare 0x
    // stays in base 10, stops at the x and fails here too.
    return failure == std::errc{} && end == text.data() + text.size() && !text.empty() && value <= limit;
}

struct ScriptParse {
    std::vector<ScriptEvent> events;
    uint64_t pause_ms = 0;  // to be carried by the next event
};

// Adds one event, carrying the pause collected before it.
void script_add(ScriptParse& parse, LinkEvent::Kind kind, uint16_t value) {
    parse.events.push_back(ScriptEvent{LinkEvent{kind, value}, parse.pause_ms});
    // Cleared so that the pause delays this event alone and not the ones after it.
    parse.pause_ms = 0;
}

// Acts on the words between braces; false when they name nothing.
bool script_brace(ScriptParse& parse, std::string_view words) {
    const size_t space = words.find(' ');
    // Without a space, `space` is npos and substr takes the whole text, so {up} gives the word up
    // and an empty rest.
    const std::string_view word = words.substr(0, space);
    const std::string_view rest = space == std::string_view::npos ? std::string_view{} : words.substr(space + 1);
    uint32_t number = 0;
    // A lone word can only be a cursor key. `key` and `pause` need a number, so without one they
    // fail here.
    if (rest.empty()) {
        for (const ScriptKeyName& key : SCRIPT_KEYS) {
            if (word == key.name) {
                script_add(parse, LinkEvent::Kind::local_key, key.code);
                return true;
            }
        }
        return false;
    }
    if (word == "key" && script_number(rest, 0xFFFF, number)) {
        script_add(parse, LinkEvent::Kind::local_key, static_cast<uint16_t>(number));
        return true;
    }
    // One pause may last a day at most, 86,400,000 ms. Longer waits are written as several pauses,
    // which add up here in 64 bits.
    if (word == "pause" && script_number(rest, 86'400'000, number)) {
        parse.pause_ms += number;
        return true;
    }
    return false;
}

// The byte a one-letter escape stands for; -1 for a letter that is no escape.
int script_escape_byte(char c) {
    switch (c) {
    case 'e': return 0x1B;
    case 'r': return '\r';
    case 'n': return '\n';
    case 't': return '\t';
    case 'a': return 0x07;
    case 'b': return 0x08;
    case '\\': return '\\';
    case '{': return '{';
    // -1 lies outside the byte values, so the caller can tell it from a real byte. The letter x
    // also lands here, but the parser handles it before asking.
    default: return -1;
    }
}

// Where in the text an error is, for its message.
std::string script_where(size_t index) {
    // Counted from 1 for the reader: index 0 is character 1.
    return "at character " + std::to_string(index + 1);
}

}  // namespace

bool script_parse(std::string_view text, bool skip_line_breaks, std::vector<ScriptEvent>& events,
                  std::string& error) {
    ScriptParse parse;
    ScriptState state = ScriptState::plain;
    int high_digit = 0;
    size_t brace_start = 0;
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        switch (state) {
        case ScriptState::plain:
            if (c == '\\') {
                state = ScriptState::escape;
            } else if (c == '{') {
                state = ScriptState::brace;
                // Kept for two uses: cutting out the words at the closing brace, and naming the
                // place in an error.
                brace_start = i;
            } else if (!(skip_line_breaks && (c == '\n' || c == '\r'))) {
                // The cast goes through unsigned char because plain char may be signed: byte 0xE1
                // would then widen to 0xFFE1.
                script_add(parse, LinkEvent::Kind::remote_byte, static_cast<unsigned char>(c));
            }
            break;
        case ScriptState::escape:
            if (c == 'x') {
                state = ScriptState::hex_first;
            } else if (const int byte = script_escape_byte(c); byte >= 0) {
                script_add(parse, LinkEvent::Kind::remote_byte, static_cast<uint16_t>(byte));
                state = ScriptState::plain;
            } else {
                // The message points at the backslash, one character before the letter that
                // failed.
                error = "unknown escape \\" + std::string(1, c) + " " + script_where(i - 1);
                return false;
            }
            break;
        case ScriptState::hex_first:
            high_digit = script_hex_value(c);
            if (high_digit < 0) {
                error = "\\x needs two hexadecimal digits " + script_where(i);
                return false;
            }
            state = ScriptState::hex_second;
            break;
        case ScriptState::hex_second: {
            const int low_digit = script_hex_value(c);
            if (low_digit < 0) {
                error = "\\x needs two hexadecimal digits " + script_where(i);
                return false;
            }
            // For \xE1 the digits are 14 and 1, and 14 << 4 | 1 is 0xE1.
            script_add(parse, LinkEvent::Kind::remote_byte, static_cast<uint16_t>(high_digit << 4 | low_digit));
            state = ScriptState::plain;
            break;
        }
        case ScriptState::brace:
            if (c == '}') {
                // The text between the braces, without them: for {up} at index 0 the closing brace
                // is at 3, which gives two characters from index 1.
                const std::string_view words = text.substr(brace_start + 1, i - brace_start - 1);
                if (!script_brace(parse, words)) {
                    error = "unknown {" + std::string(words) + "} " + script_where(brace_start) +
                            " (known: up, down, left, right, home, end, key CODE, pause MS)";
                    return false;
                }
                state = ScriptState::plain;
            }
            break;
        }
    }
    // Any other state means the text stopped halfway through an escape or a brace.
    if (state != ScriptState::plain) {
        error = state == ScriptState::brace ? "unclosed { " + script_where(brace_start) : "the text ends inside an escape";
        return false;
    }
    // A pause at the end has no event to carry it and would be lost, so it is refused.
    if (parse.pause_ms > 0) {
        error = "a pause must come before some input";
        return false;
    }
    // The only place that touches the caller's list; each failure above has returned before it.
    events.insert(events.end(), parse.events.begin(), parse.events.end());
    return true;
}
