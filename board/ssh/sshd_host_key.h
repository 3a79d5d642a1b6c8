// The SSH server's host key: read from its file, or made (Ed25519) and
// stored there with mode 0600 when the file does not exist yet.
#pragma once

#include <string>

struct ssh_key_struct;

struct SshdHostKey {
    ssh_key_struct* key = nullptr;
    std::string fingerprint;  // "SHA256:..." as OpenSSH shows it
    bool made = false;        // the file did not exist and was written now
};

// Loads the key at `path`, making it first when there is no such file.
// False, with `error` saying why, when the file cannot be read or written,
// holds no private key, or can be read or written by others than its owner.
bool sshd_host_key_load(const std::string& path, SshdHostKey& host_key, std::string& error);

// Frees the key.
void sshd_host_key_free(SshdHostKey& host_key);
