/*
 * Helpers for files compiled into the executable and the app-local origin. decode expands
 * Brotli-compressed entries, find_embedded looks entries up by key, resolve_app_location resolves
 * locations against the app-local origin, and content_type_for picks a content type from a path's
 * extension. The functions share no state; each works only on its arguments and the constants
 * declared beside them.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <utility>

namespace shell {

std::optional<std::string> decode(const EmbeddedFile& file) {
    if (file.encoding == EmbeddedFile::Plain) return std::string(file.text());
    std::string out;
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    size_t available_in = file.data.size();
    const auto* next_in = reinterpret_cast<const uint8_t*>(file.data.data());
    // Output drains through a fixed 64 KiB chunk; each pass appends the chunk size minus the space
    // the decoder left unused.
    std::array<uint8_t, 64 * 1024> chunk{};
    BrotliDecoderResult result;
    // All input is handed over at once, so the loop repeats only while the decoder reports a full
    // chunk with more to give.
    do {
        size_t available_out = chunk.size();
        uint8_t* next_out = chunk.data();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    // Truncated input stops as needing more input, which is not success, so it yields nullopt like
    // corrupt data.
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view key) {
    // Linear search; with duplicate keys the first entry wins.
    auto it = std::find_if(files.begin(), files.end(), [&](const EmbeddedFile& f) { return f.key == key; });
    return it == files.end() ? nullptr : &*it;
}

std::string resolve_app_location(std::string_view location) {
    const std::string base = std::string(app_origin) + "/";
    const std::string text(location);
    GError* error = nullptr;
    char* resolved = g_uri_resolve_relative(base.c_str(), text.c_str(), G_URI_FLAGS_NONE, &error);
    if (!resolved) {
        // A location GLib cannot parse is returned unchanged rather than failing.
        g_clear_error(&error);
        return text;
    }
    std::string out = resolved;
    g_free(resolved);
    return out;
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".eot", "application/vnd.ms-fontobject"},
        {".wasm", "application/wasm"},
    };
    const auto slash = path.rfind('/');
    // Only the last segment counts, so in "a.b/LICENSE" the dot in the folder is no extension.
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos) {
        std::string ext(name.substr(dot));
        // Compared in lower case: "logo.PNG" matches ".png".
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        for (const auto& [suffix, type] : types)
            if (ext == suffix) return type;
    }
    // Extensionless files such as LICENSE are text.
    if (name.find('.') == std::string_view::npos) return "text/plain; charset=utf-8";
    // An unknown extension, such as "data.bin" or ".bashrc", falls through to the generic binary
    // type.
    return "application/octet-stream";
}

}  // namespace shell
