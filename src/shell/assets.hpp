// Files compiled into the executable (tools/embed) and the app-local origin that serves them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shell {

struct EmbeddedFile {
    enum Encoding { Plain, Brotli };
    std::string_view key;
    std::span<const std::byte> data;
    Encoding encoding = Plain;
    unsigned width = 0;  // pixel size, for decoded images
    unsigned height = 0;

    // The stored bytes as text; only meaningful for Plain entries.
    std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

// The bytes of an entry, decompressed when stored compressed. Empty when the data is corrupt.
std::optional<std::string> decode(const EmbeddedFile& file);

// Looks a key up in a table of embedded files.
const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view key);

// Scheme and host of the app-local origin: relative start locations resolve against "app://localhost/".
inline constexpr std::string_view app_scheme = "app";
inline constexpr std::string_view app_origin = "app://localhost";

// Resolves a location relative to the app-local origin (absolute URLs stand for themselves).
std::string resolve_app_location(std::string_view location);

// Content type for a served path, from its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace shell
