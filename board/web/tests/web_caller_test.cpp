// The web caller in-process, against a raw socket playing the browser and a
// socket pair playing the node: the size message, the Origin rule, a silent
// socket pinged and dropped, a message over the cap, and the page's files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "board/web/web_caller.h"
#include "board/web/web_files.h"

namespace {

using namespace std::chrono_literals;

// Upper limit in milliseconds for one whole wait, so 10 seconds. The waits end as soon as their
// condition holds or the peer closes, so a passing test does not spend it.
constexpr int WEB_TEST_WAIT_MS = 10000;

// Both keys must be there exactly once, in either order and with any spacing, each an integer from
// 1 to 999. A second "cols" does not stand in for the missing "rows", and an extra key or a stray
// character spoils the whole message.
TEST(WebCaller, ReadsOnlyASizeMessage) {
    struct Case {
        const char* text;
        bool valid;
        uint16_t columns;
        uint16_t rows;
    };
    const Case cases[] = {
        {R"({"cols": 80, "rows": 24})", true, 80, 24},
        {R"({"rows":30,"cols":132})", true, 132, 30},
        {" { \"cols\" : 1 , \"rows\" : 999 } \n", true, 1, 999},
        {R"({"cols": 0, "rows": 24})", false, 0, 0},
        {R"({"cols": 1000, "rows": 24})", false, 0, 0},
        {R"({"cols": -80, "rows": 24})", false, 0, 0},
        {R"({"cols": 80.5, "rows": 24})", false, 0, 0},
        {R"({"cols": 80})", false, 0, 0},
        {R"({"cols": 80, "cols": 24})", false, 0, 0},
        {R"({"cols": 80, "rows": 24, "x": 1})", false, 0, 0},
        {R"({"cols": 80, "rows": 24}x)", false, 0, 0},
        {R"({"cols": "80", "rows": 24})", false, 0, 0},
        {"alert(1)", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        // A new size for each case: the zeros expected after a refusal show that a bad message
        // leaves no half-read value behind, such as the 80 of a message that lacks its rows.
        WebSize size;
        EXPECT_EQ(web_size_parse(c.text, size), c.valid) << c.text;
        EXPECT_EQ(size.columns, c.columns) << c.text;
        EXPECT_EQ(size.rows, c.rows) << c.text;
    }
}

// The origin's host and port must match the Host value in full, or the whole origin must be listed
// in `others`. Port 8081 against 8080 fails, and so does a longer name that merely begins with a
// permitted one. An empty origin passes, while the literal "null" does not.
TEST(WebCaller, TakesWebSocketsFromTheSameHostOrAnAllowedOrigin) {
    struct Case {
        const char* origin;
        const char* host;
        bool allowed;
    };
    const std::vector<std::string> others = {"https://bbs.example"};
    const Case cases[] = {
        {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
        {"https://board.example", "board.example", true},
        {"", "127.0.0.1:8080", true},
        {"https://bbs.example", "127.0.0.1:8080", true},
        {"http://evil.example", "127.0.0.1:8080", false},
        {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
        {"http://127.0.0.1:8080.evil.example", "127.0.0.1:8080", false},
        {"null", "127.0.0.1:8080", false},
        {"http://", "", false},
        {"https://bbs.example.evil", "127.0.0.1:8080", false},
    };
    for (const Case& c : cases) EXPECT_EQ(web_origin_allowed(c.origin, c.host, others), c.allowed) << c.origin;
}

// The size check catches a page file that was built in empty or cut short. Paths outside the fixed
// set, /ws among them, give a null pointer instead of a file.
TEST(WebCaller, ServesThePageFilesFromTheProgram) {
    for (const char* path : {"/", "/xterm.js", "/xterm.css", "/board-terminal.js"}) {
        const WebFile* file = web_file_find(path);
        ASSERT_NE(file, nullptr) << path;
        EXPECT_GT(file->body.size(), 100u) << path;
    }
    EXPECT_NE(web_file_find("/")->body.find("/board-terminal.js"), std::string_view::npos);
    EXPECT_NE(web_file_find("/xterm.js")->body.find("Terminal"), std::string_view::npos);
    EXPECT_EQ(web_file_find("/../etc/passwd"), nullptr);
    EXPECT_EQ(web_file_find("/ws"), nullptr);
}

// A web caller served in a thread of its own on a loopback connection, the
// test holding the browser's end and the node's end.
struct WebConnection {
    int browser = -1;
    int node = -1;        // the node's end of the relay's socket pair
    bool opened = false;  // web_caller_open took a WebSocket
    std::thread serving;

    // Both sockets are closed before the join, since the relay runs until one of its ends hangs
    // up; joining first could wait for a relay that has no reason to stop. The join also keeps
    // `opened` alive for the thread, which writes to it by reference.
    ~WebConnection() {
        if (browser >= 0) close(browser);
        if (node >= 0) close(node);
        if (serving.joinable()) serving.join();
    }
};

// Connects a browser's socket to a web caller with `limits` and relays it to a node socket.
void web_connection_start(WebConnection& connection, const WebLimits& limits) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address carries port 0, so the kernel picks a free one, and getsockname below writes it
    // back into `address` for the connect.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    connection.browser = socket(AF_INET, SOCK_STREAM, 0);
    // This succeeds before accept is called, because the kernel completes the connection into the
    // listen backlog. That lets one thread play both ends in turn.
    ASSERT_EQ(connect(connection.browser, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int server = accept(listener, nullptr, nullptr);
    close(listener);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    connection.node = ends[0];
    // `server` and the relay end are copied into the thread, while `connection` is held by
    // reference and must stay in place until the join.
    connection.serving = std::thread([&connection, server, relay_end = ends[1], limits] {
        WebCaller caller;
        static const std::vector<std::string> no_others;
        connection.opened = web_caller_open(caller, server, no_others, limits);
        if (connection.opened) web_caller_relay(caller, relay_end);
        // Closed whether or not the WebSocket opened, so the node's end reads an end of stream
        // once serving is over.
        close(relay_end);
    });
}

// Sends all of `bytes` on `socket`.
void web_send(int socket, const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into a failed assertion instead of a SIGPIPE
    // that would end the test program.
    ASSERT_EQ(send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Reads from `socket` until `done(received)` holds, the peer closes or `timeout_ms` passes.
template <typename Done>
std::string web_receive(int socket, int timeout_ms, Done done, bool* closed = nullptr) {
    std::string received;
    // The deadline covers the whole call: each poll gets just the time left, so a peer that
    // trickles bytes cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done(received)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd{socket, POLLIN, 0};
        if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        const ssize_t n = recv(socket, buffer, sizeof buffer, 0);
        // `closed` is set on an end of stream or a socket error but not when time runs out, which
        // is how callers tell a hang-up from a silent peer.
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        received.append(buffer, static_cast<size_t>(n));
    }
    return received;
}

// A browser's WebSocket opening for /ws from `origin`, answered with 101 or a refusal.
std::string web_open_socket(WebConnection& connection, const std::string& origin) {
    web_send(connection.browser,
             "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: " + origin + "\r\n\r\n");
    return web_receive(connection.browser, WEB_TEST_WAIT_MS,
                       [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; });
}

// A masked client frame of `opcode` with `payload`, as a browser sends it.
std::string web_client_frame(uint8_t opcode, const std::string& payload) {
    // The 0x80 bit marks the frame as final, so every message is a single frame. "\x1b[C" with
    // opcode 0x2 begins 82 83: the second byte is the mask bit plus the length 3.
    std::string frame(1, static_cast<char>(0x80 | opcode));
    const size_t size = payload.size();
    if (size < 126) {
        frame.push_back(static_cast<char>(0x80 | size));
    } else if (size < 65536) {
        // Lengths from 126 to 65535 are written as the marker 126 and two bytes, high byte first:
        // 2000 is 0x07D0 and gives FE 07 D0.
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(size >> 8));
        frame.push_back(static_cast<char>(size & 0xFF));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
    // A client must mask its frames, and any four bytes will do. Each payload byte is XORed with
    // mask[i % 4], so the 0x1b that starts an arrow key goes out as 0x1b ^ 0x12 = 0x09.
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (size_t i = 0; i < size; ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return frame;
}

TEST(WebCaller, RefusesAWebSocketFromAForeignOrigin) {
    WebConnection connection;
    web_connection_start(connection, {});
    EXPECT_TRUE(web_open_socket(connection, "http://evil.example").starts_with("HTTP/1.1 403"));
    // Joining before `opened` is read makes the thread's write visible here and proves that a
    // refusal ends the serving without a relay.
    connection.serving.join();
    EXPECT_FALSE(connection.opened);
}

TEST(WebCaller, PingsASilentSocketAndThenDropsIt) {
    WebConnection connection;
    // A silence limit of 300 ms brings both the ping and the drop well inside the 10 second wait.
    web_connection_start(connection, {.handshake = 5000ms, .silence = 300ms, .message_max = 65536});
    ASSERT_TRUE(web_open_socket(connection, "http://127.0.0.1:8080").starts_with("HTTP/1.1 101"));
    // The browser answers nothing from here on: a ping comes, and then the end.
    bool closed = false;
    // The condition never holds, so this reads until the caller closes the connection. The ping
    // looked for below is the byte 0x89, the final bit plus opcode 0x9.
    const std::string heard = web_receive(connection.browser, WEB_TEST_WAIT_MS, [](const std::string&) { return false; },
                                          &closed);
    EXPECT_NE(heard.find('\x89'), std::string::npos) << "no ping";
    EXPECT_TRUE(closed);
    bool node_closed = false;
    web_receive(connection.node, WEB_TEST_WAIT_MS, [](const std::string&) { return false; }, &node_closed);
    EXPECT_TRUE(node_closed) << "the node heard no hang-up";
}

TEST(WebCaller, ClosesOnAMessageOverTheCapAndRelaysTheOthers) {
    WebConnection connection;
    // The silence limit is longer than the test's own waits, so a hang-up here comes from the
    // 1024-byte cap and not from a ping left unanswered.
    web_connection_start(connection, {.handshake = 5000ms, .silence = 30000ms, .message_max = 1024});
    ASSERT_TRUE(web_open_socket(connection, "http://127.0.0.1:8080").starts_with("HTTP/1.1 101"));
    // Three bytes, far below the cap. They must reach the node without the frame's header and
    // mask.
    web_send(connection.browser, web_client_frame(0x2, "\x1b[C"));
    const std::string relayed = web_receive(connection.node, WEB_TEST_WAIT_MS,
                                            [](const std::string& r) { return r.find("\x1b[C") != std::string::npos; });
    EXPECT_NE(relayed.find("\x1b[C"), std::string::npos);
    // 2000 bytes exceed the cap of 1024. The close frame expected in answer carries its status
    // high byte first: 0x03F1 is 3 * 256 + 241 = 1009.
    web_send(connection.browser, web_client_frame(0x2, std::string(2000, 'x')));
    bool closed = false;
    const std::string heard = web_receive(connection.browser, WEB_TEST_WAIT_MS, [](const std::string&) { return false; },
                                          &closed);
    // A close frame with status 1009, "message too big".
    EXPECT_NE(heard.find("\x88\x02\x03\xf1"), std::string::npos);
    EXPECT_TRUE(closed);
}

}  // namespace
