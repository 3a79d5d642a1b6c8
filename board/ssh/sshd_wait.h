// Deadlines of the SSH door's waits, on the steady clock.
#pragma once

#include <algorithm>
#include <chrono>

using SshdDeadline = std::chrono::steady_clock::time_point;

// The moment `limit_ms` from now.
inline SshdDeadline sshd_deadline(int limit_ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
}

// Milliseconds left before `deadline`, at least 0.
inline int sshd_ms_left(SshdDeadline deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
}
