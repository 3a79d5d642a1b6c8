#include "prompt/prompt_main.h"

#include "host/host_ops.h"
#include "input/input.h"
#include "input/key_codes.h"
#include "markup/elite_letters.h"
#include "markup/markup.h"
#include "prompt/console.h"
#include "prompt/prompt_variant.h"
#include "prompt/text_slot.h"

namespace {

// The bar's geometry and the run's state, for one prompt run.
struct PromptRun {
    const PromptVariant* variant;
    uint8_t current;  // 1-based
    bool ended;  // a hotkey chose the option
    int16_t start_columns[PROMPT_MAX_OPTIONS];
    int16_t end_column;
    int16_t row;
};

// The SlotBuffer of the run in progress; null between runs.
char* prompt_buffer = nullptr;

// Slot 2(k - 1) holds the selected form of option k, the next slot its plain form.
char* prompt_selected_slot(uint8_t option) {
    return prompt_buffer + SLOT_SIZE * 2 * (option - 1);
}

char* prompt_plain_slot(uint8_t option) {
    return prompt_selected_slot(option) + SLOT_SIZE;
}

// Lays the options out from the cursor's column: neighbours share one column.
void prompt_layout(PromptRun& run) {
    const uint8_t n = run.variant->option_count;
    run.start_columns[0] = static_cast<int16_t>(cursor_column());
    int16_t width = 0;
    for (uint8_t k = 1; k <= n; k++) {
        width = markup_width(prompt_selected_slot(k));
        if (k < n) run.start_columns[k] = static_cast<int16_t>(run.start_columns[k - 1] + width - 1);
    }
    run.end_column = static_cast<int16_t>(run.start_columns[n - 1] + width);
}

// The switch argument ELITE draws every option text in elite lettering.
void prompt_elite_switch(const PromptRun& run, const char* switch_argument) {
    if (switch_argument == nullptr || host_compare_text(switch_argument, "ELITE") != 0) return;
    for (uint8_t k = 1; k <= run.variant->option_count; k++) {
        elite_letters(prompt_selected_slot(k));
        elite_letters(prompt_plain_slot(k));
    }
}

// Draws every option left to right, then parks the cursor on a black blank.
void prompt_draw(const PromptRun& run) {
    for (uint8_t k = 1; k <= run.variant->option_count; k++) {
        const int16_t start = run.start_columns[k - 1];
        if (k == run.current) {
            host_move_cursor(start, run.row);
            markup_render(prompt_selected_slot(k));
        } else {
            // A plain option after the first starts one column right of the shared
            // column, so the previous option's closing "<" stays standing.
            host_move_cursor(k == 1 ? start : static_cast<int16_t>(start + 1), run.row);
            markup_render(prompt_plain_slot(k));
        }
    }
    // The cursor rests on a black blank inside a plain option (option 2's first
    // cell, or option 1's second while 2 is current): there the PC display's
    // cursor, drawn in the cell's black foreground, is not seen while the bar waits.
    const int16_t park = run.current == 2 ? run.start_columns[0] : run.start_columns[1];
    park_cursor(static_cast<int16_t>(park + 1), run.row);
}

// Applies one key of the build's key table to the current option.
void prompt_take_key(PromptRun& run, int16_t key) {
    const uint8_t n = run.variant->option_count;
    for (uint8_t k = 1; k <= n; k++) {
        const PromptOption& option = run.variant->options[k - 1];
        if (key == option.hotkeys[0] || key == option.hotkeys[1]) {
            run.current = k;
            run.ended = true;
            return;
        }
    }
    if (key == KEY_LEFT) run.current--;
    if (key == KEY_RIGHT) run.current++;
    if (run.current > n) run.current = 1;
    if (run.current < 1) run.current = n;
}

}  // namespace

void prompt_run(const PromptVariant& variant, const char* switch_argument) {
    // Every run opens with character 0, which the host sees first; it draws
    // nothing and no later step relies on an effect of it.
    host_put_char(0);
    PromptRun run{};
    run.variant = &variant;
    run.ended = false;
    run.current = variant.default_option;

    prompt_buffer = static_cast<char*>(host_alloc(variant.buffer_size));
    // Without a buffer there is no bar: the host's own prompt asks instead.
    if (prompt_buffer == nullptr) return;
    for (uint8_t k = 1; k <= variant.option_count; k++) {
        slot_copy(prompt_selected_slot(k), variant.options[k - 1].selected_form);
        slot_copy(prompt_plain_slot(k), variant.options[k - 1].plain_form);
    }
    prompt_layout(run);
    run.row = static_cast<int16_t>(cursor_row());
    prompt_elite_switch(run, switch_argument);
    prompt_draw(run);

    const uint16_t data_segment = module_data_segment;
    host_install_handler(HANDLER_LOCAL_KEY, local_key_hook, data_segment);
    int16_t key = 0;
    do {
        key = read_key();
        prompt_take_key(run, key);
        prompt_draw(run);
    } while (key != KEY_ENTER && !run.ended);
    host_move_cursor(run.end_column, run.row);
    host_remove_handler(HANDLER_LOCAL_KEY, local_key_hook, data_segment);

    host_release(prompt_buffer);
    prompt_buffer = nullptr;
    push_answer_key(static_cast<uint8_t>(variant.options[run.current - 1].answer));
}
