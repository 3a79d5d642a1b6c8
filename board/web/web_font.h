// The web page's font, GNU Unifont, whose shapes hold every glyph of the PC's
// code page 437: read-only from the file Debian's fonts-unifont installs, at a
// path fixed when the program is built, mapped by the server before the web
// front starts, so no request ever names a file.
#pragma once

#include <string>
#include <string_view>

struct WebFont {
    std::string_view bytes;  // the whole file; empty when none is mapped
};

// The font file named when the program was built.
const char* web_font_file();

// Maps `file` read-only into `font`; false, with `error` naming the file and
// what is wrong with it, when it cannot be read or is empty.
bool web_font_map(const char* file, WebFont& font, std::string& error);

// Unmaps the font, which is empty afterwards; an empty one stays as it is.
void web_font_unmap(WebFont& font);
