/*
 * Reads a wrapper configuration document into a KespConfig through a tree of record sinks.
 * KespSink binds its members to the config when constructed; json::read then hands each key's
 * value to the bound sink, which writes straight into the config. A window record goes through
 * WindowSink, and a per-platform record through PlatformSink with one value sink for each
 * platform.
 */
#include "app/config.hpp"

#include "app/json_reader.hpp"

namespace kesp {

namespace {

using json::RecordSink;

class WindowSink final : public RecordSink {
  public:
    // The name given here is what error messages put before the problem, so a failure inside a
    // window reads "struct WindowConfig: ...".
    WindowSink() : RecordSink("struct WindowConfig") {}

    void bind(WindowConfig& window) {
        url_.bind(window.url);
        transparent_.bind(window.transparent);
        fullscreen_.bind(window.fullscreen);
        width_.bind(window.width);
        height_.bind(window.height);
        resizable_.bind(window.resizable);
        url_type_.bind(window.url_type);
    }

  private:
    std::span<Field> fields() override { return fields_; }

    json::StringSink url_;
    json::BoolSink transparent_;
    json::BoolSink fullscreen_;
    json::F64Sink width_;
    json::F64Sink height_;
    json::BoolSink resizable_;
    json::StringSink url_type_;
    // When keys are missing, the first unseen field in this order is the one the error names.
    Field fields_[7] = {{"url", &url_},          {"transparent", &transparent_}, {"fullscreen", &fullscreen_},
                        {"width", &width_},      {"height", &height_},           {"resizable", &resizable_},
                        {"url_type", &url_type_}};
};

template <class T, class ValueSink>
class PlatformSink final : public RecordSink {
  public:
    PlatformSink() : RecordSink("struct PlatformSpecific") {}

    void bind(PlatformSpecific<T>& value) {
        macos_.bind(value.macos);
        linux_.bind(value.linux);
        windows_.bind(value.windows);
    }

  private:
    std::span<Field> fields() override { return fields_; }

    // ValueSink::bind is handed a T&, so each ValueSink must fit its T: StringSink for
    // std::string, BoolSink for bool.
    ValueSink macos_;
    ValueSink linux_;
    ValueSink windows_;
    Field fields_[3] = {{"macos", &macos_}, {"linux", &linux_}, {"windows", &windows_}};
};

class KespSink final : public RecordSink {
  public:
    // The sinks keep pointers into `config`, so this sink must not outlive it.
    explicit KespSink(KespConfig& config) : RecordSink("struct KespConfig") {
        windows_.bind(config.windows);
        user_agent_.bind(config.user_agent);
        menu_.bind(config.menu);
        system_tray_.bind(config.system_tray);
    }

  private:
    std::span<Field> fields() override { return fields_; }

    json::ListSink<WindowConfig, WindowSink> windows_;
    PlatformSink<std::string, json::StringSink> user_agent_;
    PlatformSink<bool, json::BoolSink> menu_;
    PlatformSink<bool, json::BoolSink> system_tray_;
    Field fields_[4] = {
        {"windows", &windows_}, {"user_agent", &user_agent_}, {"menu", &menu_}, {"system_tray", &system_tray_}};
};

}  // namespace

std::expected<KespConfig, std::string> parse_kesp_config(std::string_view document) {
    KespConfig config;
    KespSink sink(config);
    // On failure the partly filled config is dropped, and only the error text is returned.
    if (auto read = json::read(document, sink); !read) return std::unexpected(std::move(read.error()));
    return config;
}

}  // namespace kesp
