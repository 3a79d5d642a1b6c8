// The server's loop: one epoll set of the doors, the signals, the spawners'
// channels, every node's channel and a reload's trial, and the metrics
// endpoint beside it; each turn takes what is ready, then the deadlines,
// then tops up the spawners. Nothing in it waits but the one poll.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "board/frontend/frontend_io.h"
#include "board/serve/serve_loop.h"
#include "board/serve/serve_systemd.h"

namespace {

// Events taken from the epoll set in one go.
constexpr int SERVE_EVENTS_AT_ONCE = 256;
// Callers taken at one door in one turn: a burst is taken in few turns,
// and what else is ready waits no longer than that.
constexpr int SERVE_ACCEPTS_PER_TURN = 64;

// What a scrape reads of the server now.
ServeMetricsGauges serve_gauges(const ServeServer& server) {
    return ServeMetricsGauges{server.nodes.in_use, server.options->nodes, server.options->per_peer};
}

// The kind of an event's tag, and its id.
ServeEventKind serve_event_kind(uint64_t tag) {
    return static_cast<ServeEventKind>(tag >> 56);
}
uint64_t serve_event_id(uint64_t tag) {
    return tag & ((uint64_t{1} << 56) - 1);
}

// A door's own process (the web page's front, the SSH front) has ended:
// the log says so and whether the door has started another. A stop ends
// them on purpose: nothing is said, nothing started. True when `pid` was one.
bool serve_door_process_ended(ServeServer& server, pid_t pid) {
    for (size_t i = 0; i < server.doors.doors.size(); ++i) {
        ServeDoor& door = *server.doors.doors[i];
        if (!door.door_owns(pid)) continue;
        if (server.stop != ServeStop::serving) return true;
        const std::string ended = std::string("the ") + door.door_name() + " door's process ended; ";
        // The new process comes with a listener of its own, which the loop watches from now on.
        const bool restarted = door.door_restart();
        if (restarted && door.listener >= 0 && server.accepting)
            serve_watch(server, door.listener, EPOLLIN, serve_event_tag(ServeEventKind::door, i));
        serve_note(server, ended + (restarted ? "a new one takes its calls" : "that door takes no calls"));
        return true;
    }
    return false;
}

// Reaps the server's own children that have ended: spawners, greeters, a
// door's own process, a reload's trial (whose end its own reading takes).
void serve_reap(ServeServer& server) {
    for (;;) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
        const pid_t pid = info.si_pid;
        if (server.reload.running && pid == server.reload.trial.pid) {
            serve_reload_event(server);
            // A trial whose file left a process of its own holding the report is given up on.
            if (server.reload.running && pid == server.reload.trial.pid) {
                server.reload.trial.deadline = ServeClock::now();
                serve_reload_deadline(server);
            }
            continue;
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return;
        if (serve_spawners_reaped(server, pid) || serve_door_process_ended(server, pid)) continue;
        std::erase(server.greeters, pid);  // a greeter: it logged its own call
    }
}

// Watches the doors' listeners, or stops watching them while descriptors ran out.
void serve_watch_doors(ServeServer& server, bool watched) {
    for (size_t i = 0; i < server.doors.doors.size(); ++i) {
        const int listener = server.doors.doors[i]->listener;
        if (listener < 0) continue;
        if (watched)
            serve_watch(server, listener, EPOLLIN, serve_event_tag(ServeEventKind::door, i));
        else
            serve_unwatch(server, listener);
    }
}

// Begins the stop: no more callers, the nodes forked ahead let go, every
// node asked to end within the stop's grace.
void serve_begin_stop(ServeServer& server) {
    if (server.stop != ServeStop::serving) return;
    serve_systemd_stopping();
    server.stop = ServeStop::nodes;
    server.stop_deadline = ServeClock::now() + std::chrono::milliseconds(server.options->limits.stop_grace_ms);
    serve_watch_doors(server, false);
    // No more callers are taken; the doors themselves stay until every node is logged.
    for (auto& door : server.doors.doors) {
        close(door->listener);
        door->listener = -1;
    }
    serve_reload_end(server);
    serve_calls_let_waiting_go(server, 0);
    for (auto& [key, record] : server.nodes.records)
        if (record.pid > 0 && record.state != ServeNodeState::waiting) kill(record.pid, SIGTERM);
}

// Takes the signals that wait: a stop, a reload, ended children.
void serve_take_signals(ServeServer& server) {
    signalfd_siginfo info;
    bool reap = false;
    while (read(server.signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const int signal_number = static_cast<int>(info.ssi_signo);
        if (signal_number == SIGTERM || signal_number == SIGINT) serve_begin_stop(server);
        if (signal_number == SIGHUP) server.reload.asked = true;
        if (signal_number == SIGCHLD) reap = true;
    }
    if (reap) serve_reap(server);
}

// Takes callers waiting at door `index`, up to a turn's share.
void serve_take_callers(ServeServer& server, size_t index) {
    for (int taken = 0; taken < SERVE_ACCEPTS_PER_TURN && server.stop == ServeStop::serving && server.accepting;
         ++taken)
        if (!serve_calls_accept(server, index)) return;
}

// Takes one event of the epoll set; the doors' only when `doors`.
void serve_dispatch(ServeServer& server, const epoll_event& event, bool doors) {
    const uint64_t id = serve_event_id(event.data.u64);
    switch (serve_event_kind(event.data.u64)) {
    case ServeEventKind::door:
        if (doors) serve_take_callers(server, id);
        break;
    case ServeEventKind::signals: serve_take_signals(server); break;
    case ServeEventKind::spawner: serve_spawners_event(server, static_cast<pid_t>(id), event.events); break;
    case ServeEventKind::node: serve_calls_read(server, static_cast<int64_t>(id)); break;
    case ServeEventKind::trial: serve_reload_event(server); break;
    case ServeEventKind::control: serve_control_event(server, id, event.events); break;
    }
}

// Moves the stop on: from asking the nodes to killing them at the grace's
// end, to ending the spawners once every node has ended, to the end.
void serve_advance_stop(ServeServer& server) {
    const ServeClock::time_point now = ServeClock::now();
    if (server.stop == ServeStop::nodes && serve_table_calls(server.nodes) > 0 && now >= server.stop_deadline) {
        server.stop = ServeStop::killing;
        for (auto& [key, record] : server.nodes.records)
            if (record.state != ServeNodeState::waiting) serve_calls_cut(server, record, ServeNodeCut::stopped);
    }
    if ((server.stop == ServeStop::nodes || server.stop == ServeStop::killing) && serve_table_calls(server.nodes) == 0) {
        server.stop = ServeStop::spawners;
        server.stop_deadline = now + std::chrono::milliseconds(server.options->limits.stop_grace_ms);
        serve_spawners_retire_all(server, false);
    }
    if (server.stop == ServeStop::spawners && now >= server.stop_deadline) {
        serve_spawners_kill_all(server);
        server.stop_deadline = ServeClock::time_point::max();
    }
    if (server.stop == ServeStop::spawners && server.spawners.empty()) server.stop = ServeStop::done;
}

// The soonest time the loop must wake at without an event.
ServeClock::time_point serve_wake_time(const ServeServer& server) {
    ServeClock::time_point wake = std::min(serve_table_soonest(server.nodes), serve_control_soonest(server.control));
    if (server.reload.running) wake = std::min(wake, server.reload.trial.deadline);
    if (server.stop != ServeStop::serving) wake = std::min(wake, server.stop_deadline);
    if (!server.accepting) wake = std::min(wake, server.accept_again);
    return wake;
}

}  // namespace

void serve_watch(ServeServer& server, int fd, uint32_t events, uint64_t tag) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    // Most descriptors watched are new (a node's channel): added at once, changed when watched already.
    if (epoll_ctl(server.events, EPOLL_CTL_ADD, fd, &event) != 0 && errno == EEXIST)
        epoll_ctl(server.events, EPOLL_CTL_MOD, fd, &event);
}

