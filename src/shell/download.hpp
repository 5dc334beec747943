// Downloads the web engine starts by itself, and how far a transfer has come.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shell/error.hpp"
#include "shell/files.hpp"

namespace shell {

struct DownloadProgress {
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;  // none when the size is not known in advance
};

// A response the engine saves instead of showing: an attachment, a `download` link, a blob or data link, a form whose
// answer is a file. The engine makes the request itself, with the page's cookies, method and body.
struct EngineDownload {
    std::string url;
    std::string suggested_name;  // the engine's name for the file (the response's or the link's), may be empty
};

// Where and how the application saves an engine download. The callbacks run on the main thread.
struct DownloadPlan {
    std::filesystem::path folder;  // must exist; it is never created
    std::string name;              // the wanted file name; published under the first free name along `next`
    NextName next;
    // While the transfer runs: after each piece of data, and at least every second.
    std::function<void(const DownloadProgress&)> progress;
    // Once: where the whole file now is, or why there is none (nothing of it is left in the folder).
    std::function<void(Result<std::filesystem::path>)> finished;
};

}  // namespace shell
