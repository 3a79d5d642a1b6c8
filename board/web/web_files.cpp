#include "board/web/web_files.h"

#include <array>

#ifdef WEB_PAGE_BUILT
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
WEB_EMBED(web_fit_js, WEB_FIT_JS)
WEB_EMBED(web_favicon_svg, WEB_FAVICON_SVG)

namespace {

// Files of the program are asked again at every load, so that a new board's page is seen at once.
constexpr std::string_view WEB_CACHE_ASK = "no-cache";
// The font changes only with its Debian package: a browser keeps it for a day.
constexpr std::string_view WEB_CACHE_DAY = "max-age=86400";

// The bytes between two labels.
std::string_view web_bytes(const char* start, const char* end) {
    return {start, static_cast<size_t>(end - start)};
}

}  // namespace

bool web_page_built() {
    return true;
}

std::optional<WebFile> web_file_find(std::string_view path, const WebFont& font) {
    static const std::array<WebFile, 7> files = {{
        {"/", "text/html; charset=utf-8", web_bytes(web_index_html_start, web_index_html_end), WEB_CACHE_ASK},
        {"/index.html", "text/html; charset=utf-8", web_bytes(web_index_html_start, web_index_html_end),
         WEB_CACHE_ASK},
        {"/board-terminal.js", "text/javascript; charset=utf-8",
         web_bytes(web_board_terminal_js_start, web_board_terminal_js_end), WEB_CACHE_ASK},
        {"/xterm.js", "text/javascript; charset=utf-8", web_bytes(web_xterm_js_start, web_xterm_js_end),
         WEB_CACHE_ASK},
        {"/xterm.css", "text/css; charset=utf-8", web_bytes(web_xterm_css_start, web_xterm_css_end), WEB_CACHE_ASK},
        {"/addon-fit.js", "text/javascript; charset=utf-8", web_bytes(web_fit_js_start, web_fit_js_end),
         WEB_CACHE_ASK},
        {"/favicon.svg", "image/svg+xml", web_bytes(web_favicon_svg_start, web_favicon_svg_end), WEB_CACHE_ASK},
    }};
    if (path == WEB_FONT_PATH) {
        if (font.bytes.empty()) return std::nullopt;
        return WebFile{WEB_FONT_PATH, "font/otf", font.bytes, WEB_CACHE_DAY};
    }
    for (const WebFile& file : files) {
        if (file.path == path) return file;
    }
    return std::nullopt;
}
#else
// Built without npm: no page to serve, and the web door is never opened.
bool web_page_built() {
    return false;
}

std::optional<WebFile> web_file_find(std::string_view, const WebFont&) {
    return std::nullopt;
}
#endif
