// The texts of the sysop's that callers read (the welcome, the busy
// message, ...) with their place-holders filled in, for nodes and doors alike.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// A place-holder of a caller's text: `%letter` stands for `value`.
struct CallerTextValue {
    char letter;
    std::string_view value;
};

// `text` with each place-holder of `values` replaced by its value and %% by
// one %; any other % stays as written. A value is shown in printable ASCII
// only (any other byte as "?"), so that what came from outside, such as the
// address a PROXY header gave, never reaches a terminal as a control.
std::string caller_text_expand(std::string_view text, std::initializer_list<CallerTextValue> values);

// What a caller turned away as busy reads: the busy text with %p the
// address of `peer` ("192.0.2.7" of "192.0.2.7:50008"), then a line break;
// nothing when the text is empty.
std::string caller_text_busy(std::string_view busy, std::string_view peer);
