// The spawners: started with the module of now and their configuration as
// a message, handed callers (or, when a channel is full, keeping them until
// it has room, which is an event of the loop), their notes taken, retired
// after their share of nodes or at a reload, and ended with the server.
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "board/serve/serve_spawner.h"
#include "board/serve/serve_state.h"

namespace {

// The spawner of `pid`; null when there is none.
ServeSpawnerHandle* serve_spawner_find(ServeServer& server, pid_t pid) {
    for (ServeSpawnerHandle& spawner : server.spawners)
        if (spawner.pid == pid) return &spawner;
    return nullptr;
}

// Watches a spawner's channel for notes, and for room while callers wait for it.
void serve_spawner_watch(ServeServer& server, ServeSpawnerHandle& spawner) {
    if (spawner.channel < 0) return;
    const uint32_t events = EPOLLIN | (spawner.unsent.empty() ? 0U : static_cast<uint32_t>(EPOLLOUT));
    serve_watch(server, spawner.channel, events,
                serve_event_tag(ServeEventKind::spawner, static_cast<uint64_t>(spawner.pid)));
}

// Tells a spawner that it gets no more callers: it ends once its last node has.
void serve_spawner_retire(ServeSpawnerHandle& spawner) {
    if (spawner.retired) return;
    spawner.retired = true;
    if (spawner.channel >= 0) shutdown(spawner.channel, SHUT_WR);
}

// Forgets a spawner whose process is gone or killed: the nodes it had not
// told of died with it, and are logged so, with the callers it had not
// answered for or not been sent.
void serve_spawner_gone(ServeServer& server, ServeSpawnerHandle& spawner) {
    if (spawner.channel < 0) return;
    serve_unwatch(server, spawner.channel);
    close(spawner.channel);
    spawner.channel = -1;
    spawner.retired = true;
    for (ServeSpawnWaiting& waiting : spawner.unsent) close(waiting.open.arrival.socket);
    spawner.unsent.clear();
    spawner.opening.clear();
    serve_calls_spawner_gone(server, spawner.pid);
    server.fill_spawners = true;
}

// Takes one note of a spawner; false when none waits, and once the spawner
// has closed its end, which serve_spawner_gone takes.
bool serve_spawner_note(ServeServer& server, ServeSpawnerHandle& spawner) {
    SpawnNote note;
    const PortRead read = spawner.channel < 0 ? PortRead::closed : spawn_receive_note(spawner.channel, note);
    if (read == PortRead::refused) return true;  // a note that makes no sense is skipped
    if (read == PortRead::closed || read == PortRead::failed) serve_spawner_gone(server, spawner);
    if (read != PortRead::taken) return false;
    switch (note.kind) {
    case SpawnNoteKind::ready: spawner.ready = true; break;
    case SpawnNoteKind::waiting:
        if (note.pid > 0 && !spawner.stale && server.stop == ServeStop::serving) {
            serve_calls_waiting(server, spawner.pid, note.pid, note.descriptor);
            ++spawner.started;
            note.descriptor = -1;
        }
        break;
    case SpawnNoteKind::opened:
    case SpawnNoteKind::failed: {
        // The spawner answers in the order the callers came; any other answer is of no caller.
        if (spawner.opening.empty()) break;
        const int64_t key = spawner.opening.front();
        spawner.opening.pop_front();
        if (note.kind == SpawnNoteKind::failed) {
            serve_calls_failed(server, key, note.status);
        } else if (note.pid > 0) {
            serve_calls_opened(server, key, note.pid, note.descriptor);
            note.descriptor = -1;
        }
        break;
    }
    case SpawnNoteKind::ended: serve_calls_exited(server, note.pid, note.status, note.bound); break;
    }
    if (note.descriptor >= 0) close(note.descriptor);
    return true;
}

// Sends the callers waiting for room on a spawner's channel while it has room.
void serve_spawner_send_waiting(ServeServer& server, ServeSpawnerHandle& spawner) {
    while (!spawner.unsent.empty() && spawner.channel >= 0) {
        ServeSpawnWaiting& waiting = spawner.unsent.front();
        if (serve_table_find(server.nodes, waiting.key) == nullptr) {
            // Its caller was given up meanwhile.
            close(waiting.open.arrival.socket);
            spawner.unsent.pop_front();
            continue;
        }
        if (!spawn_send_open(spawner.channel, waiting.open)) {
            if (errno == EAGAIN) break;
            serve_spawners_kill(server, spawner.pid,
                                "the spawner " + std::to_string(spawner.pid) + " takes no caller: " +
                                    std::strerror(errno) + "; a fresh one is started");
            return;
        }
        close(waiting.open.arrival.socket);
        spawner.opening.push_back(waiting.key);
        spawner.unsent.pop_front();
    }
    serve_spawner_watch(server, spawner);
}

// Starts a spawner (board-spawner) with the module of now and sends it its
// configuration; false, with errno set, when it cannot be started.
bool serve_spawner_start(ServeServer& server) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    const std::vector<int> kept{pair[1], server.image.fd};  // at SPAWNER_FD_CHANNEL onwards in the spawner
    std::vector<std::string> words = serve_spawner_command(getpid());
    words.insert(words.begin(), "board-spawner");
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = serve_spawner_environment(environ);
    std::vector<char*> envp;
    for (std::string& word : environment) envp.push_back(word.data());
    envp.push_back(nullptr);
    // Started without a copy of the server's memory (posix_spawn shares it
    // until the exec), so that the server neither copies its page tables
    // nor faults its pages back in after each start. Each kept descriptor
    // goes above all of them first, then to its place; every other one is
    // closed.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int top = *std::max_element(kept.begin(), kept.end()) + 1;
    for (size_t i = 0; i < kept.size(); ++i)
        posix_spawn_file_actions_adddup2(&actions, kept[i], top + static_cast<int>(i));
    for (size_t i = 0; i < kept.size(); ++i)
        posix_spawn_file_actions_adddup2(&actions, top + static_cast<int>(i), SPAWNER_FD_CHANNEL + static_cast<int>(i));
    posix_spawn_file_actions_addclosefrom_np(&actions, SPAWNER_FD_CHANNEL + static_cast<int>(kept.size()));
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, server.spawner_program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pair[1]);
    if (failed != 0) {
        close(pair[0]);
        errno = failed;
        return false;
    }
    ServeSpawnerHandle spawner;
    spawner.pid = pid;
    spawner.channel = pair[0];
    // The configuration fits the channel's buffer: the spawner reads it first.
    if (!spawn_send_setup(spawner.channel, server.spawn_setup)) {
        const int error = errno;
        kill(pid, SIGKILL);
        close(pair[0]);
        spawner.channel = -1;
        spawner.retired = true;
        server.spawners.push_back(spawner);  // reaped as any spawner
        errno = error;
        return false;
    }
    server.spawners.push_back(spawner);
    serve_spawner_watch(server, server.spawners.back());
    return true;
}

