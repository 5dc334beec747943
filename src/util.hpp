// Helpers shared by start-up and the download commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/config.hpp"
#include "shell/settings.hpp"
#include "shell/window.hpp"

namespace kesp {

// Parses both compiled-in documents; a failure ends the program.
std::pair<KespConfig, shell::HostSettings> get_kesp_config();

// The web data directory ($XDG_CONFIG_HOME or ~/.config, joined with the product name), created one level deep
// when missing. Failures end the program.
std::filesystem::path get_data_dir(shell::HostSettings settings);

// A path in the same folder at which nothing exists yet: the wanted path when free, else the stem numbered on.
std::string check_file_or_append(const std::string& path);

// The longest file name a download gets, in bytes: room is left within the 255 a name may have for the number that
// check_file_or_append may add ("-4294967295").
inline constexpr std::size_t max_download_name_bytes = 244;

// The name a download is saved under: the last path component of `wanted`, made safe to show. Control characters,
// bidirectional overrides and marks, and bytes that are not UTF-8 become '_'; so does a leading '.' (a hidden file
// would be a download nobody sees); a name longer than max_download_name_bytes is shortened, keeping its extension,
// on a character boundary. "download" when `wanted` names no file ("", ".", "..", "a/").
std::string download_name(std::string_view wanted);

// Whether `wanted` names a file at all (its last path component is not empty, "." or "..").
bool has_file_name(std::string_view wanted);

// The file name a Content-Disposition header gives: its `filename*` (RFC 5987, UTF-8 or ISO-8859-1) when readable,
// else its `filename`; nothing when it gives none. The name is as sent: reduce it with download_name.
std::optional<std::string> content_disposition_file_name(std::string_view header);

// The last segment of an address's path, percent-decoded; "" when the path ends in '/' or there is none.
std::string url_file_name(std::string_view url);

enum class DownloadMessageKind : std::uint8_t { Start = 0, Success = 1, Failure = 2 };

// The notice text, Chinese when LANG starts with "zh" (read at every call), else English.
std::string get_download_message(DownloadMessageKind kind);

// How far a running download has come: "Downloading 45%~", or the amount when the size is unknown
// ("Downloading 3.2 MB~"); Chinese when LANG starts with "zh".
std::string get_download_progress_message(std::uint64_t received, std::optional<std::uint64_t> total);

// The script that shows `message` as a toast: kespToast("...");
std::string toast_script(const std::string& message);

// Shows a toast in the window's page; fire and forget.
void show_toast(const shell::Window& window, const std::string& message);

}  // namespace kesp
