// A door kind registered from the test tree alone is served as the built-in
// ones are: its own program is the real server with the kind's row linked
// in (run as `serve` by the test itself), its spawner the real spawner
// with the same row, and a caller of it gets a node, a bar and an answer,
// logged and counted under the kind's name.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <filesystem>
#include <string>

#include "board/frontend/frontend_cli.h"
#include "board/serve/serve_command.h"
#include "board/serve/serve_server.h"
#include "serve_process.h"
#include "telnet_caller.h"

namespace {

// Reads from `fd` until what came holds `text`, up to ten seconds; what came.
std::string door_kind_read_until(int fd, const std::string& text) {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        char bytes[4096];
        const ssize_t n = read(fd, bytes, sizeof bytes);
        if (n <= 0) break;
        seen.append(bytes, static_cast<size_t>(n));
    }
    return seen;
}

TEST(ServeDoorKind, AKindOfTheTestsOwnIsServedLoggedAndCounted) {
    ServeProcess server;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    ASSERT_TRUE(serve_spawn(server, {self, "serve", serve_module("bar-jnc"), "--listen", "127.0.0.1:0",
                                     "--metrics", "127.0.0.1:0"}));
    // Telnet's line, then the kind's, then the metrics endpoint's.
    int port = 0;
    int metrics = 0;
    for (int k = 0; k < 3; ++k) {
        const std::string line = serve_next_line(server, 10000);
        const int at = line.starts_with("listening on ") ? std::stoi(line.substr(line.rfind(':') + 1)) : 0;
        if (line.ends_with(" (raw)")) port = at;
        if (line.ends_with(" (metrics)")) metrics = at;
    }
    ASSERT_GT(port, 0);
    ASSERT_GT(metrics, 0);
    const int caller = caller_dial(port);
    ASSERT_GE(caller, 0);
    EXPECT_NE(door_kind_read_until(caller, "ein   ").find("Welcome to the board, node 1."), std::string::npos);
    ASSERT_EQ(write(caller, "\r", 1), 1);
    EXPECT_NE(door_kind_read_until(caller, "Your answer: j").find("Your answer: j"), std::string::npos);
    close(caller);
    const std::string line = serve_next_line(server, 10000);
    EXPECT_NE(line.find("node=1 peer=127.0.0.1:"), std::string::npos) << line;
    EXPECT_NE(line.find(" via=raw answer=j "), std::string::npos) << line;
    const int scraper = caller_dial(metrics);
    ASSERT_GE(scraper, 0);
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: board\r\n\r\n";
    ASSERT_EQ(write(scraper, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    const std::string counted = "board_calls_total{door=\"raw\",ended=\"answered\"} 1\n";
    EXPECT_NE(door_kind_read_until(scraper, counted).find(counted), std::string::npos);
    close(scraper);
    EXPECT_EQ(serve_stop(server, 10000), 0);
}

}  // namespace

// The test program, and the server it starts when its first word is "serve".
int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "serve") {
        CLI::App app("door kind test server", "board");
        app.require_subcommand(1);
        cli_add_serve_command(app, serve_run);
        return frontend_cli_parse(app, argc, argv);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
