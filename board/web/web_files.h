// The files of the web page, built into the program: the page, its icon, xterm.js and
// its style sheet (from the npm package pinned in package-lock.json), and our
// script that joins the terminal to the WebSocket.
#pragma once

#include <string_view>

struct WebFile {
    std::string_view path;          // "/", "/xterm.js", ...
    std::string_view content_type;
    std::string_view body;
};

// The file served at `path`; nullptr when there is none.
const WebFile* web_file_find(std::string_view path);
