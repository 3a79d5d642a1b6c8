// The files of the web page: the page, its icon, xterm.js with its style sheet
// and its fit add-on (from the npm packages pinned in package-lock.json) and
// our script that joins the terminal to the WebSocket, all built into the
// program; and the page's font, from the file the server mapped.
#pragma once

#include <optional>
#include <string_view>

#include "board/web/web_font.h"

struct WebFile {
    std::string_view path;           // "/", "/xterm.js", ...
    std::string_view content_type;
    std::string_view body;
    std::string_view cache_control;  // what a browser may keep of it
};

// The path the page asks for its font at.
inline constexpr std::string_view WEB_FONT_PATH = "/unifont.otf";

// The file served at `path`, the font's bytes taken from `font`; none for a
// path that names no file, and none for the font when `font` is empty.
std::optional<WebFile> web_file_find(std::string_view path, const WebFont& font);

// False when board was built without the page (npm was missing then): the
// web door cannot be opened.
bool web_page_built();
