// bar-choice: the options are the module's arguments, drawn as the six builds
// draw theirs. ELITE first gives elite lettering; "*" before an option makes it
// the default (else the first); its hotkey is its first letter or digit, or the
// one after its first "&"; the answer is the hotkey in lower case. Arguments
// that make no bar are refused with a line at the cursor and no answer stored.
#include "host/host_ops.h"
#include "prompt/prompt_main.h"
#include "prompt/prompt_variant.h"
#include "prompt/text_slot.h"

namespace {

constexpr uint16_t NO_INDEX = 0xFFFF;

// The colours of the option texts, as the six builds' texts have them.
constexpr int16_t COLOUR_ARROW = 9;
constexpr int16_t COLOUR_SELECTED_HOTKEY = 27;
constexpr int16_t COLOUR_SELECTED = 31;
constexpr int16_t COLOUR_PLAIN_HOTKEY = 11;
constexpr int16_t COLOUR_PLAIN = 15;

// One option as its argument gives it.
struct ChoiceLabel {
    const char* text;    // the argument past a leading "*"
    uint16_t mark;       // the index of the "&" that marks the hotkey, NO_INDEX when none does
    uint16_t hotkey;     // the index of the hotkey's character
    uint16_t length;     // the cells of the label: its characters but the mark
    bool is_default;     // the argument starts with "*"
};

// Why an argument makes no option.
enum class LabelFault : uint8_t { none, no_hotkey, markup, too_long };

// One markup text as it is written, with the colour last set in it.
struct ChoiceForm {
    char* text;
    uint16_t fill;
    int16_t colour;
};

// The record of this run, made from the arguments, and the texts it points at.
PromptVariant choice_variant;
char choice_forms[PROMPT_MAX_OPTIONS][2][SLOT_SIZE];
ChoiceLabel choice_labels[PROMPT_MAX_OPTIONS];
// The line that says why the arguments make no bar.
char choice_message[2 * SLOT_SIZE];
uint16_t choice_message_fill;

// True for the characters that can be a hotkey: letters and digits.
bool choice_is_key(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True for the characters that open or close a markup code, which a label cannot draw.
bool choice_is_markup(char c) {
    return c == '@' || c == '%' || c == '_' || c == '"';
}

// The lower-case form of a letter; any other character as it is.
char choice_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// The upper-case form of a letter; any other character as it is.
char choice_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

// Reads one option argument into `label`; says what keeps it from being an option.
LabelFault choice_scan(const char* argument, ChoiceLabel& label) {
    label.is_default = argument[0] == '*';
    label.text = label.is_default ? argument + 1 : argument;
    label.mark = NO_INDEX;
    label.hotkey = NO_INDEX;
    uint16_t size = 0;
    for (; label.text[size] != '\0'; size++) {
        // A label wider than the screen line makes no bar; its length stays in 16 bits.
        if (size == PROMPT_SCREEN_COLUMNS) return LabelFault::too_long;
        const char c = label.text[size];
        if (choice_is_markup(c)) return LabelFault::markup;
        if (c == '&' && label.mark == NO_INDEX && choice_is_key(label.text[size + 1])) {
            label.mark = size;
            label.hotkey = static_cast<uint16_t>(size + 1);
        }
    }
    for (uint16_t i = 0; label.hotkey == NO_INDEX && i < size; i++) {
        if (choice_is_key(label.text[i])) label.hotkey = i;
    }
    if (label.hotkey == NO_INDEX) return LabelFault::no_hotkey;
    label.length = static_cast<uint16_t>(label.mark == NO_INDEX ? size : size - 1);
    return LabelFault::none;
}

// The hotkey of `label`, in lower case: the letter its answer stores.
char choice_answer(const ChoiceLabel& label) {
    return choice_lower(label.text[label.hotkey]);
}

// Appends one character to `form`, cut where the slot ends.
void choice_put(ChoiceForm& form, char c) {
    if (form.fill < SLOT_TEXT_MAX) form.text[form.fill++] = c;
    form.text[form.fill] = '\0';
}

// Appends one cell in `colour`, with a colour code only where the colour changes.
void choice_cell(ChoiceForm& form, char c, int16_t colour) {
    if (colour != form.colour) {
        choice_put(form, '@');
        if (colour >= 10) choice_put(form, static_cast<char>('0' + colour / 10));
        choice_put(form, static_cast<char>('0' + colour % 10));
        choice_put(form, '@');
        form.colour = colour;
    }
    choice_put(form, c);
}

// Appends the label's characters, its hotkey in `hotkey_colour`, the rest in `colour`.
void choice_label_cells(ChoiceForm& form, const ChoiceLabel& label, int16_t hotkey_colour, int16_t colour) {
    for (uint16_t i = 0; label.text[i] != '\0'; i++) {
        if (i == label.mark) continue;
        choice_cell(form, label.text[i], i == label.hotkey ? hotkey_colour : colour);
    }
}

// Writes the two forms of `label` as the six builds' texts are made: selected,
// the label between ">" and "<" with a blank each side; plain, the same cells
// on black, the first option's with the ">" column too, since it alone is
// drawn from its first column. Blanks before the label take its first colour.
void choice_write_forms(const ChoiceLabel& label, bool first, char* selected, char* plain) {
    const bool hotkey_first = label.hotkey == (label.mark == NO_INDEX ? 0 : 1);
    ChoiceForm form = {selected, 0, -1};
    choice_cell(form, '>', COLOUR_ARROW);
    choice_cell(form, ' ', hotkey_first ? COLOUR_SELECTED_HOTKEY : COLOUR_SELECTED);
    choice_label_cells(form, label, COLOUR_SELECTED_HOTKEY, COLOUR_SELECTED);
    choice_cell(form, ' ', COLOUR_SELECTED);
    choice_cell(form, '<', COLOUR_ARROW);

    form = {plain, 0, -1};
    const int16_t lead = hotkey_first ? COLOUR_PLAIN_HOTKEY : COLOUR_PLAIN;
    if (first) choice_cell(form, ' ', lead);
    choice_cell(form, ' ', lead);
    choice_label_cells(form, label, COLOUR_PLAIN_HOTKEY, COLOUR_PLAIN);
    choice_cell(form, ' ', COLOUR_PLAIN);
    choice_cell(form, ' ', first ? COLOUR_ARROW : COLOUR_PLAIN);
}

// Adds `text` to the refusal line, cut where the line ends.
void choice_say(const char* text) {
    for (; *text != '\0' && choice_message_fill < sizeof choice_message - 1; text++) {
        choice_message[choice_message_fill++] = *text;
    }
    choice_message[choice_message_fill] = '\0';
}

// Adds a number to the refusal line in decimal.
void choice_say_number(uint16_t value) {
    char digits[6] = {};
    uint16_t at = sizeof digits - 1;
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value = static_cast<uint16_t>(value / 10);
    } while (value != 0);
    choice_say(digits + at);
}

// Adds an argument to the refusal line in double quotes.
void choice_say_quoted(const char* argument) {
    choice_say("\"");
    choice_say(argument);
    choice_say("\"");
}

// Prints the refusal line at the cursor, cut to one line of the screen so that
// any host can show it whole; the run stores no answer, so the host reports
// that none was given.
void choice_refuse() {
    for (uint16_t i = 0; i < choice_message_fill && i < PROMPT_SCREEN_COLUMNS - 1; i++) {
        host_put_char(choice_message[i]);
    }
}

// Starts the refusal line with the module's name.
void choice_begin_refusal() {
    choice_message_fill = 0;
    choice_say("bar-choice: ");
}

}  // namespace

