/*
 * Turns the structures the server, its spawners and their nodes exchange into port messages and
 * back. Configuration and callers go down a channel, notes about nodes come back up it, and claims
 * travel from a waiting node to its spawner on a separate socket. Senders and receivers are pairs
 * that agree on field positions, so both sides of a pair have to change together. The readers that
 * wait are those of the setup and of a caller; notes and claims are polled for and drained until
 * nothing is left.
 */
#include "board/serve/serve_spawn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The message types between the server, its spawners and their nodes.
enum SpawnType : uint16_t {
    // These numbers pass between separately started programs, so both must be built with the same
    // values.
    SPAWN_SETUP = 20,
    SPAWN_OPEN = 21,
    SPAWN_READY = 22,
    SPAWN_OPENED = 23,
    SPAWN_FAILED = 24,
    SPAWN_ENDED = 25,
    SPAWN_WAITING = 26,
    SPAWN_CLAIMED = 27,
    SPAWN_LIST = 28,  // a list of words inside a field
};

// An entry gives the type, its number of fields and whether a descriptor comes along. The readers
// index fields without checking how many there are, so the count must match what the sender puts.
constexpr PortMessageKind SPAWN_SETUP_KINDS[] = {{SPAWN_SETUP, 6, false}};
constexpr PortMessageKind SPAWN_OPEN_KINDS[] = {{SPAWN_OPEN, 5, true}};
constexpr PortMessageKind SPAWN_LIST_KINDS[] = {{SPAWN_LIST, PORT_FIELDS_ANY, false}};
constexpr PortMessageKind SPAWN_CLAIM_KINDS[] = {{SPAWN_CLAIMED, 1, false}};
constexpr PortMessageKind SPAWN_NOTE_KINDS[] = {
    {SPAWN_READY, 0, false},  {SPAWN_OPENED, 2, true}, {SPAWN_FAILED, 2, false},
    {SPAWN_ENDED, 3, false},  {SPAWN_WAITING, 1, true},
};

// A list of words as one field.
std::string spawn_list(const std::vector<std::string>& words) {
    // A list is a whole message encoded into one field, which keeps the outer field count fixed: a
    // setup with three doors and no web origins still has six fields.
    PortMessage list;
    list.type = SPAWN_LIST;
    for (const std::string& word : words) port_message_put(list, word);
    return port_message_encode(list);
}

// Reads a list spawn_list made; false when the bytes are none.
bool spawn_list_read(std::string_view bytes, std::vector<std::string>& words) {
    PortMessage list;
    if (!port_message_decode(bytes, SPAWN_LIST_KINDS, list)) return false;
    words = std::move(list.fields);
    return true;
}

}  // namespace

bool spawn_send_setup(int channel, const SpawnSetup& setup) {
    PortMessage message;
    message.type = SPAWN_SETUP;
    // The order of these puts is the wire format: path 0, doors 1, nodes 2, proxy flag 3, web
    // origins 4, node setup 5.
    port_message_put(message, setup.module_path);
    port_message_put(message, spawn_list(setup.doors));
    port_message_put_i32(message, setup.nodes);
    port_message_put_u32(message, setup.proxy_protocol ? 1 : 0);
    port_message_put(message, spawn_list(setup.web_origins));
    port_message_put(message, node_setup_encode(setup.node));
    return port_message_send(channel, message, 0);
}

bool spawn_receive_setup(int channel, SpawnSetup& setup) {
    PortMessage message;
    if (port_message_read(channel, SPAWN_SETUP_KINDS, message, 0) != PortRead::taken) return false;
    uint32_t proxy = 0;
    setup.module_path = message.fields[0];
    setup.proxy_protocol = port_message_u32(message, 3, proxy) && proxy != 0;
    // Reading stops at the first field that makes no sense, which can leave `setup` partly filled,
    // so a caller must not use it after false.
    return spawn_list_read(message.fields[1], setup.doors) && port_message_i32(message, 2, setup.nodes) &&
           spawn_list_read(message.fields[4], setup.web_origins) && node_setup_decode(message.fields[5], setup.node);
}

bool spawn_send_open(int channel, const SpawnOpen& open) {
    PortMessage message;
    message.type = SPAWN_OPEN;
    message.descriptor = open.arrival.socket;
    port_message_put_u32(message, open.door);
    port_message_put_i32(message, open.number);
    port_message_put(message, open.arrival.peer);
    port_message_put(message, open.arrival.agent);
    port_message_put(message, open.arrival.handed);
    return port_message_send(channel, message, MSG_DONTWAIT);
}

