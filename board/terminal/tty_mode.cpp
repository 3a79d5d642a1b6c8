// Raw mode and its restoration. The signal handler does only what is
// async-signal-safe: write, tcsetattr, sigaction, raise.
#include "board/terminal/tty_mode.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "board/session/session.h"

namespace {

// What a terminal needs to look normal again: colours reset, cursor shown, a fresh line.
constexpr char TTY_FAREWELL[] = "\x1b[0m\x1b[?25h\r\n";

// The signals that end the process: asked to (from outside, or Ctrl-C, the
// one key that signals in raw mode), or because a module crashed.
constexpr std::array<int, 9> TTY_ENDING_SIGNALS = {SIGINT,  SIGTERM, SIGHUP, SIGQUIT, SIGSEGV,
                                                   SIGBUS,  SIGFPE,  SIGILL, SIGABRT};

// The one terminal in raw mode, as the signal handler needs it.
volatile sig_atomic_t tty_signal_fd = -1;
volatile sig_atomic_t tty_wake_write_fd = -1;  // the write end of the raw mode's wake pipe
termios tty_signal_saved{};
std::array<struct sigaction, TTY_ENDING_SIGNALS.size()> tty_previous_actions{};
std::array<bool, TTY_ENDING_SIGNALS.size()> tty_caught{};

// Writes what makes the terminal look normal again; nothing to do if it fails.
void tty_write_farewell(int fd) {
    ssize_t ignored = write(fd, TTY_FAREWELL, sizeof TTY_FAREWELL - 1);
    (void)ignored;
}

// Puts back the handlers that were in force before raw mode.
void tty_restore_handlers() {
    for (size_t i = 0; i < TTY_ENDING_SIGNALS.size(); ++i) {
        if (tty_caught[i]) sigaction(TTY_ENDING_SIGNALS[i], &tty_previous_actions[i], nullptr);
        tty_caught[i] = false;
    }
}

// Restores the terminal, then hands the signal to what would have had it
// (the default action, or a handler installed before, such as a sanitizer's).
void tty_on_ending_signal(int signal_number) {
    tty_signal_restore();
    tty_restore_handlers();
    raise(signal_number);
}

// Ctrl-C: a run in progress is stopped and hands the terminal back on its
// way out, whatever the module does; outside a run it ends the process.
void tty_on_interrupt(int signal_number, siginfo_t*, void* context) {
    if (session_interrupt(context)) {
        const char byte = 0;
        if (tty_wake_write_fd >= 0 && write(tty_wake_write_fd, &byte, 1) < 0) {
            // A full pipe already holds a wake-up.
        }
        return;
    }
    tty_on_ending_signal(signal_number);
}

// Closes the wake pipe, once no handler writes to it.
void tty_wake_close(TtyRawMode& mode) {
    tty_wake_write_fd = -1;
    for (int* fd : {&mode.wake_fd, &mode.wake_write_fd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

}  // namespace

void tty_signal_restore() {
    const int fd = tty_signal_fd;
    if (fd < 0) return;
    tty_write_farewell(fd);  // while output is still raw, so it arrives as it is
    tcsetattr(fd, TCSANOW, &tty_signal_saved);
    tty_signal_fd = -1;
}

bool tty_same_mode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

void tty_hand_back(int fd, const termios& saved) {
    tty_write_farewell(fd);
    tcsetattr(fd, TCSANOW, &saved);
}

TtyRawMode::~TtyRawMode() {
    tty_raw_leave(*this);
    tty_wake_close(*this);  // prepared, never entered
}

bool tty_raw_prepare(TtyRawMode& mode, std::string& error) {
    if (mode.wake_fd >= 0) return true;
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("cannot make the pipe that wakes a stopped run: ") + std::strerror(errno);
        return false;
    }
    mode.wake_fd = wake[0];
    mode.wake_write_fd = wake[1];
    return true;
}

bool tty_raw_enter(TtyRawMode& mode, int fd, std::string& error) {
    if (tcgetattr(fd, &mode.saved) != 0) {
        error = std::string("not a terminal: ") + std::strerror(errno);
        return false;
    }
    termios raw = mode.saved;
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Ctrl-C alone still signals: a module that never asks for a key cannot
    // hold the terminal. Every other key that signals reaches the run as a byte.
    raw.c_lflag |= ISIG;
    raw.c_cc[VINTR] = 0x03;
    raw.c_cc[VQUIT] = _POSIX_VDISABLE;
    raw.c_cc[VSUSP] = _POSIX_VDISABLE;
    if (!tty_raw_prepare(mode, error)) return false;
    tty_wake_write_fd = mode.wake_write_fd;
    tty_signal_saved = mode.saved;
    tty_signal_fd = fd;
    struct sigaction action {};
    action.sa_handler = tty_on_ending_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction interrupt {};
    interrupt.sa_sigaction = tty_on_interrupt;
    interrupt.sa_flags = SA_SIGINFO;
    sigemptyset(&interrupt.sa_mask);
    for (size_t i = 0; i < TTY_ENDING_SIGNALS.size(); ++i) {
        // A signal ignored when board started (as by nohup) stays ignored.
        sigaction(TTY_ENDING_SIGNALS[i], nullptr, &tty_previous_actions[i]);
        if (tty_previous_actions[i].sa_handler == SIG_IGN) continue;
        sigaction(TTY_ENDING_SIGNALS[i], TTY_ENDING_SIGNALS[i] == SIGINT ? &interrupt : &action, nullptr);
        tty_caught[i] = true;
    }
    if (tcsetattr(fd, TCSANOW, &raw) != 0) {  // keys typed ahead stay
        error = std::string("cannot put the terminal into raw mode: ") + std::strerror(errno);
        tty_restore_handlers();
        tty_signal_fd = -1;
        tty_wake_close(mode);
        return false;
    }
    mode.fd = fd;
    mode.active = true;
    mode.display_clean = true;
    return true;
}

void tty_raw_leave(TtyRawMode& mode) {
    if (!mode.active) return;
    if (!mode.display_clean) tty_write_farewell(mode.fd);
    tcsetattr(mode.fd, TCSADRAIN, &mode.saved);
    tty_signal_fd = -1;
    tty_restore_handlers();
    tty_wake_close(mode);
    mode.active = false;
}