// The spawner the next caller goes to, of those taking callers: one that
// said it is ready before one still starting, then the one with the fewest
// callers it has not answered for. Null, with errno set, when none can be
// had. The spawners are topped up at the end of each turn; only a caller
// who finds none taking callers (all retired in this very turn) has one started now.
ServeSpawnerHandle* serve_spawner_pick(ServeServer& server) {
    const bool taking = std::any_of(server.spawners.begin(), server.spawners.end(), [](const ServeSpawnerHandle& spawner) {
        return !spawner.retired && spawner.channel >= 0;
    });
    if (!taking && !serve_spawners_fill(server)) return nullptr;
    ServeSpawnerHandle* best = nullptr;
    const auto load = [](const ServeSpawnerHandle& spawner) { return spawner.opening.size() + spawner.unsent.size(); };
    for (ServeSpawnerHandle& spawner : server.spawners) {
        if (spawner.retired || spawner.channel < 0) continue;
        if (best == nullptr || (spawner.ready && !best->ready) ||
            (spawner.ready == best->ready && load(spawner) < load(*best)))
            best = &spawner;
    }
    if (best == nullptr) errno = EAGAIN;
    return best;
}

}  // namespace

bool serve_spawners_hand(ServeServer& server, int64_t key, SpawnOpen& open) {
    ServeSpawnerHandle* spawner = serve_spawner_pick(server);
    if (spawner == nullptr) return false;
    serve_table_set_spawner(server.nodes, *serve_table_find(server.nodes, key), spawner->pid);
    // The fresh spawner that takes over starts at the end of the turn, while the others take the callers.
    if (++spawner->started >= SERVE_SPAWNER_NODES) server.fill_spawners = true;
    if (spawner->unsent.empty() && spawn_send_open(spawner->channel, open)) {
        close(open.arrival.socket);
        spawner->opening.push_back(key);
        return true;
    }
    if (spawner->unsent.empty() && errno != EAGAIN) {
        const int error = errno;
        serve_spawners_kill(server, spawner->pid,
                            "the spawner " + std::to_string(spawner->pid) + " takes no caller: " +
                                std::strerror(error) + "; a fresh one is started");
        errno = error;
        return false;
    }
    // Its channel is full: the caller goes once it has room, or the spawn limit ends it.
    spawner->unsent.push_back(ServeSpawnWaiting{key, open});
    serve_spawner_watch(server, *spawner);
    return true;
}

