#include "board/serve/serve_doors.h"

#include <unistd.h>

#include "board/port/serve_address.h"
#include "board/ssh/ssh_door.h"
#include "board/ssh/sshd_host_key.h"
#include "board/telnet/telnet_door.h"
#include "board/web/web_door.h"
#include "board/web/web_files.h"
#include "board/web/web_font.h"
#include "board/web/web_front.h"

namespace {

// Callers waiting for accept on each door: room for a burst of thousands of
// calls (the kernel caps it at net.core.somaxconn).
constexpr int SERVE_DOOR_BACKLOG = 4096;

// Takes a telnet listening socket as a door and notes it in the log lines.
void serve_door_note(ServeDoors& doors, std::unique_ptr<ServeDoor> door, std::vector<std::string>& lines) {
    lines.push_back("listening on " + serve_address_local_name(door->listener));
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

bool serve_telnet_doors_open(ServeDoorsOpening& opening, std::string& error) {
    const ServeOptions& options = *opening.options;
    const std::string note = serve_doors_other_address(
        "telnet", opening.handed, "--listen", options.listen_given ? options.listen : std::vector<std::string>{});
    if (!note.empty()) opening.trailing->push_back(note);
    for (const int listener : opening.handed)
        serve_door_note(*opening.doors, std::make_unique<TelnetDoor>(listener, options.proxy_protocol, options.limits),
                        *opening.lines);
    // Under socket activation telnet's default address is systemd's to open, or not.
    if (!opening.handed.empty() || (opening.activated && !options.listen_given)) return true;
    for (const std::string& address : options.listen) {
        const int listener = serve_address_listen(address, SERVE_TELNET_ADDRESS, SERVE_DOOR_BACKLOG, error);
        if (listener < 0) return false;
        serve_door_note(*opening.doors, std::make_unique<TelnetDoor>(listener, options.proxy_protocol, options.limits),
                        *opening.lines);
    }
    return true;
}

bool serve_web_doors_open(ServeDoorsOpening& opening, std::string& error) {
    const ServeOptions& options = *opening.options;
    const std::string note = serve_doors_other_address("web", opening.handed, "--web", {options.web});
    if (!note.empty()) opening.trailing->push_back(note);
    int listener = serve_doors_first("web", opening.handed, *opening.trailing);
    if (listener < 0 && options.web.empty()) return true;
    if (!web_page_built()) {
        if (listener >= 0) close(listener);
        error = "this board was built without its web page (npm was not found when it was built): install npm "
                "(apt-get install npm, or ./dev setup) and build it again";
        return false;
    }
    if (listener < 0) listener = serve_address_listen(options.web, SERVE_WEB_ADDRESS, SERVE_DOOR_BACKLOG, error);
    if (listener < 0) return false;
    opening.lines->push_back("listening on " + serve_address_local_name(listener) + " (web)");
    WebFrontProcess front;
    if (!web_front_start(listener, options.limits, options.web_origins, options.proxy_protocol, web_font_file(), front,
                         error)) return false;
    if (!front.notice.empty()) opening.lines->push_back(front.notice);
    opening.doors->doors.push_back(std::make_unique<WebDoor>(front.socket, front.pid, options.limits, options.web_origins));
    return true;
}

bool serve_ssh_doors_open(ServeDoorsOpening& opening, std::string& error) {
    const ServeOptions& options = *opening.options;
    const std::string note = serve_doors_other_address("ssh", opening.handed, "--ssh", {options.ssh});
    if (!note.empty()) opening.trailing->push_back(note);
    int listener = serve_doors_first("ssh", opening.handed, *opening.trailing);
    if (listener < 0 && options.ssh.empty()) return true;
    SshdHostKey key;
    if (!sshd_host_key_open(options.ssh_host_key, key, error)) return false;
    if (listener < 0) listener = serve_address_listen(options.ssh, SERVE_SSH_ADDRESS, SERVE_DOOR_BACKLOG, error);
    if (listener < 0) {
        sshd_host_key_close(key);
        return false;
    }
    // The SSH front reads the key; the door keeps the listener and the key's descriptor for a front to come.
    SshdFrontProcess front;
    const SshdFrontOptions taking{.proxy_protocol = options.proxy_protocol, .address_share = options.per_peer > 0};
    if (!sshd_front_start(listener, key.descriptor, options.limits, taking, front, error)) {
        close(listener);
        sshd_host_key_close(key);
        return false;
    }
    opening.lines->push_back("listening on " + serve_address_local_name(listener) + " (ssh)");
    opening.doors->doors.push_back(
        std::make_unique<SshDoor>(front, listener, key.descriptor, sshd_front_start, taking, options.limits));
    // The key's fingerprint is said after every door, as the last line about them.
    opening.trailing->insert(opening.trailing->begin(), "ssh host key " + key.fingerprint + " in " +
                                                            options.ssh_host_key + (key.made ? " (made now)" : ""));
    return true;
}

bool serve_doors_open(ServeDoors& doors, const ServeOptions& options, const ServeHanded& handed,
                      std::vector<std::string>& lines, std::string& error) {
    std::vector<std::string> trailing;
    for (const ServeDoorKind& kind : serve_door_kinds()) {
        ServeDoorsOpening opening;
        opening.options = &options;
        const auto given = handed.by_kind.find(kind.name);
        if (given != handed.by_kind.end()) opening.handed = given->second;
        opening.activated = !handed.by_kind.empty() || !handed.metrics.empty();
        opening.doors = &doors;
        opening.lines = &lines;
        opening.trailing = &trailing;
        if (kind.open != nullptr && !kind.open(opening, error)) return false;
    }
    lines.insert(lines.end(), trailing.begin(), trailing.end());
    return true;
}
