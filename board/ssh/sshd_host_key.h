// The SSH server's host key. The server never reads it: a short-lived child
// checks the file (or makes an Ed25519 key there, mode 0600, when there is
// none) and reports its fingerprint, and the server keeps only a read-only
// descriptor of the file, which the processes that speak SSH read the key
// from. So the key is in no node's memory, next to a module's code.
#pragma once

#include <string>

struct ssh_key_struct;

struct SshdHostKey {
    int descriptor = -1;      // the key file, O_RDONLY | O_CLOEXEC
    std::string fingerprint;  // "SHA256:..." as OpenSSH shows it
    bool made = false;        // the file did not exist and was written now
};

// Checks the key at `path` in a child, making it first when there is no such
// file, then opens its descriptor. False, with `error` saying why, when the
// file cannot be read or written, is no regular file (a FIFO, a device, a
// directory, a socket: refused at once, never waited on), holds no private
// key, or can be read or written by others than its owner.
bool sshd_host_key_open(const std::string& path, SshdHostKey& host_key, std::string& error);

// Closes the descriptor.
void sshd_host_key_close(SshdHostKey& host_key);

// Reads the private key from the key file's `descriptor`; null when it holds none.
ssh_key_struct* sshd_host_key_read(int descriptor);
