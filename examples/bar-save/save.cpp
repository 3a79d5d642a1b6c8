// bar-save: Save, Discard, Cancel; chosen with S, D, C; Cancel by default.
// A module of one's own, built with the kit that board installs: this record
// is the whole of it (see CMakeLists.txt beside it).
#include "prompt/prompt_variant.h"

// Each text in the markup of the toolkit: @N@ sets the PC colour N; the label
// between ">" and "<" on blue when selected, on black with blanks when not.
// A plain text after the first starts one column right of its selected form
// and is one cell shorter; the first one fills the ">" column with a blank.
constexpr PromptVariant prompt_variant = {
    .option_count = 3,
    .options = {
        {.selected_form = "@9@>@27@ S@31@ave @9@<", .plain_form = "@11@  S@15@ave @9@ ",
         .hotkeys = {'S', 's'}, .answer = 's'},
        {.selected_form = "@9@>@27@ D@31@iscard @9@<", .plain_form = "@11@ D@15@iscard  ",
         .hotkeys = {'D', 'd'}, .answer = 'd'},
        {.selected_form = "@9@>@27@ C@31@ancel @9@<", .plain_form = "@11@ C@15@ancel  ",
         .hotkeys = {'C', 'c'}, .answer = 'c'},
    },
    .default_option = 3,
    .buffer_size = prompt_buffer_bytes(3),
};
