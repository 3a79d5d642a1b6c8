// `board watch N`: node N's screen in the sysop's terminal, live and
// read-only, until Ctrl-C (or SIGTERM, SIGHUP) or the end of the call; the
// terminal is handed back as it was on every way out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Watches node `node` of the server at the control socket `path`; the exit status.
int sysop_watch_run(const std::string& path, uint32_t node);

// What of a node's frame reaches the sysop's terminal: text (UTF-8 as
// sent), CR, LF and CSI sequences (cursor motion, colours, the cursor
// shown or hidden); any other control byte or escape sequence (a title, a
// clipboard write, a report request) is dropped, so that a node cannot make
// the sysop's terminal do more than draw.
std::string sysop_watch_safe(std::string_view frame);
