/*
 * Implements the single fatal exit: it joins the message and description, flushes the line to
 * stderr, and ends with status 101 without running exit handlers.
 */
#include "shell/error.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace shell {

void fatal(std::string_view message, std::string_view description) {
    std::string line(message);
    if (!description.empty()) {
        if (!line.empty()) line += ": ";
        line += description;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace shell
