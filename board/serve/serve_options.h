// What `board serve` is asked to do: the module every caller gets, where to
// listen, how many callers at once, and how a call goes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "board/encoder/screen_encoder.h"
#include "board/node/node_setup.h"
#include "board/port/serve_limits.h"
#include "board/serve/serve_log.h"
#include "board/session/session.h"

struct ServeOptions {
    std::string module_path;
    std::vector<std::string> arguments;  // the module's argv[1] onwards
    std::vector<std::string> listen{"127.0.0.1:2323"};  // telnet callers, on every address given; empty: none
    bool listen_given = false;              // --listen was on the command line, not the default
    bool proxy_protocol = false;            // telnet callers come with a PROXY header
    std::string ssh;                        // SSH callers on ADDRESS:PORT; empty: none
    std::string ssh_host_key = "board_ssh_host_key";
    std::string web;                        // the web page on ADDRESS:PORT; empty: none
    std::vector<std::string> web_origins;   // page origins allowed besides the server's own
    int nodes = 16;              // callers served at once
    int idle_timeout_s = 300;    // a silent caller is hung up on; 0: never
    int per_peer = 4;            // nodes at once for one caller address; 0: no limit
    NodeTexts texts;            // what callers read
    std::string metrics;         // the Prometheus metrics on ADDRESS:PORT; empty: none
    std::string control;         // the sysop's control socket's path; empty: none
    bool repeat = false;         // ask again after each answer until the caller leaves
    std::optional<EncoderCharset> charset;  // forced; otherwise from the terminal type
    uint16_t esc_wait_ms = SESSION_DEFAULT_ESC_WAIT_MS;  // the module's wait behind a lone ESC
    uint32_t watchdog_s = 10;    // a module running this long without entering the host is ended; 0: never
    uint64_t max_memory = CONFINE_DEFAULT_MEMORY;  // the address space a node's run may add
    ServeLogFormat log_format = ServeLogFormat::text;
    ServeLimits limits;          // every time limit of the server, its nodes and doors
    bool confine = true;         // each node confines itself before its module runs
};
