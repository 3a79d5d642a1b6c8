#include "board/ssh/sshd_host_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <libssh/libssh.h>

namespace {

// Writes a new Ed25519 key to `path`, created with mode 0600 and never over an existing file.
bool sshd_host_key_make(const std::string& path, ssh_key& key, std::string& error) {
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) {
        error = "cannot make an SSH host key";
        return false;
    }
    char* text = nullptr;
    if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &text) != SSH_OK) {
        error = "cannot write the SSH host key";
        return false;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool written = fd >= 0;
    if (written) {
        const size_t size = std::strlen(text);
        written = write(fd, text, size) == static_cast<ssize_t>(size);
        written = close(fd) == 0 && written;
    }
    if (!written) error = "cannot write the SSH host key " + path + ": " + std::strerror(errno);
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

}  // namespace

bool sshd_host_key_load(const std::string& path, SshdHostKey& host_key, std::string& error) {
    ssh_key key = nullptr;
    struct stat status{};
    if (stat(path.c_str(), &status) != 0) {
        if (errno != ENOENT) {
            error = "cannot read the SSH host key " + path + ": " + std::strerror(errno);
            return false;
        }
        if (!sshd_host_key_make(path, key, error)) {
            ssh_key_free(key);
            return false;
        }
        host_key.made = true;
    } else {
        if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            error = "the SSH host key " + path + " can be read or written by others; chmod 600 it";
            return false;
        }
        if (ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK ||
            !ssh_key_is_private(key)) {
            ssh_key_free(key);
            error = "the SSH host key " + path + " holds no private key";
            return false;
        }
    }
    host_key.key = key;
    host_key.fingerprint = sshd_host_key_fingerprint(key);
    return true;
}

void sshd_host_key_free(SshdHostKey& host_key) {
    ssh_key_free(host_key.key);
    host_key.key = nullptr;
}
