// The module files themselves: what they export and what they do when started directly.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sys/wait.h>

#include "testkit/recording_host.h"

namespace {

// Checks the built module files from outside: started as programs, listed with nm, and loaded into
// a recording host. Each test walks this one list, so a failure names its module. The first two
// tests run their commands through the same shell helper and judge both the output and the exit
// status.
const char* const MODULES[] = {"bar-jnc", "bar-ync", "bar-yn-no", "bar-yn-yes", "bar-jn-nein", "bar-jn-ja"};

std::string module_path(const std::string& name) {
    return std::string(LIGHTBAR_MODULE_DIR) + "/" + name + ".so";
}

// Runs a shell command; its standard output and exit status.
std::pair<std::string, int> shell(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return {out, -1};
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    const int status = pclose(p);
    // pclose returns a wait status, not the exit code; a shell ended by a signal has no code and
    // yields -1.
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The names the interface lists, as the export map names them.
std::set<std::string> interface_names() {
    std::ifstream map(EXPORTS_MAP);
    std::set<std::string> names;
    std::string line;
    // Only an indented lower-case name with a semicolon counts, so "  slot_new;" gives slot_new
    // while braces and section labels are passed over.
    const std::regex entry(R"(^\s+([a-z_]+);\s*$)");
    std::smatch m;
    while (std::getline(map, line)) {
        if (std::regex_match(line, m, entry)) names.insert(m[1]);
    }
    return names;
}

TEST(ModuleFile, StartedDirectlyPrintsTheKitAndEndsWithOne) {
    for (const char* name : MODULES) {
        // Without this, a library preloaded for the test process would be loaded into the module's
        // process too.
        const auto [out, status] = shell("env -u LD_PRELOAD " + module_path(name));
        EXPECT_EQ(out, "ProBoard SDK 2.15\n") << name;
        EXPECT_EQ(status, 1) << name;
    }
}

TEST(ModuleFile, ExportsExactlyTheInterface) {
    const std::set<std::string> expected = interface_names();
    // Guards against a pattern that quietly matches too little: 17 toolkit functions and the six
    // names looked up in the load test.
    ASSERT_EQ(expected.size(), 23u);
    for (const char* name : MODULES) {
        const auto [out, status] = shell("nm -D --defined-only " + module_path(name));
        ASSERT_EQ(status, 0) << name;
        std::set<std::string> exported;
        const std::regex symbol(R"(^[0-9a-f]+ [A-Za-z] (\S+)$)");
        std::smatch m;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            // Names that begin with two underscores are left out of the comparison.
            if (std::regex_match(line, m, symbol) && m[1].str().rfind("__", 0) != 0) exported.insert(m[1]);
        }
        EXPECT_EQ(exported, expected) << name;
    }
}

TEST(ModuleFile, LoadsAsAModuleByEveryName) {
    for (const char* name : MODULES) {
        RecordingHost host;
        const HostModule m = host.load(name);
        for (const char* symbol : {"host_ops", "pc_interrupt", "module_data_segment", "module_startup", "module_main",
                                   "module_closing"}) {
            EXPECT_NE(m.symbol(symbol), nullptr) << name << " " << symbol;
        }
    }
}

}  // namespace
