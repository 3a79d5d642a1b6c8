// host_poll_key on top of a BoardLink, with the pacing that makes a waiting
// prompt cost no CPU and the module's 1000-poll wait behind an ESC last the
// ESC wait time in as few sleeps as possible.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "board/session/board_link.h"

// The module's wait for the character behind an ESC, in polls.
inline constexpr uint16_t SESSION_ESC_WAIT_POLLS = 1000;

struct SessionPoll {
    BoardLink* link = nullptr;
    uint16_t esc_wait_ms = 0;  // how long the polls of the module's wait behind an ESC last
    // Empty polls the module may still spend in its wait behind the last ESC
    // handed over; 0 when it cannot be in that wait.
    uint16_t esc_polls_left = 0;
    int64_t esc_deadline_ms = 0;  // on the link's clock: when that wait's time is over
    bool behind_esc_told = false;  // the link was told the module may wait behind an ESC
    // The handler took a local key that read_key has not seen yet: it sees it
    // only at an empty poll outside the ESC wait, so that poll must not block.
    bool local_key_taken = false;
    std::jmp_buf abandon;  // where the run goes when the link reports END
};

// The poll that host_poll_key of the running module reaches; null otherwise.
extern SessionPoll* session_poll_state;

// The host_poll_key operation. Input that waits is returned at once. An empty
// poll while the module may be inside its wait behind an ESC waits for input
// until the ESC wait time after that ESC is over (link_wait) and returns 0;
// once that time is over, the rest of the wait's polls return 0 at once, so
// the whole wait is one sleep. Every other empty poll hands the screen to the
// link (link_frame) and waits for input without limit, unless a local key
// taken meanwhile waits for read_key. A local key goes to the installed
// HANDLER_LOCAL_KEY handler: taken, the poll returns 0; declined, it goes on
// waiting. END leaves the module through `abandon`.
uint8_t session_poll_key();
