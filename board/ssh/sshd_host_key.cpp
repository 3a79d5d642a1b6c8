#include "board/ssh/sshd_host_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <libssh/libssh.h>

namespace {

// A key file is small; anything beyond this is no key.
constexpr size_t SSHD_KEY_FILE_MAX = 64 * 1024;

// What the checking child found, as it writes it on its pipe.
struct SshdKeyReport {
    bool usable = false;
    bool made = false;
    dev_t device = 0;  // the file checked, so the server opens that one and no other
    ino_t inode = 0;
    std::string fingerprint;  // or the error when not usable
};

// True when the mode lets no one but the owner read or write the file.
bool sshd_key_mode_private(mode_t mode) {
    return (mode & (S_IRWXG | S_IRWXO)) == 0;
}

// What a file of `mode` that is no regular file is, in the words of a refusal.
const char* sshd_key_file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a file of an unknown kind";
}

// The refusal of a key path of `mode` that is no regular file.
std::string sshd_key_not_regular(const std::string& path, mode_t mode) {
    return "the SSH host key " + path + " is " + sshd_key_file_kind(mode) + ", not a regular file";
}

// Opens the key file at `path` read-only without ever waiting: a FIFO would
// hold open() until some writer came, so it is opened without blocking, and
// the descriptor is then a plain read-only one; `status` is what it opened.
// -1 with errno set when it cannot be opened.
int sshd_key_open_unblocked(const std::string& path, struct stat& status) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    if (fstat(fd, &status) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        const int failure = errno;
        close(fd);
        errno = failure;
        return -1;
    }
    return fd;
}

// Writes a new Ed25519 key to `path`, created with mode 0600 and never over an existing file.
bool sshd_host_key_make(const std::string& path, std::string& error) {
    ssh_key key = nullptr;
    char* text = nullptr;
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK ||
        ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &text) != SSH_OK) {
        ssh_key_free(key);
        error = "cannot make an SSH host key";
        return false;
    }
    ssh_key_free(key);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool written = fd >= 0;
    if (written) {
        const size_t size = std::strlen(text);
        written = write(fd, text, size) == static_cast<ssize_t>(size);
        written = close(fd) == 0 && written;
    }
    if (!written) error = "cannot write the SSH host key " + path + ": " + std::strerror(errno);
    explicit_bzero(text, std::strlen(text));
    ssh_string_free_char(text);
    return written;
}

// The key's SHA-256 fingerprint, "SHA256:" and unpadded base64.
std::string sshd_host_key_fingerprint(ssh_key key) {
    ssh_key public_key = nullptr;
    unsigned char* hash = nullptr;
    size_t length = 0;
    std::string fingerprint;
    if (ssh_pki_export_privkey_to_pubkey(key, &public_key) == SSH_OK &&
        ssh_get_publickey_hash(public_key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) == 0) {
        char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
        if (text) fingerprint = text;
        ssh_string_free_char(text);
        ssh_clean_pubkey_hash(&hash);
    }
    ssh_key_free(public_key);
    return fingerprint;
}

// In the checking child: makes the key when the file is missing, then checks it.
SshdKeyReport sshd_host_key_check(const std::string& path) {
    SshdKeyReport report;
    struct stat status{};
    if (stat(path.c_str(), &status) != 0) {
        if (errno != ENOENT) {
            report.fingerprint = "cannot read the SSH host key " + path + ": " + std::strerror(errno);
            return report;
        }
        if (!sshd_host_key_make(path, report.fingerprint)) return report;
        report.made = true;
    } else if (!S_ISREG(status.st_mode)) {
        // Refused before it is opened; a socket could not be opened at all.
        report.fingerprint = sshd_key_not_regular(path, status.st_mode);
        return report;
    }
    const int fd = sshd_key_open_unblocked(path, status);
    if (fd < 0) {
        report.fingerprint = "cannot read the SSH host key " + path + ": " + std::strerror(errno);
        return report;
    }
    // What was put in its place since the look above is refused as well.
    if (!S_ISREG(status.st_mode)) {
        close(fd);
        report.fingerprint = sshd_key_not_regular(path, status.st_mode);
        return report;
    }
    // Whether it is a key at all comes first: a chmod would not make a wrong file right.
    ssh_key key = sshd_host_key_read(fd);
    close(fd);
    if (!key) {
        report.fingerprint = "the SSH host key " + path + " holds no private key";
        return report;
    }
    if (!sshd_key_mode_private(status.st_mode)) {
        ssh_key_free(key);
        report.fingerprint = "the SSH host key " + path + " can be read or written by others; chmod 600 it";
        return report;
    }
    report.fingerprint = sshd_host_key_fingerprint(key);
    ssh_key_free(key);
    report.usable = true;
    report.device = status.st_dev;
    report.inode = status.st_ino;
    return report;
}