bool spawn_receive_open(int channel, SpawnOpen& open) {
    PortMessage message;
    if (port_message_read(channel, SPAWN_OPEN_KINDS, message, 0) != PortRead::taken) return false;
    uint32_t door = 0;
    // The door is checked before it is narrowed to eight bits: 256 would otherwise become 0 and
    // select the first door. Whether the door exists is for the caller to check against its own
    // list.
    if (!port_message_u32(message, 0, door) || door > UINT8_MAX || !port_message_i32(message, 1, open.number)) {
        // The socket arrived with the message and `open` has not taken it over yet, so it would
        // leak if left open here.
        close(message.descriptor);
        return false;
    }
    open.door = static_cast<uint8_t>(door);
    open.arrival = DoorArrival{};
    open.arrival.socket = message.descriptor;
    open.arrival.peer = std::move(message.fields[2]);
    open.arrival.agent = std::move(message.fields[3]);
    open.arrival.handed = std::move(message.fields[4]);
    return true;
}

bool spawn_send_note(int channel, const SpawnNote& note) {
    PortMessage message;
    // The spawner closes its own copy of the descriptor once this returns, whether or not the note
    // went.
    message.descriptor = note.descriptor;
    switch (note.kind) {
    case SpawnNoteKind::ready: message.type = SPAWN_READY; break;
    case SpawnNoteKind::opened:
        message.type = SPAWN_OPENED;
        port_message_put_i32(message, note.number);
        port_message_put_i32(message, note.pid);
        break;
    case SpawnNoteKind::failed:
        message.type = SPAWN_FAILED;
        port_message_put_i32(message, note.number);
        port_message_put_i32(message, note.status);
        break;
    case SpawnNoteKind::ended:
        message.type = SPAWN_ENDED;
        port_message_put_i32(message, note.pid);
        port_message_put_i32(message, note.status);
        port_message_put_u32(message, static_cast<uint32_t>(note.bound));
        break;
    // A node forked ahead has no caller and so no number yet; the pid alone identifies it.
    case SpawnNoteKind::waiting:
        message.type = SPAWN_WAITING;
        port_message_put_i32(message, note.pid);
        break;
    }
    return port_message_send(channel, message, 0);
}

PortRead spawn_receive_note(int channel, SpawnNote& note) {
    PortMessage message;
    const PortRead read = port_message_read(channel, SPAWN_NOTE_KINDS, message, MSG_DONTWAIT);
    if (read != PortRead::taken) return read;
    // Clears what an earlier note left, so fields this kind does not carry hold their defaults,
    // such as number 0 in an ended note.
    note = SpawnNote{};
    note.descriptor = message.descriptor;
    bool sense = true;
    switch (message.type) {
    case SPAWN_READY: note.kind = SpawnNoteKind::ready; break;
    case SPAWN_OPENED:
        note.kind = SpawnNoteKind::opened;
        sense = port_message_i32(message, 0, note.number) && port_message_i32(message, 1, note.pid);
        break;
    case SPAWN_FAILED:
        note.kind = SpawnNoteKind::failed;
        sense = port_message_i32(message, 0, note.number) && port_message_i32(message, 1, note.status);
        break;
    case SPAWN_ENDED: {
        note.kind = SpawnNoteKind::ended;
        uint32_t bound = 0;
        // The bound is checked before the cast, with `memory` as the highest value let through; an
        // enumerator placed after it would have its notes refused.
        sense = port_message_i32(message, 0, note.pid) && port_message_i32(message, 1, note.status) &&
                port_message_u32(message, 2, bound) && bound <= static_cast<uint32_t>(ConfineBound::memory);
        note.bound = static_cast<ConfineBound>(bound);
        break;
    }
    case SPAWN_WAITING:
        note.kind = SpawnNoteKind::waiting;
        sense = port_message_i32(message, 0, note.pid);
        break;
    default: sense = false;
    }
    if (sense) return PortRead::taken;
    // A refused note hands over nothing: its descriptor is closed here and reset to -1, so the
    // caller cannot use or close a number that may since belong to something else.
    if (note.descriptor >= 0) close(note.descriptor);
    note.descriptor = -1;
    return PortRead::refused;
}

bool spawn_send_claim(int claims, pid_t pid) {
    PortMessage message;
    message.type = SPAWN_CLAIMED;
    // The nodes share one claims socket, so the message itself has to say which of them is
    // speaking.
    port_message_put_i32(message, pid);
    return port_message_send(claims, message, 0);
}

bool spawn_receive_claim(int claims, pid_t& pid) {
    for (;;) {
        PortMessage message;
        const PortRead read = port_message_read(claims, SPAWN_CLAIM_KINDS, message, MSG_DONTWAIT);
        // A malformed message is dropped and the next one tried, so it does not hide claims queued
        // behind it. With two good claims waiting, two calls return true and the third returns
        // false, which ends the spawner's draining loop.
        if (read == PortRead::refused) continue;
        int32_t value = 0;
        if (read != PortRead::taken || !port_message_i32(message, 0, value)) return false;
        pid = value;
        return true;
    }
}
