// A fourth kind of door, made in the test tree alone: "raw", plain bytes
// on TCP with no negotiation (a 80x24 dumb terminal), always on a free
// loopback port. Its row is added to the kinds when the program starts, in
// the test's server and in its spawner alike; nothing else knows of it.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <cerrno>
#include <memory>
#include <string>

#include "board/port/caller_text.h"
#include "board/port/serve_address.h"
#include "board/serve/serve_door_kinds.h"
#include "board/serve/serve_node_doors.h"

namespace {

// The caller's bytes as they come, and the node's as they go.
struct RawPort final : CallerPort {
    int socket = -1;
    std::string out;
    size_t out_sent = 0;

    explicit RawPort(int caller) : socket(caller) {
        window.columns = 80;
        window.rows = 24;
        window.terminal_type = "dumb";
        window.settled = true;
        window.changes = 1;
    }
    int port_descriptor() const override { return socket; }
    bool port_receive(std::string& data, size_t room) override {
        char bytes[512];
        const ssize_t n = read(socket, bytes, std::min(room, sizeof bytes));
        if (n > 0) data.append(bytes, static_cast<size_t>(n));
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR)) || room == 0;
    }
    bool port_send(std::string_view data) override {
        out.append(data);
        return port_flush();
    }
    bool port_flush() override {
        while (out_sent < out.size()) {
            const ssize_t n = send(socket, out.data() + out_sent, out.size() - out_sent, MSG_NOSIGNAL);
            if (n < 0) return errno == EAGAIN || errno == EINTR;
            out_sent += static_cast<size_t>(n);
        }
        out.clear();
        out_sent = 0;
        return true;
    }
    size_t port_queued() const override { return out.size() - out_sent; }
    bool port_undelivered() const override {
        int unsent = 0;
        return ioctl(socket, SIOCOUTQ, &unsent) == 0 && unsent > 0;
    }
    void port_close(bool) override {
        shutdown(socket, SHUT_WR);
        close(socket);
    }
};

struct RawDoor final : ServeDoor {
    explicit RawDoor(int listening) { listener = listening; }
    const char* door_name() const override { return "raw"; }
    bool door_accept(DoorArrival& arrival) override {
        return serve_address_accept(listener, arrival.socket, arrival.peer);
    }
    DoorOpening door_open(DoorArrival arrival) override {
        fcntl(arrival.socket, F_SETFL, fcntl(arrival.socket, F_GETFL) | O_NONBLOCK);
        DoorOpening opening;
        opening.port = std::make_unique<RawPort>(arrival.socket);
        return opening;
    }
    bool door_turns_away_at_once() const override { return true; }
    void door_turn_away(DoorArrival& arrival, std::string_view busy) override {
        const std::string text = caller_text_busy(busy, arrival.peer);
        const ssize_t ignored = send(arrival.socket, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)ignored;
        close(arrival.socket);
    }
    void door_close() override {
        if (listener >= 0) close(listener);
        listener = -1;
    }
};

// The server's side: one door on a free loopback port.
bool raw_doors_open(ServeDoorsOpening& opening, std::string& error) {
    const int listener = serve_address_listen("127.0.0.1:0", {"--raw", "127.0.0.1:2424"}, 16, error);
    if (listener < 0) return false;
    opening.lines->push_back("listening on " + serve_address_local_name(listener) + " (raw)");
    opening.doors->doors.push_back(std::make_unique<RawDoor>(listener));
    return true;
}

// A node's side.
std::unique_ptr<ServeDoor> raw_door_for_node(const SpawnSetup&) {
    return std::make_unique<RawDoor>(-1);
}

// The row, added before main.
const bool raw_door_added = serve_door_kinds_add(
    ServeDoorKind{"raw", "--raw", "raw", "unread, close-drain", true, raw_doors_open, raw_door_for_node});

}  // namespace
