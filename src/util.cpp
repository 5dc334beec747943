#include "util.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/documents.hpp"
#include "shell/paths.hpp"

namespace kesp {

namespace {

std::string_view document(std::string_view key) {
    const shell::EmbeddedFile* file = shell::find_embedded(kesp_documents(), key);
    return file ? file->text() : std::string_view{};
}

}  // namespace

std::pair<KespConfig, shell::HostSettings> get_kesp_config() {
    auto config = parse_kesp_config(document("wrapper"));
    if (!config) shell::fatal("Failed to parse kesp config", config.error());
    auto settings = shell::parse_host_settings(document("host"));
    if (!settings) shell::fatal("Failed to parse host settings", settings.error().message);
    return {std::move(*config), std::move(*settings)};
}

std::filesystem::path get_data_dir(shell::HostSettings settings) {
    if (!settings.product_name) shell::fatal("the host settings have no product name");

    auto config_dir = shell::user_config_dir();
    if (!config_dir) shell::fatal("Failed to get data dirname");
    std::filesystem::path path = *config_dir / *settings.product_name;

    // Anything already there (a file too) is taken as it is; a failed query counts as nothing. A new account may
    // not have the configuration folder yet. The folder holds the site's cookies: it is the user's alone.
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        // Missing parents are made as the XDG rules ask (0700); the data folder's own failure is the one reported.
        std::filesystem::path prefix;
        for (const auto& part : config_dir->lexically_normal()) {
            prefix /= part;
            ::mkdir(prefix.c_str(), 0700);
        }
        if (mkdir(path.c_str(), 0700) != 0) shell::fatal("Can't create dir " + path.string(), std::strerror(errno));
    } else if (S_ISDIR(status.st_mode) && status.st_uid == getuid() && (status.st_mode & 077) != 0) {
        // A folder made by an older version was open to everyone.
        ::chmod(path.c_str(), status.st_mode & 0700);
    }
    return path;
}

// ---- Download naming and notices ----

namespace {

// One UTF-8 sequence at the start of `text`: its code point and length; none when the bytes are not well-formed
// (overlong forms, surrogates and values past U+10FFFF included).
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) return std::pair{char32_t(lead), std::size_t{1}};
    std::size_t length;
    char32_t code;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        code = (code << 6) | (next & 0x3F);
    }
    if (length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) return std::nullopt;
    if (length == 4 && (code < 0x10000 || code > 0x10FFFF)) return std::nullopt;
    return std::pair{code, length};
}

bool is_utf8(std::string_view text) {
    while (!text.empty()) {
        auto sequence = decode_utf8(text);
        if (!sequence) return false;
        text.remove_prefix(sequence->second);
    }
    return true;
}

