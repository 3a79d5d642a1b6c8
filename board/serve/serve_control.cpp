#include "board/serve/serve_control.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "board/frontend/frontend_io.h"
#include "board/port/control_message.h"
#include "board/serve/serve_door_kinds.h"
#include "board/serve/serve_loop.h"

namespace {

// The address of the Unix socket `path`; false when the path is too long for one.
bool serve_control_address(const std::string& path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// True when a server answers on the socket at `address` now.
bool serve_control_answered(const sockaddr_un& address) {
    const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    const bool answered = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return answered;
}

// The epoll tag of the connection on `socket`; the listener's is id 0.
uint64_t serve_control_tag(int socket) {
    return serve_event_tag(ServeEventKind::control, static_cast<uint64_t>(socket) + 1);
}

// The link on `socket`; null when there is none.
ServeControlLink* serve_control_link(ServeServer& server, int socket) {
    for (ServeControlLink& link : server.control.links)
        if (link.socket == socket) return &link;
    return nullptr;
}

// Writes the log line of a sysop's deed about the call of `record`.
void serve_control_log(const ServeServer& server, const ServeNodeRecord& record, const char* event) {
    ServeLogSysop line;
    line.node = record.number;
    line.peer = record.peer;
    const ServeDoor& door = *server.doors.doors[record.door];
    const ServeDoorKind* kind = serve_door_kind(door.door_name());
    if (kind != nullptr && kind->via_logged) line.via = door.door_name();
    line.event = event;
    frontend_write_all(STDOUT_FILENO, serve_log_sysop_line(server.options->log_format, ServeLogClock::now(), line));
}

// Watches the link's socket for what its state waits for: a request, room
// for its answers, or the client's hang-up once the last is sent (or while
// it watches), so that a client that sends more than it should is never read again.
void serve_control_rewatch(ServeServer& server, ServeControlLink& link) {
    uint32_t events = EPOLLRDHUP;
    if (!link.closing && link.watched == 0) events |= EPOLLIN;
    if (!link.answers.empty()) events |= EPOLLOUT;
    if (events == link.watched_for) return;
    serve_watch(server, link.socket, events, serve_control_tag(link.socket));
    link.watched_for = events;
}

// Sends what waits for the link as far as its socket has room. Once the
// last answer is sent, the link's writing side is shut rather than the
// socket closed, so that the client reads every answer before its end
// (a SEQPACKET socket whose peer has closed reads nothing more); the
// client's hang-up, or the control limit, closes it.
void serve_control_flush(ServeServer& server, ServeControlLink& link) {
    while (!link.answers.empty()) {
        if (!port_message_send(link.socket, link.answers.front(), MSG_DONTWAIT)) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) link.gone = true;
            break;
        }
        link.answers.pop_front();
    }
    if (link.closing && link.answers.empty() && !link.shut) {
        shutdown(link.socket, SHUT_WR);
        link.shut = true;
    }
    if (!link.gone) serve_control_rewatch(server, link);
}

// Queues the last answer of a request, `type` with `text`.
void serve_control_last_word(ServeControlLink& link, ControlType type, const std::string& text) {
    link.answers.push_back(control_text_message(type, text));
    link.closing = true;
}

// What the list calls the state of `record`'s call.
const char* serve_control_state(const ServeNodeRecord& record) {
    if (record.state == ServeNodeState::ending)
        return record.ended && record.ended->end == NodeCallEnd::answered && record.ended->answer_count > 0
                   ? "answered"
                   : "ending";
    return record.started_logged ? "waiting" : "opening";
}

// The row of the call of `record`.
ControlRow serve_control_row(const ServeServer& server, const ServeNodeRecord& record) {
    ControlRow row;
    row.node = static_cast<uint32_t>(record.number);
    row.door = server.doors.doors[record.door]->door_name();
    row.peer = record.peer;
    if (record.caller) {
        row.user = record.caller->user;
        row.agent = record.caller->agent;
        row.terminal = record.caller->terminal_type;
        row.columns = record.caller->columns;
        row.rows = record.caller->rows;
    }
    const auto ago = ServeClock::now() - record.started;
    row.since = serve_log_time(ServeLogClock::now() - std::chrono::duration_cast<ServeLogClock::duration>(ago));
    row.seconds = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(ago).count());
    row.state = serve_control_state(record);
    return row;
}

