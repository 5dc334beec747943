// Argument records of the page-bridge download commands, read strictly from the member `params`.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kesp {

struct DownloadFileParams {
    std::string url;
    std::string filename;

    friend bool operator==(const DownloadFileParams&, const DownloadFileParams&) = default;
};

struct BinaryDownloadParams {
    std::string filename;
    std::vector<std::uint8_t> binary;

    friend bool operator==(const BinaryDownloadParams&, const BinaryDownloadParams&) = default;
};

// Reads the member `params` of a command's argument object (JSON text). The record is read from an object by member
// name (unknown members ignored) or from an array of its fields in order. A missing member or a wrong type fails
// with the invalid-arguments message, which names `params` and the command:
//   invalid args `params` for command `download_file`: <reader's description>
std::expected<DownloadFileParams, std::string> read_download_file_params(std::string_view args_json);
// `binary` is either a JSON array of integers 0..255, or {"$bytes": i}: the call's byte buffer number i, which is
// moved out of `buffers` (the buffers a page passes to the bridge as they are, without a JSON array).
std::expected<BinaryDownloadParams, std::string> read_binary_download_params(
    std::string_view args_json, std::span<std::vector<std::uint8_t>> buffers = {});

}  // namespace kesp
