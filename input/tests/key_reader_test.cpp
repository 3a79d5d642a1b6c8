// Reading keys from the host's poll and the local console hook.
#include <gtest/gtest.h>

#include "testkit/toolkit.h"

namespace {

// Each value has a scan code in the high byte and zero in the low byte. The local key hook looks
// at both halves: it takes 0x4B00 but declines 0x4B01.
constexpr int16_t UP = 0x4800, DOWN = 0x5000, LEFT = 0x4B00, RIGHT = 0x4D00, HOME = 0x4700, END = 0x4F00;

// The toolkit with the module's own hook installed as the local key handler.
struct KeyFixture : ToolkitFixture {
    // Without an installed handler of the local kind, the local steps of a script have no hook to
    // reach. The base fixture is built first, so host and kit already exist here.
    KeyFixture() {
        host.handler_installed = true;
        host.handler_kind = HANDLER_LOCAL_KEY;
        host.handler = kit.local_key_hook;
    }
    // The next `n` keys read_key returns.
    std::vector<int16_t> keys(size_t n) {
        std::vector<int16_t> out;
        // One call may use up several polls, so n counts decoded keys and not script steps. Steps
        // behind the n-th key stay unread.
        for (size_t i = 0; i < n; i++) out.push_back(kit.read_key());
        return out;
    }
};

// One step of a key poll script; `count` is the empty polls or the local key.
struct PollStep {
    enum class Kind : uint8_t { bytes, empty, local } kind;
    std::string bytes;
    unsigned count;
};

// Script steps: remote bytes, `n` empty polls, a key at the local console.
PollStep bytes(std::string b) { return {PollStep::Kind::bytes, std::move(b), 0}; }
PollStep empty(unsigned n) { return {PollStep::Kind::empty, {}, n}; }
// The key travels in count and is narrowed back to 16 bits when the script is queued.
PollStep local(uint16_t key) { return {PollStep::Kind::local, {}, key}; }

struct KeyCase {
    const char* name;
    std::vector<PollStep> script;
    std::vector<int16_t> keys;
    unsigned polls;  // polls the keys take, 0 when not checked
};

void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name;
}

// The wait after an ESC lasts 1000 polls. In char_on_last_wait_poll the x comes on the 1000th of
// them (1 + 999 + 1 = 1001 polls) and the ESC is dropped. In lone_esc all 1000 stay empty, so 27
// is returned and z is poll 1002. A local step costs one poll even when its key is declined.
const KeyCase KEY_CASES[] = {
    {"cursor_up", {bytes("\x1b[A")}, {UP}, 3},
    {"all_six", {bytes("\x1b[B\x1b[C\x1b[D\x1b[H\x1b[K")}, {DOWN, RIGHT, LEFT, HOME, END}, 0},
    {"f_is_no_end_key", {bytes("\x1b[F")}, {'F'}, 3},
    {"plain_letters", {bytes("jN\r")}, {'j', 'N', 13}, 3},
    {"high_byte_negative", {bytes("\xE1")}, {static_cast<int16_t>(0xFFE1)}, 1},
    {"char_on_last_wait_poll", {bytes("\x1b"), empty(999), bytes("x")}, {'x'}, 1001},
    {"lone_esc", {bytes("\x1b"), empty(1000), bytes("z")}, {27, 'z'}, 1002},
    {"esc_esc", {bytes("\x1b\x1b")}, {27}, 2},
    {"application_mode_up", {bytes("\x1bOA")}, {'O', 'A'}, 3},
    {"parameter_digit", {bytes("\x1b[1~")}, {'1', '~'}, 4},
    {"empty_polls_before_key", {empty(5), bytes("q")}, {'q'}, 6},
    {"lower_case_final", {bytes("\x1b[a")}, {'a'}, 3},
    {"local_key_on_empty_poll", {local(0x4B00), bytes("a")}, {LEFT, 'a'}, 2},
    {"local_key_drops_bracket_sequence", {bytes("\x1b["), empty(3), local(0x4D00), bytes("C")}, {RIGHT, 'C'}, 0},
    {"local_key_waits_out_esc_wait", {bytes("\x1b"), local(0x4B00), empty(10), bytes("x"), empty(1)}, {'x', LEFT}, 0},
    {"local_key_after_esc_bracket", {bytes("\x1b"), local(0x4B00), bytes("["), empty(1)}, {LEFT}, 4},
    {"declined_local_key", {local(0x1C0D), local(0x48E0), bytes("q")}, {'q'}, 3},
};

class ReadKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ReadKey, DecodesThePoll) {
    const KeyCase& c = GetParam();
    KeyFixture f;
    // The whole script is queued before the first read, since read_key polls the host by itself.
    for (const PollStep& s : c.script) {
        switch (s.kind) {
        case PollStep::Kind::bytes: f.host.send(s.bytes); break;
        case PollStep::Kind::empty: f.host.send_empty(s.count); break;
        case PollStep::Kind::local: f.host.send_local(static_cast<uint16_t>(s.count)); break;
        }
    }
    EXPECT_EQ(f.keys(c.keys.size()), c.keys);
    // The count covers the reads above, so it has to be compared after them.
    if (c.polls) {
        EXPECT_EQ(f.host.polls, c.polls);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadKey, ::testing::ValuesIn(KEY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The hook answers 1 for a key it takes and 0 for one it declines. 0x48E0 shares its high byte
// with UP and is still declined.
TEST(LocalKeyHook, TakesTheSixCursorKeysOnly) {
    ToolkitFixture f;
    for (int16_t key : {UP, DOWN, LEFT, RIGHT, HOME, END}) EXPECT_EQ(f.kit.local_key_hook(key), 1) << key;
    for (int key : {0x1C0D, 0x48E0, 0x4B01, 0x0041, 0x5300, 0x0000}) {
        EXPECT_EQ(f.kit.local_key_hook(static_cast<int16_t>(key)), 0) << key;
    }
    // A pending key is handed out on an empty poll, so one has to be queued. END is the last key
    // of the first loop.
    f.host.send_empty(1);
    EXPECT_EQ(f.kit.read_key(), END) << "the last key taken is pending; declined keys change nothing";
}

// There is one pending slot: RIGHT overwrites LEFT, and the second read already gets the q.
TEST(LocalKeyHook, NewerKeyReplacesTheOlder) {
    ToolkitFixture f;
    f.kit.local_key_hook(LEFT);
    f.kit.local_key_hook(RIGHT);
    f.host.send_empty(1);
    f.host.send("q");
    EXPECT_EQ(f.kit.read_key(), RIGHT);
    EXPECT_EQ(f.kit.read_key(), 'q') << "the older key is lost";
}

// A character that is already waiting wins over the pending key. The key is not lost but comes
// with the next empty poll.
TEST(LocalKeyHook, PendingKeyYieldsToAWaitingCharacter) {
    ToolkitFixture f;
    f.kit.local_key_hook(LEFT);
    f.host.send("a");
    f.host.send_empty(1);
    EXPECT_EQ(f.kit.read_key(), 'a');
    EXPECT_EQ(f.kit.read_key(), LEFT);
}

}  // namespace
