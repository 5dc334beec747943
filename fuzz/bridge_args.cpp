// The arguments of the shell's built-in functions as pages send them: the first byte picks the command, the rest is
// the JSON text, with two byte buffers beside it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bridge_args.hpp"
#include "shell/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const char* const commands[] = {
        "shell:window|start_dragging",
        "shell:window|is_fullscreen",
        "shell:window|set_fullscreen",
        "shell:opener|open_external",
        "shell:fs|read_text_file",
        "shell:fs|write_text_file",
        "shell:fs|read_file",
        "shell:fs|write_file",
        "shell:fs|exists",
        "shell:fs|remove",
    };
    if (size == 0) return 0;
    const std::string command = commands[data[0] % std::size(commands)];
    const std::string_view args(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::vector<std::uint8_t>> buffers{{1, 2, 3}, {}};
    (void)shell::read_builtin_call(command, args, buffers);
    rapidjson::Document document;
    (void)shell::json::parse(args, document);
    return 0;
}