// Makes this run's record from the arguments and runs it, or refuses them.
void prompt_main(int16_t argc, char** argv) {
    const int16_t first_option = argc > 1 && host_compare_text(argv[1], "ELITE") == 0 ? 2 : 1;
    const int16_t count = static_cast<int16_t>(argc - first_option);
    choice_begin_refusal();
    if (count < 2) {
        choice_say("give two options or more, e.g. bar-choice Save Discard \"*Cancel\"");
        choice_refuse();
        return;
    }
    // The bar's columns: each option's cells but the one it shares with the
    // next, and the last option's "<"; counted no further than one past the line.
    uint16_t columns = 1;
    int16_t default_at = -1;
    for (int16_t k = 0; k < count; k++) {
        const char* argument = argv[first_option + k];
        ChoiceLabel label{};
        switch (choice_scan(argument, label)) {
        case LabelFault::none:
            break;
        case LabelFault::too_long:
            columns = PROMPT_SCREEN_COLUMNS + 1;
            continue;
        case LabelFault::no_hotkey:
            choice_say_quoted(argument);
            choice_say(" has no letter or digit to be its hotkey");
            choice_refuse();
            return;
        case LabelFault::markup:
            choice_say_quoted(argument);
            choice_say(" holds one of @ % _ \", which the bar cannot draw");
            choice_refuse();
            return;
        }
        if (label.is_default && default_at >= 0) {
            choice_say_quoted(argv[first_option + default_at]);
            choice_say(" and ");
            choice_say_quoted(argument);
            choice_say(" are both marked the default; mark one");
            choice_refuse();
            return;
        }
        if (label.is_default) default_at = k;
        if (columns <= PROMPT_SCREEN_COLUMNS) columns = static_cast<uint16_t>(columns + label.length + 3);
        if (columns <= PROMPT_SCREEN_COLUMNS) choice_labels[k] = label;
    }
    if (columns > PROMPT_SCREEN_COLUMNS) {
        choice_say("the options do not fit in the ");
        choice_say_number(PROMPT_SCREEN_COLUMNS);
        choice_say(" columns of a screen line");
        choice_refuse();
        return;
    }
    for (int16_t k = 1; k < count; k++) {
        for (int16_t j = 0; j < k; j++) {
            if (choice_answer(choice_labels[j]) != choice_answer(choice_labels[k])) continue;
            const char hotkey[2] = {choice_answer(choice_labels[k]), '\0'};
            choice_say_quoted(argv[first_option + j]);
            choice_say(" and ");
            choice_say_quoted(argv[first_option + k]);
            choice_say(" share the hotkey ");
            choice_say(hotkey);
            choice_say("; mark another with &: E&xit");
            choice_refuse();
            return;
        }
    }

    choice_variant.option_count = static_cast<uint8_t>(count);
    choice_variant.default_option = static_cast<uint8_t>(default_at < 0 ? 1 : default_at + 1);
    choice_variant.buffer_size = prompt_buffer_bytes(choice_variant.option_count);
    for (int16_t k = 0; k < count; k++) {
        const ChoiceLabel& label = choice_labels[k];
        PromptOption& option = choice_variant.options[k];
        choice_write_forms(label, k == 0, choice_forms[k][0], choice_forms[k][1]);
        option.selected_form = choice_forms[k][0];
        option.plain_form = choice_forms[k][1];
        option.answer = choice_answer(label);
        option.hotkeys[0] = choice_upper(option.answer);
        option.hotkeys[1] = option.answer;
    }
    prompt_run(choice_variant, first_option == 2 ? argv[1] : nullptr);
}
