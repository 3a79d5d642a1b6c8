/*
 * Reads Linux's /proc text files afresh on each call and yields 0 when the file cannot be read, as
 * for a process already gone.
 */
#include "bench_process.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

long bench_private_kib(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    long total = 0;
    while (std::getline(rollup, line)) {
        std::istringstream fields(line);
        std::string key;
        long value = 0;
        if (fields >> key >> value && (key == "Private_Clean:" || key == "Private_Dirty:")) total += value;
    }
    return total;
}

long bench_cpu_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name may itself hold spaces or parentheses, so only the last one ends it.
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) return 0;
    // Fields 14 and 15 of the line, counted from the process id, after the name.
    std::istringstream fields(text.substr(name_end + 2));
    std::string field;
    long ticks = 0;
    // The first word after the name is field 3, the state, so the twelfth and thirteenth words are
    // summed.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stol(field);
    return ticks;
}
