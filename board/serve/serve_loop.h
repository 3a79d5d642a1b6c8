// The server's loop over its epoll set (serve_loop.cpp).
#pragma once

#include "board/serve/serve_state.h"

// Makes the epoll set and watches the signals and the doors; false when it cannot be had.
bool serve_loop_open(ServeServer& server);

// Runs the loop until the stop is over: every node logged, every spawner ended.
void serve_loop(ServeServer& server);

// Takes what waits on the epoll set but the doors, without waiting: the
// nodes that ended meanwhile give their numbers back before a caller is turned away.
void serve_take_pending(ServeServer& server);
