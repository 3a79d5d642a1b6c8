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

// The local addresses of `listeners`, joined by ", ".
std::string serve_doors_names(const std::vector<int>& listeners) {
    std::string names;
    for (const int listener : listeners) names += (names.empty() ? "" : ", ") + serve_address_local_name(listener);
    return names;
}

// What the log says when systemd hands a door sockets on other addresses
// than its option asks for; "" when the option asks for none or for those.
std::string serve_doors_other_address(const char* door, const std::vector<int>& handed, const char* option,
                                      const std::vector<std::string>& asked) {
    std::string wanted;
    for (const std::string& address : asked) wanted += (wanted.empty() ? "" : ", ") + address;
    const std::string names = serve_doors_names(handed);
    if (handed.empty() || wanted.empty() || wanted == names) return "";
    return std::string("systemd hands the ") + door + " door " + names + "; " + option + " " + wanted + " is not used";
}

// Takes the first of the sockets systemd handed a door of one listener;
// the rest are closed, which the log says. -1 when none was handed.
int serve_doors_first(const char* door, const std::vector<int>& handed, std::vector<std::string>& notes) {
    if (handed.empty()) return -1;
    const std::vector<int> rest(handed.begin() + 1, handed.end());
    if (!rest.empty()) {
        notes.push_back(std::string("systemd hands the ") + door + " door more than one socket; " +
                        serve_doors_names(rest) + " not used");
        for (const int listener : rest) close(listener);
    }
    return handed.front();
}

}  // namespace

bool serve_doors_open(ServeDoors& doors, const ServeOptions& options, const ServeHanded& handed,
                      std::vector<std::string>& lines, std::string& error) {
    std::vector<std::string> notes;  // said after every door
    for (const std::string& note : {serve_doors_other_address("telnet", handed.telnet, "--listen",
                                                              options.listen_given ? options.listen
                                                                                   : std::vector<std::string>{}),
                                    serve_doors_other_address("ssh", handed.ssh, "--ssh", {options.ssh}),
                                    serve_doors_other_address("web", handed.web, "--web", {options.web})})
        if (!note.empty()) notes.push_back(note);
    for (const int listener : handed.telnet)
        serve_door_note(doors, std::make_unique<TelnetDoor>(listener, options.proxy_protocol, options.limits), lines);
    // Under socket activation telnet's default address is systemd's to open, or not.
    const bool activated = !handed.telnet.empty() || !handed.ssh.empty() || !handed.web.empty();
    if (handed.telnet.empty() && (!activated || options.listen_given)) {
        for (const std::string& address : options.listen) {
            const int listener = serve_address_listen(address, SERVE_TELNET_ADDRESS, SERVE_DOOR_BACKLOG, error);
            if (listener < 0) return false;
            serve_door_note(doors, std::make_unique<TelnetDoor>(listener, options.proxy_protocol, options.limits),
                            lines);
        }
    }
    // The web page's front starts before the SSH key's file is opened, so that it never holds it.
    std::unique_ptr<ServeDoor> web;
    std::string web_line;
    std::string web_notice;
    int web_listener = serve_doors_first("web", handed.web, notes);
    if (web_listener < 0 && !options.web.empty()) {
        web_listener = serve_address_listen(options.web, SERVE_WEB_ADDRESS, SERVE_DOOR_BACKLOG, error);
        if (web_listener < 0) return false;
    }
    if (web_listener >= 0) {
        web_line = "listening on " + serve_address_local_name(web_listener) + " (web)";
        WebFrontProcess front;
        if (!web_front_start(web_listener, options.limits, options.web_origins, web_font_file(), front, error))
            return false;
        web_notice = front.notice;
        web = std::make_unique<WebDoor>(front.socket, front.pid, options.limits, options.web_origins);
    }
    std::string key_line;  // said after every door, as the last line about them
    int ssh_listener = serve_doors_first("ssh", handed.ssh, notes);
    if (ssh_listener >= 0 || !options.ssh.empty()) {
        SshdHostKey key;
        if (!sshd_host_key_open(options.ssh_host_key, key, error)) return false;
        if (ssh_listener < 0) ssh_listener = serve_address_listen(options.ssh, SERVE_SSH_ADDRESS, SERVE_DOOR_BACKLOG, error);
        if (ssh_listener < 0) {
            sshd_host_key_close(key);
            return false;
        }
        // The SSH front reads the key; the door keeps the listener and the key's descriptor for a front to come.
        SshdFrontProcess front;
        if (!sshd_front_start(ssh_listener, key.descriptor, options.limits, front, error)) {
            close(ssh_listener);
            sshd_host_key_close(key);
            return false;
        }
        lines.push_back("listening on " + serve_address_local_name(ssh_listener) + " (ssh)");
        doors.doors.push_back(std::make_unique<SshDoor>(front, ssh_listener, key.descriptor, sshd_front_start, options.limits));
        key_line = "ssh host key " + key.fingerprint + " in " + options.ssh_host_key + (key.made ? " (made now)" : "");
    }
    if (web) {
        lines.push_back(web_line);
        if (!web_notice.empty()) lines.push_back(web_notice);
        doors.doors.push_back(std::move(web));
    }
    if (!key_line.empty()) lines.push_back(key_line);
    lines.insert(lines.end(), notes.begin(), notes.end());
    return true;
}
