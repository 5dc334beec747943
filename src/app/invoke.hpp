// The page-bridge commands that save files into the Downloads folder, and the downloads the web engine starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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

// How a download the engine starts by itself is saved: into Downloads under the name the response or the link gives
// (else the address's last segment), with the same notices as the commands. Main thread.
std::optional<shell::DownloadPlan> engine_download_handler(const shell::App& app,
                                                           const shell::EngineDownload& download);

// What a download needs from the application, so that the work itself runs without one.
struct DownloadEnvironment {
    std::filesystem::path folder;                                             // where files are saved; never created
    std::function<void(DownloadMessageKind)> notify;                          // tells the user
    std::function<void(const std::string& text)> show_progress;               // tells how far a download has come
    std::function<std::vector<std::string>(const std::string& url)> headers;  // header lines a request carries
};

// Nothing, or the error text the page's promise is rejected with.
using DownloadResult = std::expected<void, std::string>;
using Settle = std::function<void(DownloadResult)>;

DownloadEnvironment download_environment(const shell::App& app);

// Reads the arguments of `command` (JSON text, with the call's byte buffers) and runs it. Arguments that cannot be
// read settle at once, with no notice and nothing written. `settle` is called exactly once, on any thread.
void run_download_command(std::string_view command, std::string args_json, DownloadEnvironment environment,
                          Settle settle, std::span<std::vector<std::uint8_t>> buffers = {});

// Start notice; the body goes into a hidden temporary file and, once whole, takes the first free name for `filename`,
// or when that names no file, for the response's Content-Disposition name or the address's last segment. Then
// exactly one of the Success and Failure notices, and `settle`. Returns once the request is under way.
void download_file(DownloadEnvironment environment, DownloadFileParams params, Settle settle);

// Start notice; the bytes are written and published as above; then exactly one of the Success and Failure notices.
DownloadResult download_file_by_binary(const DownloadEnvironment& environment, const BinaryDownloadParams& params);

// Turns the progress of a download into notices: none for a download that ends within about two seconds, then one
// whenever the figure changes, and at least every two seconds so that the notice stays in view. Thread-safe.
class ProgressNotices {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit ProgressNotices(std::function<void(const std::string&)> show,
                             Clock clock = std::chrono::steady_clock::now);
    void update(const shell::DownloadProgress& progress);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kesp