// Answers `nodes`: a row for each call, by node number, then how many there are.
void serve_control_list(ServeServer& server, ServeControlLink& link) {
    std::vector<const ServeNodeRecord*> calls;
    for (const auto& [key, record] : server.nodes.records)
        if (record.state == ServeNodeState::running || record.state == ServeNodeState::ending) calls.push_back(&record);
    std::sort(calls.begin(), calls.end(),
              [](const ServeNodeRecord* a, const ServeNodeRecord* b) { return a->number < b->number; });
    for (const ServeNodeRecord* record : calls) link.answers.push_back(control_row_message(serve_control_row(server, *record)));
    serve_control_last_word(link, ControlType::done, std::to_string(calls.size()) + " of " +
                                                         std::to_string(server.options->nodes) + " nodes in use");
}

// The running call of node `number` that the sysop may hang up on or
// watch; null, with `why` saying so, when there is none.
ServeNodeRecord* serve_control_call(ServeServer& server, uint32_t number, std::string& why) {
    for (auto& [key, record] : server.nodes.records) {
        if (record.number != static_cast<int>(number) || !record.number_held) continue;
        if (record.state != ServeNodeState::running || record.channel < 0) break;
        if (!record.started_logged) {
            why = "node " + std::to_string(number) + "'s call is only beginning; try again in a moment";
            return nullptr;
        }
        return &record;
    }
    why = "node " + std::to_string(number) + " has no call now (board nodes lists the calls)";
    return nullptr;
}

// Answers `hangup N`: the node is told to end its call with the sysop's farewell.
void serve_control_hang_up(ServeServer& server, ServeControlLink& link, uint32_t number) {
    std::string why;
    ServeNodeRecord* record = serve_control_call(server, number, why);
    if (record == nullptr) return serve_control_last_word(link, ControlType::refused, why);
    if (!node_order_send(record->channel, NodeOrder::hang_up, -1))
        return serve_control_last_word(link, ControlType::refused,
                                       "node " + std::to_string(number) + " cannot be told now: " + std::strerror(errno));
    serve_control_log(server, *record, "hangup");
    serve_control_last_word(link, ControlType::done, "node " + std::to_string(number) + " is hung up on");
}

// Answers `watch N`: the node is handed the connection and sends it its
// frames; the server then only waits for the watcher to leave.
void serve_control_watch(ServeServer& server, ServeControlLink& link, uint32_t number) {
    std::string why;
    ServeNodeRecord* record = serve_control_call(server, number, why);
    if (record == nullptr) return serve_control_last_word(link, ControlType::refused, why);
    for (const ServeControlLink& other : server.control.links)
        if (other.watched == record->key)
            return serve_control_last_word(link, ControlType::refused,
                                           "node " + std::to_string(number) + " is watched already");
    if (!node_order_send(record->channel, NodeOrder::watch, link.socket))
        return serve_control_last_word(link, ControlType::refused,
                                       "node " + std::to_string(number) + " cannot be told now: " + std::strerror(errno));
    link.watched = record->key;
    link.node = record->number;
    link.deadline = {};
    // The watcher says nothing more: only its leaving is waited for.
    serve_control_rewatch(server, link);
    serve_control_log(server, *record, "watch");
}

// Takes the request waiting on the link; one that makes no sense is refused.
void serve_control_request(ServeServer& server, ServeControlLink& link) {
    static const std::vector<PortMessageKind> kinds = control_request_kinds();
    PortMessage request;
    const PortRead read = port_message_read(link.socket, kinds, request, MSG_DONTWAIT);
    if (read == PortRead::none) return;
    if (read == PortRead::refused) return serve_control_last_word(link, ControlType::refused, "not a request of board's");
    if (read != PortRead::taken) {
        link.gone = true;
        return;
    }
    uint32_t number = 0;
    switch (static_cast<ControlType>(request.type)) {
    case ControlType::nodes: serve_control_list(server, link); break;
    case ControlType::hangup:
        port_message_u32(request, 0, number);
        serve_control_hang_up(server, link, number);
        break;
    case ControlType::watch:
        port_message_u32(request, 0, number);
        serve_control_watch(server, link, number);
        break;
    default: link.gone = true; break;
    }
}

