// The host key's file: made private when missing, kept, refused when others
// may read or write it or when it holds no key; the server gets only a
// read-only descriptor of it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <libssh/libssh.h>

#include "board/ssh/sshd_host_key.h"

namespace {

// A scratch folder for host keys, removed afterwards.
struct KeyFolder {
    std::string path;
    KeyFolder() {
        char name[] = "/tmp/sshd-key-test-XXXXXX";
        path = mkdtemp(name);
    }
    ~KeyFolder() {
        const std::string command = "rm -rf '" + path + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
};

TEST(SshdHostKey, IsMadePrivateThenKeptAndOnlyADescriptorOfItHeld) {
    KeyFolder folder;
    const std::string path = folder.path + "/host_key";
    SshdHostKey made;
    std::string error;
    ASSERT_TRUE(sshd_host_key_open(path, made, error)) << error;
    EXPECT_TRUE(made.made);
    EXPECT_TRUE(made.fingerprint.starts_with("SHA256:")) << made.fingerprint;
    struct stat status{};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(fcntl(made.descriptor, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_NE(fcntl(made.descriptor, F_GETFD) & FD_CLOEXEC, 0);
    ssh_key key = sshd_host_key_read(made.descriptor);
    EXPECT_NE(key, nullptr);
    ssh_key_free(key);

    SshdHostKey kept;
    ASSERT_TRUE(sshd_host_key_open(path, kept, error)) << error;
    EXPECT_FALSE(kept.made);
    EXPECT_EQ(kept.fingerprint, made.fingerprint);
    sshd_host_key_close(made);
    sshd_host_key_close(kept);
    EXPECT_EQ(made.descriptor, -1);
}

TEST(SshdHostKey, RefusesAFileOthersMayReadOrWriteOrThatHoldsNoKey) {
    struct Case {
        const char* name;
        mode_t mode;
        const char* text;  // null: a real key
        const char* error;
    };
    const Case cases[] = {
        {"readable by the group", 0640, nullptr, "can be read or written by others"},
        {"writable by the group", 0620, nullptr, "can be read or written by others"},
        {"readable by the world", 0604, nullptr, "can be read or written by others"},
        {"no key in it", 0600, "no key in here\n", "holds no private key"},
        {"empty", 0600, "", "holds no private key"},
        // What is no key is said so first, whatever its mode: a chmod would not help.
        {"no key, readable by the world", 0644, "no key in here\n", "holds no private key"},
        {"a public key, readable by the world", 0644, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB9y2gkC3pG4Iq1Fq5x6U0m "
                                                       "someone@example\n", "holds no private key"},
    };
    for (const Case& c : cases) {
        KeyFolder folder;
        const std::string path = folder.path + "/host_key";
        SshdHostKey key;
        std::string error;
        if (c.text) {
            std::ofstream(path) << c.text;
        } else {
            ASSERT_TRUE(sshd_host_key_open(path, key, error)) << error;
            sshd_host_key_close(key);
        }
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        EXPECT_FALSE(sshd_host_key_open(path, key, error)) << c.name;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(key.descriptor, -1) << c.name;
    }
}

}  // namespace
