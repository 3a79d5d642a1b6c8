#include "board/serve/serve_doors.h"

#include <unistd.h>

#include "board/port/serve_address.h"
#include "board/ssh/ssh_door.h"
#include "board/ssh/sshd_host_key.h"
#include "board/telnet/telnet_door.h"
#include "board/web/web_door.h"
#include "board/web/web_font.h"
#include "board/web/web_front.h"

namespace {

// Callers waiting for accept on each door: room for a burst of thousands of
// calls (the kernel caps it at net.core.somaxconn).
constexpr int SERVE_DOOR_BACKLOG = 4096;

// Takes a listening socket as a door and notes it in the log lines.
void serve_door_note(ServeDoors& doors, std::unique_ptr<ServeDoor> door, std::vector<std::string>& lines) {
    std::string line = "listening on " + serve_address_local_name(door->listener);
    if (std::string_view(door->door_name()) != "telnet") line += std::string(" (") + door->door_name() + ")";
    lines.push_back(line);
    doors.doors.push_back(std::move(door));
}

}  // namespace

bool serve_doors_open(ServeDoors& doors, const ServeOptions& options, const std::vector<int>& handed_telnet,
                      std::vector<std::string>& lines, std::string& error) {
    for (const int listener : handed_telnet)
        serve_door_note(doors, std::make_unique<TelnetDoor>(listener, options.proxy_protocol, options.limits), lines);
    if (handed_telnet.empty()) {
        for (const std::string& address : options.listen) {
            const int listener = serve_address_listen(address, SERVE_DOOR_BACKLOG, error);
            if (listener < 0) return false;
            serve_door_note(doors, std::make_unique<TelnetDoor>(listener, options.proxy_protocol, options.limits),
                            lines);
        }
    }
    // The web page's front starts before the SSH key's file is opened, so that it never holds it.
    std::unique_ptr<ServeDoor> web;
    std::string web_line;
    std::string web_notice;
    if (!options.web.empty()) {
        const int listener = serve_address_listen(options.web, SERVE_DOOR_BACKLOG, error);
        if (listener < 0) return false;
        web_line = "listening on " + serve_address_local_name(listener) + " (web)";
        WebFrontProcess front;
        if (!web_front_start(listener, options.limits, options.web_origins, web_font_file(), front, error))
            return false;
        web_notice = front.notice;
        web = std::make_unique<WebDoor>(front.socket, front.pid, options.limits, options.web_origins);
    }
    std::string key_line;  // said after every door, as the last line about them
    if (!options.ssh.empty()) {
        SshdHostKey key;
        if (!sshd_host_key_open(options.ssh_host_key, key, error)) return false;
        const int listener = serve_address_listen(options.ssh, SERVE_DOOR_BACKLOG, error);
        if (listener < 0) {
            sshd_host_key_close(key);
            return false;
        }
        serve_door_note(doors, std::make_unique<SshDoor>(listener, key.descriptor, options.limits), lines);
        key_line = "ssh host key " + key.fingerprint + " in " + options.ssh_host_key + (key.made ? " (made now)" : "");
    }
    if (web) {
        lines.push_back(web_line);
        if (!web_notice.empty()) lines.push_back(web_notice);
        doors.doors.push_back(std::move(web));
    }
    if (!key_line.empty()) lines.push_back(key_line);
    return true;
}

void serve_doors_close(ServeDoors& doors) {
    for (auto& door : doors.doors) door->door_close();
    doors.doors.clear();
}
