// Errors of the shell layer: a description the caller can show or wrap.
#pragma once

#include <expected>
#include <string>

namespace shell {

struct Error {
    std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error{std::move(message)});
}

// The one fatal path: prints "message: description" (or just the message) to stderr and exits 101.
[[noreturn]] void fatal(std::string_view message, std::string_view description = {});

}  // namespace shell
