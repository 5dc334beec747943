// The host settings document, and the access rule and file scope it sets up: the text up to the first NUL is the
// document, the rest an origin and then a path.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t end = input.find('\0');
    auto settings = shell::parse_host_settings(input.substr(0, end));
    if (!settings || end == std::string_view::npos) return 0;
    const std::string_view rest = input.substr(end + 1);
    const std::size_t split = rest.find('\0');
    const std::string_view origin = rest.substr(0, split);
    (void)shell::bridge_access(*settings, "kesp", origin);
    (void)shell::canonical_host(origin);
    if (split != std::string_view::npos) {
        const std::string path(rest.substr(split + 1));
        (void)shell::in_file_scope(settings->fs_scope, {"/home/u/Down[1]*", "/home/u"}, path);
    }
    return 0;
}
