// A sysop's command's connection to the server's control socket: connect,
// send one request, read the answers (control_message), with every failure
// said in words a sysop can act on.
#pragma once

#include <cstdint>
#include <string>

#include "board/port/control_message.h"
#include "board/port/port_message.h"

// Exit statuses of the sysop's commands besides 0.
inline constexpr int SYSOP_REFUSED = 1;      // the server said no (no such call, another user, ...)
inline constexpr int SYSOP_UNREACHABLE = 2;  // no server could be asked

struct SysopLink {
    int socket = -1;
    std::string path;

    SysopLink() = default;
    SysopLink(const SysopLink&) = delete;
    SysopLink& operator=(const SysopLink&) = delete;
    ~SysopLink();
};

// Connects to the control socket at `path` and sends the request of `type`
// about node `node`; false, with `error` saying why, when it cannot.
bool sysop_link_ask(SysopLink& link, const std::string& path, ControlType type, uint32_t node, std::string& error);

// Waits for the server's next answer; `read` says what came (closed: the server hung up).
PortRead sysop_link_answer(SysopLink& link, PortMessage& answer);
