// What the sysop's commands (`board nodes`, `board hangup`, `board watch`)
// and the server say on the server's control socket: a local SOCK_SEQPACKET
// socket, each request and answer one message of the one codec
// (port_message). A client sends one request; the server answers with rows
// and a last word, or, for a watch, with the node's frames until the watch
// ends. The rows are plain records; both ends read them here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/port/port_message.h"

// The messages of the control socket.
enum class ControlType : uint16_t {
    nodes = 1,     // request: the calls now; answered with a row each, then done
    hangup = 2,    // request: end node N's call with the sysop's farewell; answered with done or refused
    watch = 3,     // request: node N's screen; answered with frames until its call ends or the client leaves
    row = 20,      // answer: one call
    done = 21,     // answer: the last word of a request that was carried out (a text)
    refused = 22,  // answer: why the request is not carried out (a text); the connection closes after it
    frame = 23,    // answer to a watch: the whole screen of the watched node, as terminal bytes (UTF-8)
};

// One call as `board nodes` lists it.
struct ControlRow {
    uint32_t node = 0;
    std::string door;      // telnet, ssh, web
    std::string peer;      // the caller's address as the log shows it
    std::string user;      // the SSH user name; empty when not told
    std::string agent;     // the web page's User-Agent; empty when not told
    std::string terminal;  // the terminal type; empty when not told
    uint32_t columns = 0;  // the caller's window; 0 when not told
    uint32_t rows = 0;
    std::string since;     // when the caller came: RFC 3339, UTC
    uint32_t seconds = 0;  // how long ago that was
    std::string state;     // opening, waiting (the bar waits for the caller), answered, ending
};

// The control socket's path when none is given: $RUNTIME_DIRECTORY/control
// when systemd gave the server a runtime folder (the first of them), else
// /run/board/control, where the packaged unit puts it.
std::string control_default_path();

// A request of `type` about node `node` (0 for `nodes`).
PortMessage control_request(ControlType type, uint32_t node);

// A row as the message that carries it.
PortMessage control_row_message(const ControlRow& row);

// A text answer (done, refused) as its message.
PortMessage control_text_message(ControlType type, const std::string& text);

// Reads the row a row message carries; false when its fields make no sense.
bool control_row_read(const PortMessage& message, ControlRow& row);

// The kinds a server takes from a client, and a client from a server.
std::vector<PortMessageKind> control_request_kinds();
std::vector<PortMessageKind> control_answer_kinds();