// Takes the clients waiting at the listener: one of another user is told
// so, one beyond SERVE_CONTROLS_MAX that the server is busy; past as many
// more being told, a client is hung up on at once.
void serve_control_accept(ServeServer& server) {
    ServeControl& control = server.control;
    for (;;) {
        const int socket = accept4(control.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket < 0) return;
        if (control.links.size() >= 2 * SERVE_CONTROLS_MAX) {
            close(socket);
            continue;
        }
        ServeControlLink link;
        link.socket = socket;
        link.deadline = ServeClock::now() + std::chrono::milliseconds(server.options->limits.control_ms);
        ucred peer{};
        socklen_t size = sizeof peer;
        const uid_t own = geteuid();
        const auto served = std::count_if(control.links.begin(), control.links.end(),
                                          [](const ServeControlLink& other) { return !other.turned_away; });
        if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || (peer.uid != own && peer.uid != 0)) {
            link.turned_away = true;
            serve_control_last_word(link, ControlType::refused,
                                    "the server's control is for its own user (uid " + std::to_string(own) +
                                        ") and root only, not for uid " + std::to_string(peer.uid));
        } else if (static_cast<size_t>(served) >= SERVE_CONTROLS_MAX) {
            link.turned_away = true;
            serve_control_last_word(link, ControlType::refused,
                                    "the server serves " + std::to_string(SERVE_CONTROLS_MAX) +
                                        " control connections at once; try again when one has ended");
        }
        control.links.push_back(std::move(link));
        serve_control_flush(server, control.links.back());
    }
}

// Closes the links that are over.
void serve_control_sweep(ServeServer& server) {
    std::erase_if(server.control.links, [&](ServeControlLink& link) {
        if (!link.gone) return false;
        serve_unwatch(server, link.socket);
        close(link.socket);
        return true;
    });
}

}  // namespace

bool serve_control_open(ServeControl& control, const std::string& path, std::string& line, std::string& error) {
    sockaddr_un address;
    if (!serve_control_address(path, address)) {
        error = "--control " + path + ": not a socket path (at most " + std::to_string(sizeof address.sun_path - 1) +
                " bytes)";
        return false;
    }
    struct stat found{};
    if (lstat(path.c_str(), &found) == 0) {
        if (!S_ISSOCK(found.st_mode)) {
            error = "--control " + path + ": there is a file that is no socket; it is left alone";
            return false;
        }
        if (serve_control_answered(address)) {
            error = "--control " + path + ": another server answers there";
            return false;
        }
        unlink(path.c_str());  // what a server that did not end cleanly left
    }
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Owner and group only, from the moment the file exists.
    const mode_t mask = umask(0117);
    const bool bound = listener >= 0 && bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    umask(mask);
    if (!bound || listen(listener, 16) != 0) {
        error = "--control " + path + ": cannot listen there: " + std::strerror(errno);
        if (listener >= 0) close(listener);
        if (bound) unlink(path.c_str());
        return false;
    }
    control.listener = listener;
    control.path = path;
    line = "control socket at " + path + " (board nodes, hangup, watch)";
    return true;
}

void serve_control_close(ServeControl& control) {
    for (const ServeControlLink& link : control.links) close(link.socket);
    control.links.clear();
    if (control.listener < 0) return;
    close(control.listener);
    control.listener = -1;
    unlink(control.path.c_str());
}

std::chrono::steady_clock::time_point serve_control_soonest(const ServeControl& control) {
    auto soonest = std::chrono::steady_clock::time_point::max();
    for (const ServeControlLink& link : control.links)
        if (link.watched == 0) soonest = std::min(soonest, link.deadline);
    return soonest;
}

void serve_control_event(ServeServer& server, uint64_t id, uint32_t events) {
    if (id == 0) {
        serve_control_accept(server);
        return;
    }
    ServeControlLink* link = serve_control_link(server, static_cast<int>(id - 1));
    if (link == nullptr) return;
    const bool hung_up = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    if (link->watched != 0) {
        // The watcher left: its watch is over (the node finds out at its next frame).
        if (!hung_up) return;
        if (const ServeNodeRecord* record = serve_table_find(server.nodes, link->watched))
            serve_control_log(server, *record, "watch-ended");
        link->gone = true;
    } else {
        if ((events & EPOLLIN) && !link->closing) serve_control_request(server, *link);
        if (hung_up) link->gone = true;
        if (!link->gone) serve_control_flush(server, *link);
    }
    serve_control_sweep(server);
}

void serve_control_deadlines(ServeServer& server) {
    const ServeClock::time_point now = ServeClock::now();
    for (ServeControlLink& link : server.control.links)
        if (link.watched == 0 && now >= link.deadline) link.gone = true;
    serve_control_sweep(server);
}

void serve_control_call_over(ServeServer& server, const ServeNodeRecord& record) {
    bool watched = false;
    for (ServeControlLink& link : server.control.links)
        if (link.watched == record.key) {
            serve_control_log(server, record, "watch-ended");
            link.gone = true;
            watched = true;
        }
    if (watched) serve_control_sweep(server);
}
