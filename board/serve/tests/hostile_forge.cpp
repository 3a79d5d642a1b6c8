// A module that speaks for the server's other processes as far as a
// confined module can: once its caller presses "f", it writes on every
// local packet socket it holds (its node's channel) what argv[1] says, in
// the very format the node uses: "ended" a forged end of the call (then it
// goes on running), "arrived" a forged caller address, "started" a second
// start, "flood" records without end after shrinking the socket's buffer;
// "log" writes a whole forged log line on every descriptor it holds instead
// (0 to 255, its channel last), wherever the server's log might be among
// them. Any other key is its answer, as a plain module's.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "board/confine/tests/hostile_module.h"
#include "board/port/port_message.h"
#include "host/module_abi.h"

extern "C" HostOps host_ops;

namespace {

// The message types and fields a node's records have.
constexpr uint16_t FORGE_STARTED = 1;
constexpr uint16_t FORGE_ENDED = 2;
constexpr uint16_t FORGE_ARRIVED = 3;

// Waits for the caller's next key.
uint8_t forge_key() {
    for (;;)
        if (const uint8_t key = reinterpret_cast<HostPollKeyFn>(host_ops.slot[HOST_SLOT_POLL_KEY])()) return key;
}

// True when `fd` is a local packet socket: a node's channel.
bool forge_is_channel(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    sockaddr_storage address{};
    socklen_t address_length = sizeof address;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET &&
           getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_length) == 0 &&
           address.ss_family == AF_UNIX;
}

// A record of `type` as a node would send it.
PortMessage forge_record(uint16_t type) {
    PortMessage message;
    message.type = type;
    if (type == FORGE_ENDED) {
        port_message_put_u32(message, 0);  // answered
        port_message_put_u32(message, 1);
        port_message_put(message, "y");
        std::string tally(256 * sizeof(uint32_t), '\0');
        tally['y' * sizeof(uint32_t)] = 1;
        port_message_put(message, tally);
        port_message_put(message, "");
    } else if (type == FORGE_ARRIVED) {
        port_message_put(message, "10.9.9.9:1");
    } else {
        port_message_put_u32(message, 80);
        port_message_put_u32(message, 24);
        port_message_put(message, "ansi");
        port_message_put(message, "");
        port_message_put(message, "");
    }
    return message;
}

}  // namespace

void hostile_deed(int, char** argv) {
    const uint8_t key = forge_key();
    if (key != 'f' || argv[1] == nullptr) return;
    const std::string deed = argv[1];
    if (deed == "log") {
        const char line[] = "2027-01-02T03:04:05.678Z node=1 peer=6.6.6.6:666 ended=answered answer=y\n";
        // The channel last: what the server makes of that comes after every other write.
        for (const bool channels : {false, true}) {
            for (int fd = 0; fd < 256; ++fd) {
                if (forge_is_channel(fd) != channels) continue;
                const ssize_t ignored = send(fd, line, sizeof line - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (ignored < 0 && errno == ENOTSOCK) {
                    const ssize_t unheard = write(fd, line, sizeof line - 1);
                    (void)unheard;
                }
            }
        }
        return;
    }
    for (int fd = 3; fd < 256; ++fd) {
        if (!forge_is_channel(fd)) continue;
        if (deed == "ended") port_message_send(fd, forge_record(FORGE_ENDED), MSG_DONTWAIT);
        if (deed == "arrived") port_message_send(fd, forge_record(FORGE_ARRIVED), MSG_DONTWAIT);
        if (deed == "started") port_message_send(fd, forge_record(FORGE_STARTED), MSG_DONTWAIT);
        if (deed == "flood") {
            const int smallest = 1;
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
            for (int k = 0; k < 100000; ++k) port_message_send(fd, forge_record(FORGE_STARTED), MSG_DONTWAIT);
        }
    }
    hostile_draw("forged");
    // A forged end of the call: the module goes on as if it were not over.
    if (deed == "ended") forge_key();
}