// The report as one line of text: "usable made device inode fingerprint-or-error".
std::string sshd_key_report_text(const SshdKeyReport& report) {
    return std::to_string(report.usable) + " " + std::to_string(report.made) + " " +
           std::to_string(report.device) + " " + std::to_string(report.inode) + " " + report.fingerprint;
}

// Reads the report back from its text; false when it is not one.
bool sshd_key_report_parse(const std::string& text, SshdKeyReport& report) {
    int usable = 0, made = 0, used = 0;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(text.c_str(), "%d %d %llu %llu %n", &usable, &made, &device, &inode, &used) != 4) return false;
    report.usable = usable == 1;
    report.made = made == 1;
    report.device = static_cast<dev_t>(device);
    report.inode = static_cast<ino_t>(inode);
    report.fingerprint = text.substr(static_cast<size_t>(used));
    return true;
}

// Runs the check in a child that exits at once, and reads its report.
bool sshd_host_key_check_apart(const std::string& path, SshdKeyReport& report, std::string& error) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error = std::string("cannot check the SSH host key: ") + std::strerror(errno);
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        error = std::string("cannot check the SSH host key: ") + std::strerror(errno);
        return false;
    }
    if (child == 0) {
        close(pipe_fds[0]);
        const std::string text = sshd_key_report_text(sshd_host_key_check(path));
        const bool sent = write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        _exit(sent ? 0 : 1);
    }
    close(pipe_fds[1]);
    std::string text;
    char buffer[1024];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) != 0) {
        if (n > 0) text.append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR) break;
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !sshd_key_report_parse(text, report)) {
        error = "cannot check the SSH host key " + path;
        return false;
    }
    if (!report.usable) {
        error = report.fingerprint;
        return false;
    }
    return true;
}

}  // namespace

bool sshd_host_key_open(const std::string& path, SshdHostKey& host_key, std::string& error) {
    SshdKeyReport report;
    if (!sshd_host_key_check_apart(path, report, error)) return false;
    struct stat status{};
    const int fd = sshd_key_open_unblocked(path, status);
    if (fd < 0) {
        error = "cannot read the SSH host key " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode) || !sshd_key_mode_private(status.st_mode) || status.st_dev != report.device ||
        status.st_ino != report.inode) {
        close(fd);
        error = "the SSH host key " + path + " changed while it was checked";
        return false;
    }
    host_key.descriptor = fd;
    host_key.fingerprint = report.fingerprint;
    host_key.made = report.made;
    return true;
}

void sshd_host_key_close(SshdHostKey& host_key) {
    if (host_key.descriptor >= 0) close(host_key.descriptor);
    host_key.descriptor = -1;
}

ssh_key_struct* sshd_host_key_read(int descriptor) {
    char text[SSHD_KEY_FILE_MAX + 1];
    size_t size = 0;
    while (size < SSHD_KEY_FILE_MAX) {
        const ssize_t n = pread(descriptor, text + size, SSHD_KEY_FILE_MAX - size, static_cast<off_t>(size));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            size = 0;
            break;
        }
        size += static_cast<size_t>(n);
    }
    text[size] = '\0';
    ssh_key key = nullptr;
    if (size == 0 || size == SSHD_KEY_FILE_MAX ||
        ssh_pki_import_privkey_base64(text, nullptr, nullptr, nullptr, &key) != SSH_OK || !ssh_key_is_private(key)) {
        ssh_key_free(key);
        key = nullptr;
    }
    explicit_bzero(text, size);
    return key;
}
