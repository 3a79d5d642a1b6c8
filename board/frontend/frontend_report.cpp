/*
 * Joins prefix, command and message in one string before writing it; a failed write to standard
 * error is ignored.
 */
#include "board/frontend/frontend_report.h"

#include <unistd.h>

#include <string>

#include "board/frontend/frontend_io.h"

void frontend_complain(std::string_view command, std::string_view message) {
    std::string line = "board";
    if (!command.empty()) line.append(" ").append(command);
    line.append(": ").append(message).append("\n");
    frontend_write_all(STDERR_FILENO, line);
}
