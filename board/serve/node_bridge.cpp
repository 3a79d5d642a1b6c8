/*
 * Joins a relay thread and a blocking node_call through a socket pair, so that either side's
 * ending reaches the other.
 */
#include "board/serve/node_bridge.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

NodeOutcome node_bridge_call(const std::function<void(int node_socket)>& relay, int stop_signals, int node_number,
                             const ServeOptions& options, const ModuleImage& image) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        NodeOutcome outcome;
        outcome.failure = "cannot make the node's socket pair";
        return outcome;
    }
    std::thread relaying([&relay, relay_end = ends[1]] {
        relay(relay_end);
        // Gives node_call end of file while the descriptor stays open until the join.
        shutdown(relay_end, SHUT_RDWR);
    });
    NodeOutcome outcome = node_call(ends[0], stop_signals, node_number, options, image);
    // node_call has closed ends[0] by now, which lets the relay finish.
    relaying.join();
    close(ends[1]);
    return outcome;
}
