// The saved window geometry, as whatever may be on disk.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/window_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> warnings;
    (void)shell::parse_window_states(std::string_view(reinterpret_cast<const char*>(data), size), warnings);
    return 0;
}