void serve_unwatch(ServeServer& server, int fd) {
    epoll_ctl(server.events, EPOLL_CTL_DEL, fd, nullptr);
}

void serve_note(const ServeServer& server, const std::string& message) {
    frontend_write_all(STDOUT_FILENO, serve_log_note_line(server.options->log_format, ServeLogClock::now(), message));
}

int serve_ms_until(ServeClock::time_point when) {
    if (when == ServeClock::time_point::max()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - ServeClock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 24LL * 3600 * 1000));
}

void serve_take_pending(ServeServer& server) {
    epoll_event events[SERVE_EVENTS_AT_ONCE];
    const int ready = epoll_wait(server.events, events, SERVE_EVENTS_AT_ONCE, 0);
    for (int i = 0; i < ready; ++i) serve_dispatch(server, events[i], false);
}

bool serve_loop_open(ServeServer& server) {
    server.events = epoll_create1(EPOLL_CLOEXEC);
    if (server.events < 0) return false;
    serve_watch(server, server.signals, EPOLLIN, serve_event_tag(ServeEventKind::signals, 0));
    serve_watch_doors(server, true);
    if (server.control.listener >= 0)
        serve_watch(server, server.control.listener, EPOLLIN, serve_event_tag(ServeEventKind::control, 0));
    return true;
}

void serve_loop(ServeServer& server) {
    bool doors_watched = true;
    std::vector<pollfd> fds;
    while (server.stop != ServeStop::done) {
        fds.assign(1, pollfd{server.events, POLLIN, 0});
        serve_scrapes_poll(server.scrapes, fds);
        const ServeClock::time_point wake = serve_wake_time(server);
        const int scrape_ms = serve_scrapes_timeout(server.scrapes);
        const int wake_ms = serve_ms_until(wake);
        const int timeout = scrape_ms < 0 ? wake_ms : wake_ms < 0 ? scrape_ms : std::min(scrape_ms, wake_ms);
        epoll_event events[SERVE_EVENTS_AT_ONCE];
        int ready = 0;
        if (fds.size() == 1) {
            // No scrape to serve: the epoll set is all there is to wait on.
            ready = epoll_wait(server.events, events, SERVE_EVENTS_AT_ONCE, timeout);
            if (ready < 0 && errno != EINTR) break;
        } else {
            if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
            serve_scrapes_serve(server.scrapes, fds.data() + 1, fds.size() - 1, server.metrics,
                                serve_gauges(server));
            ready = epoll_wait(server.events, events, SERVE_EVENTS_AT_ONCE, 0);
        }
        for (int i = 0; i < ready; ++i) serve_dispatch(server, events[i], true);
        serve_calls_deadlines(server);
        serve_control_deadlines(server);
        serve_reload_deadline(server);
        if (server.stop != ServeStop::serving) serve_advance_stop(server);
        // What a turn leaves for its end: a reload begun, the spawners topped up, the doors watched again.
        if (server.reload.asked && server.stop == ServeStop::serving) {
            server.reload.asked = false;
            serve_reload_start(server);
        }
        if (server.fill_spawners && server.stop == ServeStop::serving) {
            server.fill_spawners = false;
            serve_spawners_fill(server);
        }
        if (!server.accepting && ServeClock::now() >= server.accept_again) server.accepting = true;
        const bool watch = server.accepting && server.stop == ServeStop::serving;
        if (watch != doors_watched) {
            serve_watch_doors(server, watch);
            doors_watched = watch;
        }
    }
}
