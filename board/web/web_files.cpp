#include "board/web/web_files.h"

#include <array>

// Each file's bytes between a start and an end label, read in when the
// program is built, so that the page never depends on files found at run time.
#define WEB_EMBED(name, file)                                                                      \
    asm(".section .rodata\n.balign 16\n.global " #name "_start\n" #name "_start:\n.incbin \"" file \
        "\"\n.global " #name "_end\n" #name "_end:\n.byte 0\n.previous\n");                        \
    extern "C" const char name##_start[];                                                          \
    extern "C" const char name##_end[];

WEB_EMBED(web_index_html, WEB_INDEX_HTML)
WEB_EMBED(web_board_terminal_js, WEB_BOARD_TERMINAL_JS)
WEB_EMBED(web_xterm_js, WEB_XTERM_JS)
WEB_EMBED(web_xterm_css, WEB_XTERM_CSS)
WEB_EMBED(web_favicon_svg, WEB_FAVICON_SVG)

namespace {

// The bytes between two labels.
std::string_view web_bytes(const char* start, const char* end) {
    return {start, static_cast<size_t>(end - start)};
}

}  // namespace

const WebFile* web_file_find(std::string_view path) {
    static const std::array<WebFile, 6> files = {{
        {"/", "text/html; charset=utf-8", web_bytes(web_index_html_start, web_index_html_end)},
        {"/index.html", "text/html; charset=utf-8", web_bytes(web_index_html_start, web_index_html_end)},
        {"/board-terminal.js", "text/javascript; charset=utf-8",
         web_bytes(web_board_terminal_js_start, web_board_terminal_js_end)},
        {"/xterm.js", "text/javascript; charset=utf-8", web_bytes(web_xterm_js_start, web_xterm_js_end)},
        {"/xterm.css", "text/css; charset=utf-8", web_bytes(web_xterm_css_start, web_xterm_css_end)},
        {"/favicon.svg", "image/svg+xml", web_bytes(web_favicon_svg_start, web_favicon_svg_end)},
    }};
    for (const WebFile& file : files) {
        if (file.path == path) return &file;
    }
    return nullptr;
}
