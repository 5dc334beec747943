// The shell's built-in host functions as pages call them through the bridge: the command and its arguments, read
// strictly from what the page sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/error.hpp"

namespace shell {

enum class Builtin {
    start_dragging,
    is_fullscreen,
    set_fullscreen,
    open_external,
    read_text_file,
    write_text_file,
    read_file,
    write_file,
    exists,
};

struct BuiltinCall {
    Builtin function = Builtin::is_fullscreen;
    bool fullscreen = false;             // set_fullscreen
    std::string url;                     // open_external
    std::string path;                    // the file functions
    std::vector<std::uint8_t> contents;  // write_text_file (UTF-8), write_file
};

// Whether `command` names a built-in function ("shell:window|...", "shell:fs|...", ...).
bool is_builtin_command(std::string_view command);

// Reads a call of a built-in function. `args_json` is the argument object; a `{"$bytes": i}` in it stands for
// `buffers[i]`, the call's byte buffers, and the buffer is moved out. Fails with the message the page gets:
// "command shell:fs|remove not found", "invalid args: `path` must be a string", ...
Result<BuiltinCall> read_builtin_call(std::string_view command, std::string_view args_json,
                                      std::vector<std::vector<std::uint8_t>>& buffers);

}  // namespace shell
