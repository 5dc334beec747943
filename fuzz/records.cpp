// The strict record reader: the wrapper configuration and the download commands' argument records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/config.hpp"
#include "app/params.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)kesp::parse_kesp_config(text);
    (void)kesp::read_download_file_params(text);
    (void)kesp::read_binary_download_params(text);
    return 0;
}
