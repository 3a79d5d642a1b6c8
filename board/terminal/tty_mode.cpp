// Raw mode and its restoration. The signal handler does only what is
// async-signal-safe: tcsetattr, write, then the default action of the signal.
#include "board/terminal/tty_mode.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <unistd.h>

namespace {

// What a terminal needs to look normal again: colours reset, cursor shown, a fresh line.
constexpr char TTY_FAREWELL[] = "\x1b[0m\x1b[?25h\r\n";

constexpr std::array<int, 4> TTY_ENDING_SIGNALS = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The one terminal in raw mode, as the signal handler needs it.
volatile sig_atomic_t tty_signal_fd = -1;
termios tty_signal_saved{};
std::array<struct sigaction, TTY_ENDING_SIGNALS.size()> tty_previous_actions{};

// Writes what makes the terminal look normal again; nothing to do if it fails.
void tty_write_farewell(int fd) {
    ssize_t ignored = write(fd, TTY_FAREWELL, sizeof TTY_FAREWELL - 1);
    (void)ignored;
}

// Restores the terminal, then lets the signal end the process as it would have.
void tty_on_ending_signal(int signal_number) {
    const int fd = tty_signal_fd;
    if (fd >= 0) {
        tty_write_farewell(fd);  // while output is still raw, so it arrives as it is
        tcsetattr(fd, TCSANOW, &tty_signal_saved);
    }
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

}  // namespace

TtyRawMode::~TtyRawMode() {
    tty_raw_leave(*this);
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
    tty_signal_saved = mode.saved;
    tty_signal_fd = fd;
    struct sigaction action {};
    action.sa_handler = tty_on_ending_signal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < TTY_ENDING_SIGNALS.size(); ++i)
        sigaction(TTY_ENDING_SIGNALS[i], &action, &tty_previous_actions[i]);
    if (tcsetattr(fd, TCSANOW, &raw) != 0) {  // keys typed ahead stay
        error = std::string("cannot put the terminal into raw mode: ") + std::strerror(errno);
        for (size_t i = 0; i < TTY_ENDING_SIGNALS.size(); ++i)
            sigaction(TTY_ENDING_SIGNALS[i], &tty_previous_actions[i], nullptr);
        tty_signal_fd = -1;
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
    for (size_t i = 0; i < TTY_ENDING_SIGNALS.size(); ++i)
        sigaction(TTY_ENDING_SIGNALS[i], &tty_previous_actions[i], nullptr);
    mode.active = false;
}