void serve_spawners_event(ServeServer& server, pid_t pid, uint32_t events) {
    ServeSpawnerHandle* spawner = serve_spawner_find(server, pid);
    if (spawner == nullptr) return;
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR))
        while (serve_spawner_note(server, *spawner)) {
        }
    if ((events & EPOLLOUT) && spawner->channel >= 0) serve_spawner_send_waiting(server, *spawner);
}

bool serve_spawners_fill(ServeServer& server) {
    int taking = 0;
    for (ServeSpawnerHandle& spawner : server.spawners) {
        if (spawner.started >= SERVE_SPAWNER_NODES) serve_spawner_retire(spawner);
        taking += !spawner.retired && spawner.channel >= 0;
    }
    const int wanted = std::min(SERVE_SPAWNERS, server.options->nodes);
    while (server.stop == ServeStop::serving && taking < wanted && serve_spawner_start(server)) ++taking;
    return taking > 0;
}

bool serve_spawners_ready(ServeServer& server) {
    const ServeClock::time_point deadline = ServeClock::now() + std::chrono::milliseconds(server.options->limits.spawn_ms);
    for (ServeSpawnerHandle& spawner : server.spawners) {
        while (!spawner.ready && spawner.channel >= 0) {
            const int left = serve_ms_until(deadline);
            if (left <= 0) return true;  // a slow one is the spawn limit's to judge
            pollfd note{spawner.channel, POLLIN, 0};
            if (poll(&note, 1, left) > 0)
                while (serve_spawner_note(server, spawner)) {
                }
        }
        if (!spawner.ready) return false;
    }
    return true;
}

bool serve_spawners_reaped(ServeServer& server, pid_t pid) {
    ServeSpawnerHandle* spawner = serve_spawner_find(server, pid);
    if (spawner == nullptr) return false;
    // What it told before it ended is taken first.
    while (serve_spawner_note(server, *spawner)) {
    }
    serve_spawner_gone(server, *spawner);
    std::erase_if(server.spawners, [pid](const ServeSpawnerHandle& handle) { return handle.pid == pid; });
    return true;
}

void serve_spawners_kill(ServeServer& server, pid_t pid, const std::string& why) {
    ServeSpawnerHandle* spawner = serve_spawner_find(server, pid);
    if (spawner == nullptr || spawner->channel < 0) return;
    serve_note(server, why);
    kill(pid, SIGKILL);
    serve_spawner_gone(server, *spawner);
}

void serve_spawners_retire_all(ServeServer& server, bool stale) {
    for (ServeSpawnerHandle& spawner : server.spawners) {
        spawner.stale = spawner.stale || stale;
        serve_spawner_retire(spawner);
    }
}

void serve_spawners_kill_all(ServeServer& server) {
    for (ServeSpawnerHandle& spawner : server.spawners) kill(spawner.pid, SIGKILL);
}