// A number that ends a stem: decimal digits, optionally after one '+', that fit in 32 bits.
std::optional<std::uint32_t> stem_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char digit : text) {
        if (digit < '0' || digit > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(digit - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The next name along the chain: the stem's trailing number raised, or "-1" appended to the stem. A name without an
// extension (no '.', or only a leading one) is numbered as a whole.
std::string next_file_name(std::string_view name, std::uint32_t& counter) {
    std::size_t dot = name.rfind('.');
    bool has_extension = dot != std::string_view::npos && dot != 0;
    std::string_view stem = has_extension ? name.substr(0, dot) : name;

    std::string result;
    std::size_t dash = stem.rfind('-');
    std::optional<std::uint32_t> number;
    if (dash != std::string_view::npos) number = stem_number(stem.substr(dash + 1));
    if (number) {
        counter = *number + 1;  // wraps at 32 bits
        result = stem.substr(0, dash);
    } else {
        counter += 1;
        result = stem;
    }
    result += '-';
    result += std::to_string(counter);
    if (has_extension) result += name.substr(dot);
    return result;
}

// Indexed by DownloadMessageKind.
constexpr std::string_view english_messages[] = {
    "Start downloading~",
    "Download successful, saved to download directory~",
    "Download failed, please check your network connection~",
};

// The commas are full-width (U+FF0C).
constexpr std::string_view chinese_messages[] = {
    "开始下载中~",
    "下载成功，已保存到下载目录~",
    "下载失败，请检查你的网络连接~",
};

}  // namespace

std::string check_file_or_append(const std::string& path) {
    std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string candidate = path;
    std::uint32_t counter = 0;
    for (;;) {
        // Any entry takes the name, a dangling symbolic link too: a new file must never be written through one.
        struct stat status {};
        if (lstat(candidate.c_str(), &status) != 0) return candidate;
        candidate = folder + next_file_name(std::string_view(candidate).substr(folder.size()), counter);
    }
}

namespace {

bool chinese_notices() {
    const char* lang = std::getenv("LANG");
    return lang && std::string_view(lang).starts_with("zh") && is_utf8(lang);
}

// The last path component of `wanted`, skipping empty ones and "."; "" when there is none.
std::string_view last_component(std::string_view wanted) {
    while (!wanted.empty()) {
        const std::size_t slash = wanted.rfind('/');
        std::string_view component = slash == std::string_view::npos ? wanted : wanted.substr(slash + 1);
        wanted = slash == std::string_view::npos ? std::string_view() : wanted.substr(0, slash);
        if (!component.empty() && component != ".") return component;
    }
    return {};
}

// Characters that must not reach a shown name: controls, and those that reorder the text around them, so that
// "\u202Egnp.exe" cannot pass for "exe.png".
bool unsafe_in_name(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x061C || code == 0x200E || code == 0x200F ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

// Cuts `name` to `limit` bytes on a character boundary, keeping a short extension whole.
std::string shorten_name(std::string name, std::size_t limit) {
    if (name.size() <= limit) return name;
    constexpr std::size_t max_extension_bytes = 32;
    const std::size_t dot = name.rfind('.');
    std::string extension;
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= max_extension_bytes) extension = name.substr(dot);
    std::size_t cut = limit - extension.size();
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
    return name + extension;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX escapes become their bytes; a '%' without two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// An RFC 5987 value: charset'language'percent-encoded bytes, as UTF-8; nothing for another charset.
std::optional<std::string> extended_value(std::string_view value) {
    const std::size_t first = value.find('\'');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = value.find('\'', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const std::string_view charset = value.substr(0, first);
    std::string bytes = percent_decode(value.substr(second + 1));
    if (equals_ignoring_case(charset, "utf-8")) return bytes;
    if (!equals_ignoring_case(charset, "iso-8859-1")) return std::nullopt;
    std::string utf8;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else {
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return utf8;
}

std::string one_decimal(std::uint64_t value, std::uint64_t unit) {
    const std::uint64_t tenths = (value * 10 + unit / 2) / unit;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace

bool has_file_name(std::string_view wanted) {
    const std::string_view last = last_component(wanted);
    return !last.empty() && last != "..";
}

std::string download_name(std::string_view wanted) {
    if (!has_file_name(wanted)) return "download";
    std::string_view rest = last_component(wanted);
    std::string name;
    while (!rest.empty()) {
        auto sequence = decode_utf8(rest);
        if (!sequence) {
            name += '_';
            rest.remove_prefix(1);
            continue;
        }
        auto [code, length] = *sequence;
        if (unsafe_in_name(code))
            name += '_';
        else
            name += rest.substr(0, length);
        rest.remove_prefix(length);
    }
    if (name.front() == '.') name.front() = '_';
    return shorten_name(std::move(name), max_download_name_bytes);
}

std::optional<std::string> content_disposition_file_name(std::string_view header) {
    std::optional<std::string> plain, extended;
    // The disposition type comes first; parameters follow, each after a ';'.
    std::size_t at = header.find(';');
    while (at != std::string_view::npos && at < header.size()) {
        ++at;
        const std::size_t equals = header.find_first_of("=;", at);
        if (equals == std::string_view::npos || header[equals] == ';') {
            at = equals;
            continue;
        }
        const std::string_view name = trim(header.substr(at, equals - at));
        std::size_t position = equals + 1;
        while (position < header.size() && (header[position] == ' ' || header[position] == '\t')) ++position;
        std::string value;
        if (position < header.size() && header[position] == '"') {
            // A quoted string: a backslash takes the next character as it is.
            for (++position; position < header.size() && header[position] != '"'; ++position) {
                if (header[position] == '\\' && position + 1 < header.size()) ++position;
                value += header[position];
            }
            at = header.find(';', position);
        } else {
            const std::size_t end = header.find(';', position);
            value =
                trim(header.substr(position, end == std::string_view::npos ? std::string_view::npos : end - position));
            at = end;
        }
        if (equals_ignoring_case(name, "filename*")) {
            if (!extended) extended = extended_value(value);
        } else if (equals_ignoring_case(name, "filename")) {
            if (!plain) plain = std::move(value);
        }
    }
    if (extended && !extended->empty()) return extended;
    if (plain && !plain->empty()) return plain;
    return std::nullopt;
}

std::string url_file_name(std::string_view url) {
    url = url.substr(0, url.find('#'));
    url = url.substr(0, url.find('?'));
    std::string_view path = url;
    if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
        const std::size_t slash = url.find('/', scheme + 3);
        path = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
    }
    const std::size_t last = path.rfind('/');
    return percent_decode(last == std::string_view::npos ? path : path.substr(last + 1));
}

std::string get_download_progress_message(std::uint64_t received, std::optional<std::uint64_t> total) {
    std::string amount;
    if (total && *total > 0) {
        // Whole percent, rounded down: 100% only once everything has arrived.
        const double share = static_cast<double>(received) / static_cast<double>(*total);
        amount = std::to_string(static_cast<int>(std::min(1.0, share) * 100)) + "%";
    } else if (received < 1024) {
        amount = std::to_string(received) + " B";
    } else if (received < (1u << 20)) {
        amount = one_decimal(received, 1u << 10) + " KB";
    } else if (received < (1u << 30)) {
        amount = one_decimal(received, 1u << 20) + " MB";
    } else {
        amount = one_decimal(received, 1u << 30) + " GB";
    }
    return (chinese_notices() ? std::string("下载中 ") : std::string("Downloading ")) + amount + "~";
}

std::string get_download_message(DownloadMessageKind kind) {
    const std::string_view* table = chinese_notices() ? chinese_messages : english_messages;
    auto index = static_cast<std::size_t>(kind);
    return std::string(table[index < std::size(english_messages) ? index : 2]);
}

std::string toast_script(const std::string& message) {
    static constexpr char hex[] = "0123456789abcdef";
    auto escape_unit = [](std::string& out, unsigned unit) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
    };
    std::string script = "kespToast(\"";
    std::string_view rest = message;
    while (!rest.empty()) {
        auto sequence = decode_utf8(rest);
        if (!sequence) {
            escape_unit(script, 0xFFFD);  // a stray byte cannot be carried into script text
            rest.remove_prefix(1);
            continue;
        }
        auto [code, length] = *sequence;
        if (code == '"' || code == '\\') {
            script += '\\';
            script += static_cast<char>(code);
        } else if (code == '\n') {
            script += "\\n";
        } else if (code < 0x20 || code == 0x7F || code == 0x2028 || code == 0x2029) {
            escape_unit(script, code);
        } else {
            script += rest.substr(0, length);
        }
        rest.remove_prefix(length);
    }
    script += "\");";
    return script;
}

void show_toast(const shell::Window& window, const std::string& message) {
    // Fire and forget: a window that is gone, or an event loop that has ended, has nobody left to tell.
    (void)window.eval(toast_script(message));
}

}  // namespace kesp
