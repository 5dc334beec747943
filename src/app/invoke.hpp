// The page-bridge commands that save files into the Downloads folder.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/params.hpp"
#include "shell/app.hpp"
#include "util.hpp"

namespace kesp {

// Receives every page-bridge call the shell does not answer itself. Starts the download commands in the background
// and returns at once; any other command is rejected.
void invoke_handler(const shell::App& app, shell::Invocation call);

// The commands, with their arguments read. Both show their notices in the main window and settle `responder` when
// the download has ended. They wait for the event loop and for the disk: call them off the main thread.
void download_file(const shell::App& app, DownloadFileParams params, shell::Responder responder);
void download_file_by_binary(const shell::App& app, BinaryDownloadParams params, shell::Responder responder);

// What a download needs from the application, so that the work itself runs without one.
struct DownloadEnvironment {
    std::filesystem::path folder;                                             // where files are saved; never created
    std::function<void(DownloadMessageKind)> notify;                          // tells the user
    std::function<std::vector<std::string>(const std::string& url)> headers;  // header lines a request carries
};

// Nothing, or the error text the page's promise is rejected with.
using DownloadResult = std::expected<void, std::string>;
using Settle = std::function<void(DownloadResult)>;

DownloadEnvironment download_environment(const shell::App& app);

// Reads the arguments of `command` (JSON text) and runs it. Arguments that cannot be read settle at once, with no
// notice and nothing written. `settle` is called exactly once, on any thread.
void run_download_command(std::string_view command, std::string args_json, DownloadEnvironment environment,
                          Settle settle);

// The name a download is saved under: the last path component of `filename`, or "download" when it has none.
std::string download_name(std::string_view filename);

// Start notice; the file is reserved, fetched and put in place; then exactly one of the Success and Failure notices,
// and `settle`. Returns once the request is under way.
void download_file(DownloadEnvironment environment, DownloadFileParams params, Settle settle);

// Start notice; the bytes are written under a reserved name; then exactly one of the Success and Failure notices.
DownloadResult download_file_by_binary(const DownloadEnvironment& environment, const BinaryDownloadParams& params);

}  // namespace kesp
