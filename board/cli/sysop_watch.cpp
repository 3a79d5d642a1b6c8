#include "board/cli/sysop_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include "board/cli/sysop_link.h"
#include "board/frontend/frontend_io.h"
#include "board/frontend/frontend_report.h"

namespace {

// The sysop's terminal while it shows a node: the screen of its own (the
// alternate screen) once the first frame comes, keys neither echoed nor
// gathered into lines; handed back as it was when this goes.
struct SysopScreen {
    bool drawing = false;  // the alternate screen is on
    bool keys_set = false; // the terminal's modes were changed
    termios before{};

    SysopScreen() {
        if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &before) == 0) {
            termios quiet = before;
            quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ICANON));
            keys_set = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
        }
    }
    SysopScreen(const SysopScreen&) = delete;
    SysopScreen& operator=(const SysopScreen&) = delete;
    ~SysopScreen() {
        if (drawing) frontend_write_all(STDOUT_FILENO, "\x1b[0m\x1b[?25h\x1b[?1049l");
        if (keys_set) tcsetattr(STDIN_FILENO, TCSANOW, &before);
    }
};

// The signals that end a watch, read from a signalfd while they are blocked.
struct SysopSignals {
    sigset_t set{};
    sigset_t previous{};
    int fd = -1;

    SysopSignals() {
        sigemptyset(&set);
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, signal_number);
        sigprocmask(SIG_BLOCK, &set, &previous);
        fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    SysopSignals(const SysopSignals&) = delete;
    SysopSignals& operator=(const SysopSignals&) = delete;
    ~SysopSignals() {
        if (fd >= 0) close(fd);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
    }
};

// Length of the CSI sequence at the start of `rest` (ESC [ parameters,
// intermediates, a final byte); 0 when it is none, or cut short.
size_t sysop_csi_length(std::string_view rest) {
    if (rest.size() < 2 || rest[0] != '\x1b' || rest[1] != '[') return 0;
    for (size_t at = 2; at < rest.size(); ++at) {
        const unsigned char byte = static_cast<unsigned char>(rest[at]);
        if (byte >= 0x40 && byte <= 0x7e) return at + 1;
        if (byte < 0x20 || byte > 0x3f) return 0;
    }
    return 0;
}

// Length of the control string at the start of `rest` (ESC ], ESC P, ...: a
// title, a clipboard write, a device request) up to and with its BEL or
// ESC \ ; all of `rest` when it is not ended.
size_t sysop_string_length(std::string_view rest) {
    for (size_t at = 2; at < rest.size(); ++at) {
        if (rest[at] == '\a') return at + 1;
        if (rest[at] == '\x1b' && at + 1 < rest.size() && rest[at + 1] == '\\') return at + 2;
    }
    return rest.size();
}

// How the watch ended.
enum class SysopWatchEnd : uint8_t { stopped, call_over, refused, output_gone };

}  // namespace

std::string sysop_watch_safe(std::string_view frame) {
    std::string safe;
    safe.reserve(frame.size());
    for (size_t at = 0; at < frame.size();) {
        const unsigned char byte = static_cast<unsigned char>(frame[at]);
        if (byte != '\x1b') {
            if (byte >= 0x20 && byte != 0x7f) safe.push_back(static_cast<char>(byte));
            if (byte == '\r' || byte == '\n') safe.push_back(static_cast<char>(byte));
            ++at;
            continue;
        }
        const std::string_view rest = frame.substr(at);
        const size_t csi = sysop_csi_length(rest);
        if (csi > 0) {
            safe.append(rest.substr(0, csi));
            at += csi;
        } else if (rest.size() >= 2 && std::string_view("]PX^_").find(rest[1]) != std::string_view::npos) {
            at += sysop_string_length(rest);
        } else {
            at += std::min<size_t>(rest.size(), 2);  // ESC and the byte it introduces
        }
    }
    return safe;
}

int sysop_watch_run(const std::string& path, uint32_t node) {
    SysopSignals signals;
    SysopLink link;
    std::string error;
    if (!sysop_link_ask(link, path, ControlType::watch, node, error)) {
        frontend_complain("watch", error);
        return SYSOP_UNREACHABLE;
    }
    SysopWatchEnd end = SysopWatchEnd::stopped;
    std::string why;
    {
        SysopScreen screen;
        for (bool watching = true; watching;) {
            pollfd fds[3] = {{link.socket, POLLIN, 0}, {signals.fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
            // Keys are read and dropped, so that they reach neither the caller nor the shell afterwards.
            const nfds_t count = screen.keys_set ? 3 : 2;
            if (poll(fds, count, -1) < 0) continue;
            if (fds[1].revents & POLLIN) {
                // Taken, so that it does not strike once the mask is restored.
                signalfd_siginfo info;
                if (read(signals.fd, &info, sizeof info) > 0) break;
            }
            if (count == 3 && (fds[2].revents & POLLIN)) {
                char keys[256];
                if (read(STDIN_FILENO, keys, sizeof keys) <= 0) screen.keys_set = false;
            }
            if (fds[0].revents == 0) continue;
            PortMessage answer;
            const PortRead read = sysop_link_answer(link, answer);
            if (read == PortRead::refused || read == PortRead::none) continue;
            if (read != PortRead::taken) {
                end = SysopWatchEnd::call_over;
                break;
            }
            switch (static_cast<ControlType>(answer.type)) {
            case ControlType::refused:
                end = SysopWatchEnd::refused;
                why = std::move(answer.fields[0]);
                watching = false;
                break;
            case ControlType::frame: {
                std::string out;
                if (!screen.drawing) out = "\x1b[?1049h\x1b[0m\x1b[2J";
                screen.drawing = true;
                out += sysop_watch_safe(answer.fields[0]);
                if (!frontend_write_all(STDOUT_FILENO, out)) {
                    end = SysopWatchEnd::output_gone;
                    watching = false;
                }
                break;
            }
            default: break;
            }
        }
    }
    switch (end) {
    case SysopWatchEnd::refused: frontend_complain("watch", why); return SYSOP_REFUSED;
    case SysopWatchEnd::call_over:
        frontend_complain("watch", "node " + std::to_string(node) + "'s call is over");
        return 0;
    case SysopWatchEnd::output_gone: return SYSOP_UNREACHABLE;
    case SysopWatchEnd::stopped: return 0;
    }
    return 0;
}
