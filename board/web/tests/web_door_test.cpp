// The web door's parts in-process, raw sockets playing the browser: the
// front serving files and handing WebSockets and refusals to the server; the
// port a node drives (bytes, sizes, back-pressure, silence, the cap); the
// busy caller turned away.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "board/port/front_process.h"
#include "board/port/tests/port_bad_messages.h"
#include "board/web/web_door.h"
#include "board/web/web_files.h"
#include "board/web/web_front.h"
#include "board/web/web_handoff.h"

namespace {

using namespace std::chrono_literals;

// Ten seconds is a ceiling and not a pause: the waits below return as soon as their condition
// holds or the peer closes, so the full time is spent only when something expected does not come.
constexpr int WEB_TEST_WAIT_MS = 10000;

// The parser must take exactly one "cols" and one "rows", in either order and with blanks around
// them, each a plain whole number. The cases pin the edges: 1 and 999 pass, 0 and 1000 do not. A
// refused text must also leave the size at zero, since every refused case expects 0 by 0.
TEST(WebRules, ReadsOnlyASizeMessage) {
    struct Case {
        const char* text;
        bool valid;
        uint16_t columns;
        uint16_t rows;
    };
    // The two long numbers test overflow. 18446744073709551615 is the largest 64-bit value, and
    // 18446744073709551697 is 2^64 + 81, which would wrap to a believable 81 columns if the parser
    // let it. The deep brackets and the \xff byte check that odd input ends in a plain refusal.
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
        {"{\"cols\": 80, \"rows\": 24, \"\xff\": 1}", false, 0, 0},
        {R"({"cols": 80, "rows": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})", false, 0, 0},
        {R"({"cols": 1e2, "rows": 24})", false, 0, 0},
        {R"({"cols": 18446744073709551615, "rows": 24})", false, 0, 0},
        {R"({"cols": 18446744073709551697, "rows": 24})", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        // A fresh size for each case, so that the zeros expected after a refusal come from this
        // parse and not from the case before it.
        WebSize size;
        EXPECT_EQ(web_size_parse(c.text, size), c.valid) << c.text;
        EXPECT_EQ(size.columns, c.columns) << c.text;
        EXPECT_EQ(size.rows, c.rows) << c.text;
    }
}

// An origin passes when it names the very address and port served, when it says localhost and the
// address served is a loopback one on the same port, when it stands whole in the list, or when it
// is empty. Any other host name is refused even where its port fits.
TEST(WebRules, TakesWebSocketsFromTheAddressServedOrAnAllowedOrigin) {
    struct Case {
        const char* origin;
        const char* served;
        bool allowed;
    };
    const std::vector<std::string> others = {"https://bbs.example"};
    const Case cases[] = {
        {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
        {"http://localhost:8080", "127.0.0.1:8080", true},
        {"http://localhost:8080", "[::1]:8080", true},
        {"http://[::1]:8080", "[::1]:8080", true},
        {"http://localhost:8080", "192.0.2.7:8080", false},
        {"http://localhost:8081", "127.0.0.1:8080", false},
        {"http://192.0.2.7:8080", "192.0.2.7:8080", true},
        // A name the attacker's page has made resolve to the server: the Host header would agree with it.
        {"http://rebound.example:8080", "192.0.2.7:8080", false},
        {"https://board.example", "192.0.2.7:443", false},
        {"", "127.0.0.1:8080", true},
        {"https://bbs.example", "127.0.0.1:8080", true},
        {"http://evil.example", "127.0.0.1:8080", false},
        {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
        {"http://127.0.0.1:8080.evil.example", "127.0.0.1:8080", false},
        {"null", "127.0.0.1:8080", false},
        {"http://", "", false},
        {"https://bbs.example.evil", "127.0.0.1:8080", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(web_origin_allowed(c.origin, c.served, others), c.allowed) << c.origin << " at " << c.served;
}

TEST(WebRules, KeepsThePageFilesInTheProgram) {
    // A font that was never mapped. The other files must be found without it, and only the font's
    // own path depends on it.
    const WebFont none;
    for (const char* path : {"/", "/xterm.js", "/xterm.css", "/addon-fit.js", "/board-terminal.js", "/favicon.svg"}) {
        const std::optional<WebFile> file = web_file_find(path, none);
        ASSERT_TRUE(file) << path;
        // The size check catches a file built in empty or cut short; finding the path alone would
        // not show that.
        EXPECT_GT(file->body.size(), 100u) << path;
        EXPECT_EQ(file->cache_control, "no-cache") << path;
    }
    // These look inside the bodies, so that two files swapped under each other's paths are
    // noticed. The page must also name /board-terminal.js by the path that is served.
    EXPECT_NE(web_file_find("/", none)->body.find("/board-terminal.js"), std::string_view::npos);
    EXPECT_NE(web_file_find("/xterm.js", none)->body.find("Terminal"), std::string_view::npos);
    EXPECT_NE(web_file_find("/addon-fit.js", none)->body.find("FitAddon"), std::string_view::npos);
    // Lookup goes by the exact paths known to the program, not by the file system, so a path with
    // ".." finds nothing. /ws is no file either.
    EXPECT_FALSE(web_file_find("/../etc/passwd", none));
    EXPECT_FALSE(web_file_find("/ws", none));
    EXPECT_FALSE(web_file_find(WEB_FONT_PATH, none)) << "no font mapped, none served";
}

// The font is the file fonts-unifont installs, mapped whole and served as it is;
// a file that cannot serve is refused with its name.
TEST(WebRules, ServesTheFontFromItsPackagesFile) {
    WebFont font;
    std::string error;
    ASSERT_TRUE(web_font_map(web_font_file(), font, error)) << error;
    struct stat status{};
    // The size on disk is the measure for the mapping: a font mapped only in part would still
    // begin with the right four bytes and pass the check further down.
    ASSERT_EQ(stat(WEB_FONT_FILE, &status), 0);
    EXPECT_EQ(font.bytes.size(), static_cast<size_t>(status.st_size));
    const std::optional<WebFile> file = web_file_find(WEB_FONT_PATH, font);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->content_type, "font/otf");
    EXPECT_EQ(file->body.substr(0, 4), "OTTO") << "an OpenType font";
    EXPECT_NE(file->cache_control, "no-cache");
    // Unmapping must leave the bytes empty, since a WebFont without bytes is what makes the font's
    // path find nothing.
    web_font_unmap(font);
    EXPECT_TRUE(font.bytes.empty());

    // Three ways a path can fail: no such file, a directory, and a file that opens but holds
    // nothing. The last has to be made here. Each failure must name its own path, which also shows
    // that the error left by the case before was replaced.
    const std::string empty = testing::TempDir() + "web_font_empty.otf";
    std::fclose(std::fopen(empty.c_str(), "w"));
    for (const std::string& bad : {std::string("/nonexistent/unifont.otf"), std::string("/usr/share"), empty}) {
        WebFont none;
        EXPECT_FALSE(web_font_map(bad.c_str(), none, error)) << bad;
        EXPECT_NE(error.find(bad), std::string::npos) << error;
        EXPECT_TRUE(none.bytes.empty()) << bad;
    }
    std::remove(empty.c_str());
}

// A loopback listener on a free port.
int web_test_listen(int& port) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the address is still 0, which asks the kernel for a free one; getsockname then
    // writes the chosen port back into the same address. The listen queue lets a connect finish
    // before anyone accepts, so a test can connect first and accept afterwards in one thread.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(listener);
        return -1;
    }
    port = ntohs(address.sin_port);
    return listener;
}

// A browser's connection to 127.0.0.1:port.
int web_test_connect(int port) {
    const int browser = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // This returns once the kernel has queued the connection at the listener, whether or not it
    // has been accepted yet.
    if (connect(browser, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(browser);
        return -1;
    }
    return browser;
}

// The local address of `socket` as the log shows a peer.
std::string web_test_local_name(int socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // The browser's local address is what the other side sees as its peer, so tests compare this
    // text with the peer an arrival carries.
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    char host[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

// Sends all of `bytes` on `socket`.
void web_send(int socket, const std::string& bytes) {
    // The socket blocks, so one send takes all the bytes. MSG_NOSIGNAL turns a write to a closed
    // peer into an error that fails the assertion; without it SIGPIPE would end the whole test
    // program.
    ASSERT_EQ(send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Reads from `socket` until `done(received)` holds, the peer closes or `timeout_ms` passes.
template <typename Done>
std::string web_receive(int socket, int timeout_ms, Done done, bool* closed = nullptr) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition sees everything received so far, not just the last piece, and is asked once
    // before any read. The time left is worked out anew each turn, so a peer that sends in small
    // pieces cannot stretch the wait beyond `timeout_ms`.
    while (!done(received)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd{socket, POLLIN, 0};
        // Leaving here means time ran out, and `closed` stays as it was. That is how a caller
        // tells a silent peer from one that hung up.
        if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        const ssize_t n = recv(socket, buffer, sizeof buffer, 0);
        // A reset counts as closed just like an orderly end; what came before it is still
        // returned.
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        received.append(buffer, static_cast<size_t>(n));
    }
    return received;
}

// True once an HTTP response's head has come whole.
bool web_head_came(const std::string& received) {
    return received.find("\r\n\r\n") != std::string::npos;
}

// A browser's WebSocket request for `path` from `origin`.
std::string web_upgrade_request(const std::string& path, const std::string& origin, const std::string& agent = "test") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nUser-Agent: " + agent +
           "\r\nOrigin: " + origin + "\r\n\r\n";
}

// A masked client frame of `opcode` with `payload`, as a browser sends it.
std::string web_client_frame(uint8_t opcode, const std::string& payload) {
    // The top bit marks the frame as the last of its message, so every message built here is a
    // single frame. The low four bits are the opcode.
    std::string frame(1, static_cast<char>(0x80 | opcode));
    const size_t size = payload.size();
    // The length takes the shortest of three forms: 5 bytes give the single byte 0x85 (mask bit
    // plus 5), while 1024 bytes give 0xFE followed by 0x04 0x00. From 65536 on, the length follows
    // in eight bytes, highest first.
    if (size < 126) {
        frame.push_back(static_cast<char>(0x80 | size));
    } else if (size < 65536) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(size >> 8));
        frame.push_back(static_cast<char>(size & 0xFF));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
    // The protocol requires a client to mask its frames. Byte i is XORed with mask[i % 4], so an
    // 'h' (0x68) in first place goes out as 0x7A. A fixed mask keeps the bytes the same on every
    // run.
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (size_t i = 0; i < size; ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return frame;
}

// One frame the server sent.
struct WebTestFrame {
    // 0x1 is text, 0x2 binary, 0x8 a close, 0x9 a ping and 0xA a pong.
    uint8_t opcode;
    std::string payload;
};

// Takes the whole server frames off the front of `bytes`.
std::vector<WebTestFrame> web_frames_take(std::string& bytes) {
    std::vector<WebTestFrame> frames;
    // Each turn takes one frame, and each early return comes before anything is erased. A frame
    // that is only partly there therefore stays in `bytes` and is read from its start again once
    // more has arrived.
    for (;;) {
        if (bytes.size() < 2) return frames;
        // Going through an unsigned byte matters: a plain char above 0x7F could turn negative and
        // spoil the lengths put together below.
        const auto byte = [&bytes](size_t i) { return static_cast<uint8_t>(bytes[i]); };
        // The first length byte is the size itself up to 125; 126 and 127 say that two or eight
        // length bytes follow. Server frames carry no mask, so the payload starts right after the
        // length.
        size_t size = byte(1) & 0x7F;
        size_t at = 2;
        if (size == 126) {
            if (bytes.size() < 4) return frames;
            // Highest byte first: 0x04 0x00 gives 4 * 256 + 0 = 1024.
            size = size_t{byte(2)} << 8 | byte(3);
            at = 4;
        } else if (size == 127) {
            if (bytes.size() < 10) return frames;
            size = 0;
            for (size_t i = 2; i < 10; ++i) size = size << 8 | byte(i);
            at = 10;
        }
        if (bytes.size() < at + size) return frames;
        // The mask 0x0F drops the bit for the last frame and the reserved bits. Frames are
        // returned as they were sent; pieces of one message would not be joined.
        frames.push_back({static_cast<uint8_t>(byte(0) & 0x0F), bytes.substr(at, size)});
        bytes.erase(0, at + size);
    }
}

// The front started on a loopback listener, as the server starts it.
struct WebTestFront {
    WebFrontProcess process;
    int port = 0;

    ~WebTestFront() {
        // A test that gives this socket to a WebDoor sets it to -1, so it is closed here only
        // while it is still the front's.
        if (process.socket >= 0) close(process.socket);
        if (process.pid > 0) {
            kill(process.pid, SIGKILL);
            // The kill is followed by a wait so that the front is gone, and leaves no zombie,
            // before the next test starts.
            waitpid(process.pid, nullptr, 0);
        }
    }
};

// Starts the front with `origins` allowed and the page's font from `font_file`.
void web_test_front_start(WebTestFront& front, const std::vector<std::string>& origins = {},
                          const char* font_file = web_font_file(), bool proxy_protocol = false) {
    const int listener = web_test_listen(front.port);
    // A failed assertion in a helper ends only the helper. The test is marked as failed but goes
    // on, so the steps after it still have to cope with a front that never started.
    ASSERT_GE(listener, 0);
    std::string error;
    ASSERT_TRUE(web_front_start(listener, ServeLimits{}, origins, proxy_protocol, font_file, front.process, error))
        << error;
}

// Waits for the door's next arrival from the front.
bool web_test_arrival(WebDoor& door, DoorArrival& arrival) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WEB_TEST_WAIT_MS);
    // The door is asked before the poll, as a message may already be waiting, and again after each
    // wake-up, as a wake-up need not bring an arrival.
    while (!door.door_accept(arrival)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd{door.listener, POLLIN, 0};
        // A listener below 0 has to end the wait here: poll skips a negative descriptor and would
        // simply sleep until the time is up.
        if (door.listener < 0 || left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
    }
    return true;
}

TEST(WebFront, ServesThePageFilesWithoutHandingAnything) {
    int test_pipe[2];
    // Made without close-on-exec and before the front starts, this pipe is a descriptor the front
    // would inherit unless it gets rid of it. The end of the test looks for it there.
    ASSERT_EQ(pipe(test_pipe), 0);
    WebTestFront front;
    web_test_front_start(front);
    EXPECT_EQ(front.process.notice, "") << "the font's file is there to serve";
    struct Case {
        std::string request;
        const char* status;
    };
    // Beast bounds the request line and the headers each, not the whole: an
    // upgrade whose headers are within the bound and whole request beyond it.
    std::string beyond = web_upgrade_request("/ws", "");
    // The padding makes the request exactly one byte too long. The added line is 9 bytes ("X-Pad:
    // " and its line end) plus WEB_REQUEST_MAX + 1 - 9 - size letters, so the whole comes to
    // WEB_REQUEST_MAX + 1. It goes in before the last two bytes, the blank line that ends the
    // headers.
    beyond.insert(beyond.size() - 2, "X-Pad: " + std::string(WEB_REQUEST_MAX + 1 - 9 - beyond.size(), 'x') + "\r\n");
    // Each request either asks for the connection to be closed or is refused, and the loop below
    // needs that: it reads until the front hangs up. The query after /board-terminal.js must not
    // keep the file from being found, and the font's path on disk must not work as a path on the
    // web.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
        {"GET /xterm.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
        {"GET /board-terminal.js?v=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
        {"GET /xterm.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
        {"HEAD /favicon.svg HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
        {"GET /addon-fit.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
        {"HEAD /unifont.otf HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
        {"GET /usr/share/fonts/opentype/unifont/unifont.otf HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 404"},
        {"GET /favicon.ico HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404"},
        {"POST / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405"},
        {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 400"},
        {"NONSENSE\r\n\r\n", "HTTP/1.1 400"},
        {beyond, "HTTP/1.1 400"},
    };
    for (const Case& c : cases) {
        const int browser = web_test_connect(front.port);
        ASSERT_GE(browser, 0);
        web_send(browser, c.request);
        bool closed = false;
        // The condition never holds, so this ends at the close or at the time limit, and `closed`
        // tells which. A front that kept a refused connection open would fail here.
        const std::string answer =
            web_receive(browser, WEB_TEST_WAIT_MS, [](const std::string&) { return false; }, &closed);
        EXPECT_TRUE(answer.starts_with(c.status)) << c.request.substr(0, 80) << answer.substr(0, 40);
        EXPECT_NE(answer.find("\r\nServer: board\r\n"), std::string::npos) << c.request.substr(0, 80);
        EXPECT_TRUE(closed) << c.request.substr(0, 80);
        close(browser);
    }
    // Two files on one connection, the second asked for before the first came.
    const int browser = web_test_connect(front.port);
    // Both requests go out in one write. Only the second asks for a close, so the front must keep
    // the connection after the first answer and must not lose the bytes it read beyond the first
    // request.
    web_send(browser, "GET /xterm.css HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string both = web_receive(browser, WEB_TEST_WAIT_MS, [](const std::string&) { return false; });
    EXPECT_NE(both.find("<html"), std::string::npos);
    close(browser);
    // Every answer has come, so anything handed would be waiting by now.
    char message[16];
    EXPECT_EQ(recv(front.process.socket, message, sizeof message, MSG_DONTWAIT), -1);
    // EAGAIN says that the channel is open and silent. Had the front ended, recv would have
    // returned 0 instead of -1.
    EXPECT_EQ(errno, EAGAIN);
    // The front holds none of the server's descriptors.
    struct stat test_pipe_status{};
    ASSERT_EQ(fstat(test_pipe[1], &test_pipe_status), 0);
    // The link of a pipe in /proc names its inode, which both ends share, so one comparison finds
    // either end.
    const std::string held_pipe = "pipe:[" + std::to_string(test_pipe_status.st_ino) + "]";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(front.process.pid) + "/fd")) {
        std::error_code error;
        // With an error code, a descriptor that is closed during the listing gives an empty path,
        // which matches nothing, instead of an exception.
        EXPECT_NE(std::filesystem::read_symlink(entry.path(), error).string(), held_pipe);
    }
    close(test_pipe[0]);
    close(test_pipe[1]);
}

// The line of `field` ("Seccomp:") in /proc/PID/status of process `pid`, its name and blanks left out.
std::string web_test_status(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // For "Seccomp:" and a line holding that name, a tab and a 2, the search for a non-blank
    // starts at position 8, finds the 2 at 9 and returns "2". The colon belongs in `field`, as it
    // keeps longer names with the same beginning from matching.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field)) return line.substr(line.find_first_not_of(" \t", field.size()));
    // A process that is gone and a field that is not there both give an empty string, which no
    // caller here expects, so both show as failures.
    return "";
}

TEST(WebFront, ServesUnderItsOwnSeccompFilter) {
    WebTestFront front;
    web_test_front_start(front);
    const int browser = web_test_connect(front.port);
    ASSERT_GE(browser, 0);
    // The page is asked for first: once it is answered the front is past its start, so what /proc
    // shows is the state in which it serves.
    web_send(browser, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(web_receive(browser, WEB_TEST_WAIT_MS, web_head_came).starts_with("HTTP/1.1 200"));
    close(browser);
    // 2: a filter of its own; and it dropped what privileges it had before loading it.
    EXPECT_EQ(web_test_status(front.process.pid, "Seccomp:"), "2");
    EXPECT_EQ(web_test_status(front.process.pid, "NoNewPrivs:"), "1");
    // Nothing was said to the server's log of a confinement that failed.
    char message[16];
    EXPECT_EQ(recv(front.process.socket, message, sizeof message, MSG_DONTWAIT), -1);
}

// Without its font's file the page is served all the same, in the browser's own font, and the log is told.
TEST(WebFront, ServesThePageWithoutAFontItCannotRead) {
    WebTestFront front;
    web_test_front_start(front, {}, "/nonexistent/unifont.otf");
    // The start itself succeeds and the trouble comes back in `notice`. Only its beginning and end
    // are compared, since the system's own reason stands between them.
    EXPECT_TRUE(front.process.notice.starts_with("cannot read the web page's font /nonexistent/unifont.otf: "))
        << front.process.notice;
    EXPECT_TRUE(front.process.notice.ends_with("the page draws with the browser's own monospace font"))
        << front.process.notice;
    for (const auto& [path, status] : {std::pair{"/unifont.otf", "HTTP/1.1 404"}, std::pair{"/", "HTTP/1.1 200"}}) {
        const int browser = web_test_connect(front.port);
        ASSERT_GE(browser, 0);
        web_send(browser, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        const std::string answer = web_receive(browser, WEB_TEST_WAIT_MS, web_head_came);
        EXPECT_TRUE(answer.starts_with(status)) << path << ": " << answer.substr(0, 40);
        close(browser);
    }
}

TEST(WebFront, HandsAWebSocketWithItsRequestPeerAndAgent) {
    WebTestFront front;
    web_test_front_start(front);
    WebDoor door(front.process.socket, -1, ServeLimits{}, {});
    // The door has the socket from here on. Without this line ~WebTestFront would close the same
    // number again after the door had, and perhaps hit a descriptor opened since.
    front.process.socket = -1;
    const int browser = web_test_connect(front.port);
    // The agent is longer than the front passes on. The copy in `arrival.agent` must be cut to
    // WEB_FRONT_AGENT_MAX, while the request itself arrives byte for byte, because door_open
    // answers the upgrade from it.
    const std::string request = web_upgrade_request("/ws", "", std::string(300, 'A'));
    web_send(browser, request);
    DoorArrival arrival;
    ASSERT_TRUE(web_test_arrival(door, arrival));
    EXPECT_GE(arrival.socket, 0);
    EXPECT_EQ(arrival.handed, request);
    EXPECT_EQ(arrival.agent, std::string(WEB_FRONT_AGENT_MAX, 'A'));
    EXPECT_EQ(arrival.peer, web_test_local_name(browser));
    EXPECT_EQ(arrival.refused, "");
    // The node opens the WebSocket the front read the request of.
    DoorOpening opening = door.door_open(arrival);
    ASSERT_NE(opening.port, nullptr) << opening.refused;
    EXPECT_EQ(opening.agent, std::string(WEB_FRONT_AGENT_MAX, 'A'));
    // The front has sent the browser nothing for this request; the 101 comes only once the node's
    // side opens the call.
    const std::string opened = web_receive(browser, WEB_TEST_WAIT_MS, web_head_came);
    EXPECT_TRUE(opened.starts_with("HTTP/1.1 101")) << opened;
    // The node's answer names the server as the front's do.
    EXPECT_NE(opened.find("\r\nServer: board\r\n"), std::string::npos) << opened;
    opening.port->port_close(true);
    close(browser);
    door.door_close();
}

TEST(WebFront, HandsARefusalWithACleanedCutReason) {
    WebTestFront front;
    web_test_front_start(front, {"https://bbs.example"});
    WebDoor door(front.process.socket, -1, ServeLimits{}, {});
    front.process.socket = -1;
    struct Case {
        std::string path;
        std::string origin;
        const char* status;
        std::string reason;
    };
    const Case cases[] = {
        {"/ws", "http://evil.example", "HTTP/1.1 403", "origin http://evil.example not allowed"},
        {"/ws", "http://evil.example\xe2\x80\xae\xc2\x9b", "HTTP/1.1 403", "origin http://evil.example????? not allowed"},
        {"/ws", "http://" + std::string(200, 'x'), "HTTP/1.1 403",
         "origin http://" + std::string(WEB_FRONT_QUOTE_MAX - 7, 'x') + " not allowed"},
        {"/other", "https://bbs.example", "HTTP/1.1 404", "no WebSocket at /other"},
        {"/wsx", "https://bbs.example", "HTTP/1.1 404", "no WebSocket at /wsx"},
        {"/ws/x", "https://bbs.example", "HTTP/1.1 404", "no WebSocket at /ws/x"},
        // The request's Host (127.0.0.1:8080) agrees with the Origin, as a rebound name's would: no use.
        {"/ws", "http://127.0.0.1:8080", "HTTP/1.1 403", "origin http://127.0.0.1:8080 not allowed"},
    };
    for (const Case& c : cases) {
        const int browser = web_test_connect(front.port);
        web_send(browser, web_upgrade_request(c.path, c.origin));
        // The front answers the refusal itself. The server gets only a report of it, with the peer
        // and the reason but no connection, hence the -1 checked below.
        EXPECT_TRUE(web_receive(browser, WEB_TEST_WAIT_MS, web_head_came).starts_with(c.status)) << c.reason;
        DoorArrival arrival;
        ASSERT_TRUE(web_test_arrival(door, arrival)) << c.reason;
        EXPECT_EQ(arrival.socket, -1);
        EXPECT_EQ(arrival.refused, c.reason);
        EXPECT_EQ(arrival.peer, web_test_local_name(browser));
        close(browser);
    }
    door.door_close();
}

// A version 2 PROXY header of a TCP connection over IPv6 from [2001:db8::7]:50312, as HAProxy's send-proxy-v2 writes it.
std::string web_test_proxy_v2() {
    // The length is given because the header holds zero bytes, at the first of which a plain
    // string would end. The last two bytes, 0x00 0x24, announce 36 bytes to follow: two addresses
    // of 16 and two ports of 2 each.
    std::string header("\r\n\r\n\0\r\nQUIT\n\x21\x21\x00\x24", 16);
    const unsigned char source[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07};
    header.append(reinterpret_cast<const char*>(source), 16);
    header.append(16, '\0');            // the balancer's own address: not the caller's
    // Ports go highest byte first: 0xC4 0x88 is 196 * 256 + 136 = 50312, the port the test expects
    // in the caller's name.
    header += "\xc4\x88\x1f\x90";    // ports 50312 and 8080
    return header;
}

TEST(WebFront, TakesTheCallerFromAPROXYHeaderAndClosesAConnectionWithoutOne) {
    WebTestFront front;
    // The last argument makes the front expect a PROXY header on each connection; the font is
    // named only to reach it.
    web_test_front_start(front, {}, web_font_file(), true);
    WebDoor door(front.process.socket, -1, ServeLimits{}, {});
    front.process.socket = -1;
    struct Case {
        std::string header;
        std::string peer;  // empty: the connection's own address
        bool handed;       // the WebSocket reaches the server; else the front refuses the connection
    };
    // Both header forms must yield the caller they name. UNKNOWN is a valid header that names
    // nobody, so the connection's own address stands, while a missing or cut-off header gets the
    // connection refused.
    const Case cases[] = {
        {"PROXY TCP4 192.0.2.7 10.0.0.1 50008 8080\r\n", "192.0.2.7:50008", true},
        {web_test_proxy_v2(), "[2001:db8::7]:50312", true},
        {"PROXY UNKNOWN\r\n", "", true},  // a balancer's own check names no caller
        {"", "", false},
        {"PROXY TCP4 192.0.2.7\r\n", "", false},
    };
    for (const Case& c : cases) {
        const int browser = web_test_connect(front.port);
        ASSERT_GE(browser, 0);
        const std::string request = web_upgrade_request("/ws", "");
        // The header in a write of its own, so that the front waits for the rest of its bytes.
        if (!c.header.empty()) web_send(browser, c.header.substr(0, 5));
        // The text form is split as "PROXY" and the rest, so a front that judged the first piece
        // alone would fail. The min keeps substr within an empty header, where only the request is
        // sent.
        web_send(browser, c.header.substr(std::min<size_t>(5, c.header.size())) + request);
        const std::string peer = c.peer.empty() ? web_test_local_name(browser) : c.peer;
        DoorArrival arrival;
        ASSERT_TRUE(web_test_arrival(door, arrival)) << peer;
        EXPECT_EQ(arrival.peer, peer);
        if (c.handed) {
            EXPECT_GE(arrival.socket, 0) << peer;
            EXPECT_EQ(arrival.handed, request) << "the header is not the request's";
        } else {
            EXPECT_EQ(arrival.socket, -1);
            EXPECT_EQ(arrival.refused, "no PROXY header");
            bool closed = false;
            // The refused caller must not get a single byte, not even an HTTP error; the reason
            // goes to the server alone.
            EXPECT_EQ(web_receive(browser, WEB_TEST_WAIT_MS, [](const std::string&) { return false; }, &closed), "");
            EXPECT_TRUE(closed) << "closed unanswered";
        }
        // This test never opens the call, so the descriptor that came with the arrival is its own
        // to close.
        if (arrival.socket >= 0) close(arrival.socket);
        close(browser);
    }
    door.door_close();
}

TEST(WebHandoff, TheServerReadsBackEachMessageAndRefusesWhatMakesNoSense) {
    int socket[2];
    // A SEQPACKET pair keeps message borders: one send is one read, so a spoilt message cannot run
    // into the next one.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, socket), 0);
    int connection[2];
    ASSERT_EQ(pipe2(connection, O_CLOEXEC), 0);
    const std::string request = web_upgrade_request("/ws", "");
    // Peer and agent are longer than allowed on purpose. They are cut when the message is built,
    // since the reader refuses a field over its bound, as the spoilt messages further down show.
    PortMessage handed = web_handoff_handed(std::string(100, 'p'), std::string(300, 'a'), request);
    // The write end of a pipe plays the browser's connection, because its closing can be seen from
    // the read end.
    handed.descriptor = connection[1];
    for (const PortMessage& message : {handed, web_handoff_refused("[::1]:7", std::string(300, 'r')),
                                       web_handoff_note("the web front cannot take a call")})
        ASSERT_TRUE(port_message_send(socket[1], message, 0));
    // With this copy closed, the one that travelled in the message is the last write end left.
    // Once that is closed too, the read below returns 0, which proves that the descriptor received
    // was this very pipe's.
    close(connection[1]);
    DoorArrival arrival;
    ASSERT_EQ(web_handoff_read(socket[0], arrival), PortRead::taken);
    EXPECT_EQ(arrival.peer, std::string(WEB_FRONT_PEER_MAX, 'p'));
    EXPECT_EQ(arrival.agent, std::string(WEB_FRONT_AGENT_MAX, 'a'));
    EXPECT_EQ(arrival.handed, request);
    ASSERT_GE(arrival.socket, 0);
    close(arrival.socket);
    char byte;
    EXPECT_EQ(read(connection[0], &byte, 1), 0) << "the connection came along";
    close(connection[0]);
    ASSERT_EQ(web_handoff_read(socket[0], arrival), PortRead::taken);
    EXPECT_EQ(arrival.peer, "[::1]:7");
    EXPECT_EQ(arrival.refused, std::string(WEB_FRONT_REASON_MAX, 'r'));
    EXPECT_EQ(arrival.socket, -1);
    ASSERT_EQ(web_handoff_read(socket[0], arrival), PortRead::taken);
    EXPECT_EQ(arrival.note, "the web front cannot take a call");
    EXPECT_EQ(arrival.socket, -1);

    // The number belongs to a descriptor closed above and must not be sent again. The messages
    // serve from here on as good patterns to spoil.
    handed.descriptor = -1;
    const PortMessage refused = web_handoff_refused("127.0.0.1:1", "why");
    const PortMessage note = web_handoff_note("said");
    std::vector<PortBadMessage> bad;
    // The flag beside each message says whether that kind carries a descriptor; only a handed
    // connection does.
    for (const auto& [message, descriptor] : {std::pair{handed, true}, {refused, false}, {note, false}})
        for (PortBadMessage& spoilt : port_bad_messages(message, descriptor)) bad.push_back(std::move(spoilt));
    // The message is taken by value, so each call spoils one field of a copy and the pattern stays
    // good for the next case.
    const auto with = [](PortMessage message, size_t at, std::string field) {
        message.fields[at] = std::move(field);
        return message;
    };
    // Lengths are one above their bound, so a reader that is off by one fails. Fields go by
    // position: a handed call has peer, agent and request, a refusal has peer and reason, a note
    // only its text.
    const std::vector<PortBadMessage> fields = {
        port_bad("a peer too long", with(handed, 0, std::string(WEB_FRONT_PEER_MAX + 1, 'p')), true),
        port_bad("an agent too long", with(handed, 1, std::string(WEB_FRONT_AGENT_MAX + 1, 'a')), true),
        port_bad("no request", with(handed, 2, ""), true),
        port_bad("a request beyond its bound", with(handed, 2, request + std::string(WEB_REQUEST_MAX, 'x')), true),
        port_bad("a refusal's peer too long", with(refused, 0, std::string(WEB_FRONT_PEER_MAX + 1, 'p')), false),
        port_bad("no reason", with(refused, 1, ""), false),
        port_bad("a reason too long", with(refused, 1, std::string(WEB_FRONT_REASON_MAX + 1, 'r')), false),
        port_bad("an empty note", with(note, 0, ""), false),
        port_bad("a note too long", with(note, 0, std::string(PORT_FRONT_NOTE_MAX + 1, 'n')), false),
    };
    bad.insert(bad.end(), fields.begin(), fields.end());
    for (const PortBadMessage& spoilt : bad) {
        // Each spoilt message is sent and read before the next, so a refusal is tied to the case
        // that caused it.
        const int passed = port_bad_send(socket[1], spoilt);
        ASSERT_NE(passed, -2) << spoilt.name;
        EXPECT_EQ(web_handoff_read(socket[0], arrival), PortRead::refused) << spoilt.name;
        if (passed >= 0) {
            // Refusing a message does not free the reader from the descriptor that came with it.
            // If it were left open, each bad message would cost the server one descriptor.
            EXPECT_TRUE(port_bad_descriptor_closed(passed)) << spoilt.name;
        }
    }
    // Nothing is waiting but the other end is open, so the answer is none, and the read must not
    // block for it. Only after the other end closes does it turn into closed.
    EXPECT_EQ(web_handoff_read(socket[0], arrival), PortRead::none);
    close(socket[1]);
    EXPECT_EQ(web_handoff_read(socket[0], arrival), PortRead::closed);
    close(socket[0]);
}

// A WebSocket opened through the door on a loopback connection: the test
// holds the browser's end, and drives the port as the node does.
struct WebTestCall {
    int browser = -1;
    std::unique_ptr<CallerPort> port;
    std::string heard;  // what the browser read and has not taken as frames

    ~WebTestCall() {
        // The port goes first, while the browser's end is still open, so its teardown does not
        // meet a peer that has already hung up.
        port.reset();
        if (browser >= 0) close(browser);
    }
};

// Opens a call through a door with `limits`, the browser's request handed as the front hands it.
void web_test_call(WebTestCall& call, const ServeLimits& limits) {
    int port = 0;
    const int listener = web_test_listen(port);
    ASSERT_GE(listener, 0);
    // Connecting before accepting works in one thread because the listener queues the connection.
    call.browser = web_test_connect(port);
    DoorArrival arrival;
    arrival.socket = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    arrival.handed = web_upgrade_request("/ws", "");
    // The two -1 stand where a front's socket would be: this door has no front and is used only to
    // open the call. It is destroyed when this function returns, so the port it made has to work
    // without it.
    WebDoor door(-1, -1, limits, {});
    DoorOpening opening = door.door_open(arrival);
    ASSERT_NE(opening.port, nullptr) << opening.refused;
    call.port = std::move(opening.port);
    std::string head = web_receive(call.browser, WEB_TEST_WAIT_MS, web_head_came);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 101"));
    // Frames may have come in the same read as the answer's head. Whatever follows the blank line
    // is kept, or the first frames would be lost to web_test_hear.
    call.heard = head.substr(head.find("\r\n\r\n") + 4);
}

// Drives the port as a node does, taking at most `room` bytes at a time into
// `data` (asking at once first, and again at once when the room was filled,
// since the rest may be kept by the door), until `done()` holds; false when
// the port ends or the wait runs out first.
template <typename Done>
bool web_test_drive(WebTestCall& call, std::string& data, size_t room, Done done) {
    const int64_t give_up = web_port_now_ms() + WEB_TEST_WAIT_MS;
    CallerPort& port = *call.port;
    // Starts true so that the first poll does not sleep: the port may already hold input that the
    // descriptor no longer shows.
    bool filled = true;
    while (!done()) {
        const int64_t now = web_port_now_ms();
        if (now >= give_up) return false;
        // A negative port deadline means there is none. Otherwise the earlier of the two counts,
        // so that the port gets its turn in port_service on time even when nothing arrives.
        const int64_t deadline = port.port_deadline_ms() < 0 ? give_up : std::min(give_up, port.port_deadline_ms());
        // POLLOUT is asked for only while output is queued. A socket with room is always ready for
        // writing, and the poll would return at once every turn.
        pollfd fd{port.port_descriptor(), static_cast<short>(POLLIN | (port.port_queued() ? POLLOUT : 0)), 0};
        // The result is not needed, as the port is served after a time-out as well as after an
        // event. The max matters: a deadline already past would give a negative time, which poll
        // takes as waiting without end.
        poll(&fd, 1, filled ? 0 : static_cast<int>(std::max<int64_t>(0, deadline - now)));
        // Measured after `done()`, which may have emptied `data`; an older size would make
        // `filled` wrong.
        const size_t before = data.size();
        if (!port.port_receive(data, room) || !port.port_flush() || !port.port_service(web_port_now_ms())) return false;
        // Exactly `room` bytes suggest that more is held back. With a room of 3, "hello" may come
        // as "hel" first, and the rest is then fetched without waiting for the descriptor.
        filled = data.size() - before == room;
    }
    return true;
}

// Reads what the browser has been sent, without waiting, and takes its whole frames; false once it is closed.
bool web_test_hear(WebTestCall& call, std::vector<WebTestFrame>& frames) {
    char buffer[65536];
    ssize_t n;
    while ((n = recv(call.browser, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) call.heard.append(buffer, size_t(n));
    // Whole frames are taken even if the connection has just closed, so a last close frame is
    // still seen. An unfinished one stays in `call.heard` for the next call.
    for (WebTestFrame& frame : web_frames_take(call.heard)) frames.push_back(std::move(frame));
    return n != 0 && (n > 0 || errno == EAGAIN);
}

TEST(WebPort, TakesBytesWithinTheRoomAndTheSizeAsEvents) {
    WebTestCall call;
    web_test_call(call, ServeLimits{});
    EXPECT_EQ(call.port->window.terminal_type, "xterm-256color");
    EXPECT_FALSE(call.port->window.settled);
    // Four frames in one write: a size, keys, a text that is no size, and more keys. The nonsense
    // must neither end the call nor count as a size, nor may it show up among the keys.
    web_send(call.browser, web_client_frame(0x1, R"({"cols": 100, "rows": 30})") + web_client_frame(0x2, "hello") +
                               web_client_frame(0x1, "alert(1)") + web_client_frame(0x2, "\x1b[C"));
    std::string data;
    size_t most = 0;
    std::string taken;
    // With room for 3 bytes a turn, the 8 key bytes (5 and 3) take several turns. `data` is
    // emptied each time, so `most` is the largest single helping.
    ASSERT_TRUE(web_test_drive(call, data, 3, [&] {
        most = std::max(most, data.size());
        taken += data;
        data.clear();
        return taken.size() >= 8;
    }));
    EXPECT_EQ(taken, "hello\x1b[C");
    EXPECT_EQ(most, 3u);
    EXPECT_EQ(call.port->window.columns, 100);
    EXPECT_EQ(call.port->window.rows, 30);
    // One change and not two: the text that is no size has left the window alone.
    EXPECT_EQ(call.port->window.changes, 1u);
    EXPECT_TRUE(call.port->window.settled);
}

// A key or a size that comes while the node sends a frame is read with the
// frame's sending, so that the descriptor no longer shows it: the port says it holds it.
TEST(WebPort, SaysItHoldsAKeyOrASizeItReadWhileSending) {
    WebTestCall call;
    web_test_call(call, ServeLimits{});
    std::string data;
    // Takes whatever may be there already, so that the port starts out holding nothing and the
    // later answer can only come from the key.
    ASSERT_TRUE(call.port->port_receive(data, 4096));
    EXPECT_FALSE(call.port->port_holds_input());
    web_send(call.browser, web_client_frame(0x2, "\r"));
    pollfd fd{call.port->port_descriptor(), POLLIN, 0};
    // The key must have reached the kernel before the port sends; otherwise the send would find
    // nothing to read and the test would prove nothing.
    ASSERT_EQ(poll(&fd, 1, WEB_TEST_WAIT_MS), 1) << "the key never reached the node's side";
    ASSERT_TRUE(call.port->port_send("\x1b[1;14H>"));
    fd.revents = 0;
    // No wait: the bytes are gone from the descriptor because the port took them while sending. A
    // node that went by poll alone would sleep on a key already here, which is why it has to ask
    // port_holds_input.
    EXPECT_EQ(poll(&fd, 1, 0), 0) << "the key was not read with the frame's sending";
    EXPECT_TRUE(call.port->port_holds_input());
    ASSERT_TRUE(call.port->port_receive(data, 4096));
    EXPECT_EQ(data, "\r");
    EXPECT_FALSE(call.port->port_holds_input());

    // A size the page sends while the node sends is held as well, until the node takes what came.
    web_send(call.browser, web_client_frame(0x1, R"({"cols": 40, "rows": 12})"));
    fd.revents = 0;
    ASSERT_EQ(poll(&fd, 1, WEB_TEST_WAIT_MS), 1) << "the size never reached the node's side";
    ASSERT_TRUE(call.port->port_send("\x1b[1;14H<"));
    EXPECT_TRUE(call.port->port_holds_input());
    ASSERT_TRUE(call.port->port_receive(data, 4096));
    EXPECT_EQ(call.port->window.columns, 40);
    EXPECT_FALSE(call.port->port_holds_input());
}

TEST(WebPort, LeavesAFloodInTheKernelUntilTheNodeTakesIt) {
    WebTestCall call;
    web_test_call(call, ServeLimits{});
    std::string flood;
    // Each frame is 1032 bytes, 8 of header and mask and 1024 of keys, so the flood comes to
    // 103200 bytes.
    for (int i = 0; i < 100; ++i) flood += web_client_frame(0x2, std::string(1024, 'k'));
    web_send(call.browser, flood);
    std::string data;
    // A room of 0 takes nothing, yet the port must stay alive. Asking three times shows that
    // repeated calls do not read the flood on bit by bit.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(call.port->port_receive(data, 0));
    int waiting = 0;
    ASSERT_EQ(ioctl(call.port->port_descriptor(), FIONREAD, &waiting), 0);
    EXPECT_GT(waiting, 50 * 1024) << "the port read the flood on with no room for it";
    // Once there is room, all 102400 key bytes must come through, so holding back loses none.
    ASSERT_TRUE(web_test_drive(call, data, 4096, [&] { return data.size() == 100 * 1024; }));
}

TEST(WebPort, TellsAResizeAfterTheBarIsShown) {
    WebTestCall call;
    web_test_call(call, ServeLimits{});
    web_send(call.browser, web_client_frame(0x1, R"({"cols": 80, "rows": 24})"));
    std::string data;
    // The first size has to be counted before anything is sent, so that the second one below can
    // only be the resize that follows the output.
    ASSERT_TRUE(web_test_drive(call, data, 4096, [&] { return call.port->window.changes == 1; }));
    ASSERT_TRUE(call.port->port_send("[ Yes ]  No"));
    std::vector<WebTestFrame> frames;
    ASSERT_TRUE(web_test_drive(call, data, 4096, [&] { return web_test_hear(call, frames) && !frames.empty(); }));
    EXPECT_EQ(frames[0].opcode, 0x2);
    EXPECT_EQ(frames[0].payload, "[ Yes ]  No");
    web_send(call.browser, web_client_frame(0x1, R"({"cols": 132, "rows": 43})"));
    ASSERT_TRUE(web_test_drive(call, data, 4096, [&] { return call.port->window.changes == 2; }));
    EXPECT_EQ(call.port->window.columns, 132);
    EXPECT_EQ(call.port->window.rows, 43);
}

TEST(WebPort, WritesOnlyAsFastAsThePageReads) {
    WebTestCall call;
    web_test_call(call, ServeLimits{});
    // The page reads nothing: what the node sends piles up in the kernel
    // until the port keeps output queued, and the node (which waits while it
    // is queued) sends no more.
    const std::string screen(65536, 'x');
    // 256 MiB, or 4096 screens, is far more than is expected to fit in the kernel's buffers. It
    // only ends the loop if the port never reports queued output, and the assertion after it then
    // fails.
    constexpr size_t SENT_MAX = 256u << 20;
    size_t sent = 0;
    while (call.port->port_queued() == 0 && sent < SENT_MAX) {
        ASSERT_TRUE(call.port->port_send(screen));
        sent += screen.size();
    }
    ASSERT_GT(call.port->port_queued(), 0u) << "the port took " << sent << " bytes with none read";
    // A flush that cannot write because the page reads nothing is still a success: a full socket
    // is no reason to end the call, and the output stays queued.
    EXPECT_TRUE(call.port->port_flush());
    EXPECT_GT(call.port->port_queued(), 0u);
    EXPECT_TRUE(call.port->port_undelivered());
    // Once the page reads, everything reaches it.
    size_t heard = 0;
    std::vector<WebTestFrame> frames;
    std::string data;
    ASSERT_TRUE(web_test_drive(call, data, 4096, [&] {
        web_test_hear(call, frames);
        // Only payload is counted, as `sent` counts what was given to the port without the frame
        // headers.
        for (const WebTestFrame& frame : frames) heard += frame.payload.size();
        frames.clear();
        return heard == sent;
    }));
    EXPECT_EQ(call.port->port_queued(), 0u);
}

TEST(WebPort, PingsASilentPageAndDropsItWhenItStaysSilent) {
    WebTestCall call;
    ServeLimits limits;
    // A short silence keeps the test quick, as two of them have to pass before the second ping.
    limits.web_silence_ms = 200;
    web_test_call(call, limits);
    // The first ping is answered, which counts as heard; the second is not.
    int pings = 0;
    std::string data;
    std::vector<WebTestFrame> frames;
    ASSERT_TRUE(web_test_drive(call, data, 4096, [&] {
        web_test_hear(call, frames);
        for (const WebTestFrame& frame : frames) {
            // Pings are counted only when the opcode fits, and only the first is answered, with a
            // pong that carries the ping's own payload as the protocol asks.
            if (frame.opcode == 0x9 && ++pings == 1) web_send(call.browser, web_client_frame(0xA, frame.payload));
        }
        frames.clear();
        return pings == 2;
    })) << "dropped after " << pings << " pings";
    // The condition never holds, so false can mean that the port ended or that time ran out. The
    // close seen from the browser's end settles which.
    EXPECT_FALSE(web_test_drive(call, data, 4096, [] { return false; }));
    bool closed = false;
    web_receive(call.browser, WEB_TEST_WAIT_MS, [](const std::string&) { return false; }, &closed);
    EXPECT_TRUE(closed);
}

TEST(WebPort, ClosesOnAMessageOverTheCap) {
    WebTestCall call;
    web_test_call(call, ServeLimits{});
    // One byte over the cap, so a limit that is off by one lets it through and fails the test.
    web_send(call.browser, web_client_frame(0x2, std::string(WEB_MESSAGE_MAX + 1, 'x')));
    std::string data;
    EXPECT_FALSE(web_test_drive(call, data, 4096, [] { return false; }));
    std::vector<WebTestFrame> frames;
    web_receive(call.browser, WEB_TEST_WAIT_MS, [&](const std::string& received) {
        call.heard += received;
        return false;
    });
    frames = web_frames_take(call.heard);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().opcode, 0x8);
    // A close frame's payload begins with its status code, highest byte first: 0x03 0xF1 is 3 *
    // 256 + 241 = 1009.
    EXPECT_EQ(frames.back().payload.substr(0, 2), "\x03\xf1");  // 1009, message too big
}

TEST(WebDoor, TurnsAwayWithOneMessageAndAClose) {
    int port = 0;
    const int listener = web_test_listen(port);
    const int browser = web_test_connect(port);
    DoorArrival arrival;
    arrival.socket = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    arrival.peer = "127.0.0.1:1";
    close(listener);
    arrival.handed = web_upgrade_request("/ws", "");
    ServeLimits limits;
    limits.close_drain_ms = 100;
    WebDoor door(-1, -1, limits, {});
    // The browser reads only after this call has returned, so turning a caller away must not
    // depend on its reading. The upgrade is still completed first, since a page can show text only
    // from an open WebSocket.
    door.door_turn_away(arrival, "All nodes are busy for %p");
    EXPECT_EQ(arrival.peer, "127.0.0.1:1");
    bool closed = false;
    std::string heard = web_receive(browser, WEB_TEST_WAIT_MS, [](const std::string&) { return false; }, &closed);
    EXPECT_TRUE(closed);
    ASSERT_TRUE(heard.starts_with("HTTP/1.1 101"));
    heard.erase(0, heard.find("\r\n\r\n") + 4);
    const std::vector<WebTestFrame> frames = web_frames_take(heard);
    // Exactly one message and one close, in that order. The count is asserted before the frames
    // are indexed.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, 0x2);
    EXPECT_EQ(frames[0].payload, "All nodes are busy for 127.0.0.1\r\n");  // the busy text's %p, its line break
    EXPECT_EQ(frames[1].opcode, 0x8);
    close(browser);
}

}  // namespace
