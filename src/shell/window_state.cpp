/*
 * Restores each window's saved size, position and state when the window is created, and writes
 * them all back at exit. window_created registers a window weakly in tracked_, seeds last_ with
 * its default size and connects on_configure, which keeps last_ current while the window is in its
 * normal state. The file is read once, on the first window that is restored, and its entries stay
 * in saved_. save merges saved_ with the live windows and writes one pretty-printed JSON object
 * keyed by window label, replacing the file in a single step.
 */
#include "shell/window_state.hpp"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "shell/files.hpp"
#include "shell/internal.hpp"
#include "shell/paths.hpp"

namespace shell {

namespace {

using Saved = SavedWindow;

// The file's content: one entry per window label. Anything unreadable is ignored with a warning.
std::map<std::string, Saved> read_states(const std::filesystem::path& file) {
    // A missing or unopenable file gives an empty map, with no warning.
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<std::string> warnings;
    auto states = parse_window_states(text.str(), warnings);
    for (const std::string& warning : warnings) g_warning("%s in %s", warning.c_str(), file.c_str());
    return states;
}

// A crash leaves the old file or the new one, never half of one.
bool write_atomically(const std::filesystem::path& file, const std::string& data) {
    std::error_code ec;
    // The error is caught in `ec` and never checked; only the write's result is returned.
    std::filesystem::create_directories(file.parent_path(), ec);
    return replace_file_contents(file, data, true);
}

// Pulls a position that lies on no connected monitor back onto the nearest one.
void keep_on_screen(Saved& saved) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    const int monitors = gdk_display_get_n_monitors(display);
    // With no monitors known, the saved position is kept as it is.
    if (monitors == 0) return;
    GdkRectangle window{saved.x, saved.y, saved.width, saved.height};
    for (int i = 0; i < monitors; ++i) {
        GdkRectangle area;
        gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
        // Enough of the window (its top-left 50 x 50) is visible to grab it.
        GdkRectangle corner{window.x, window.y, std::min(50, window.width), std::min(50, window.height)};
        // A null destination only tests for overlap; on any overlap the saved position is used
        // unchanged.
        if (gdk_rectangle_intersect(&corner, &area, nullptr)) return;
    }
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, saved.x, saved.y);
    // A point on no monitor falls back to the first one.
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    // Example: work area x 0, width 1920. A saved window 800 wide at x 5000 is clamped to 1920 -
    // 800 = 1120. One 2500 wide counts as 1920 wide, giving x 0. The max keeps the upper bound at
    // or above area.x, as std::clamp requires.
    saved.x = std::clamp(saved.x, area.x, std::max(area.x, area.x + area.width - std::min(saved.width, area.width)));
    saved.y = std::clamp(saved.y, area.y, std::max(area.y, area.y + area.height - std::min(saved.height, area.height)));
}

class WindowStatePlugin : public Plugin {
  public:
    explicit WindowStatePlugin(WindowStateOptions options) : options_(std::move(options)) {}

    std::string name() const override { return "window-state"; }

    void window_created(const Window& window) override {
        // Denylisted windows get no tracking and no configure handler, and this run never writes
        // them.
        if (options_.denylist.contains(window.label())) return;
        auto core = window.core();
        tracked_.push_back(core);
        // Seeded with the builder's default size, so a window that never gets a configure event
        // still saves a size. has_position stays false, so no x or y is written for it.
        auto& last = last_[core->label];
        int w = 0, h = 0;
        gtk_window_get_default_size(core->window, &w, &h);
        last.width = w;
        last.height = h;
        g_signal_connect(core->window, "configure-event", G_CALLBACK(on_configure), this);

        // These windows are still tracked and saved; only restoring is skipped.
        if (options_.skip_initial.contains(window.label())) return;
        // When there is no config folder, the path is empty and reading it yields nothing. file_
        // stays empty, so the next window tries again.
        if (file_.empty()) {
            file_ = window_state_file(App(core->app.lock()).context().bundle_identifier);
            saved_ = read_states(file_);
        }
        auto it = saved_.find(core->label);
        if (it == saved_.end()) return;
        Saved saved = it->second;
        const unsigned flags = options_.flags;
        if (flags & StateSize) {
            // Mirrored into last_ so that save keeps the restored size even if no configure event
            // follows.
            gtk_window_set_default_size(core->window, saved.width, saved.height);
            last.width = saved.width;
            last.height = saved.height;
        }
        if ((flags & StatePosition) && saved.has_position) {
            keep_on_screen(saved);
            gtk_window_move(core->window, saved.x, saved.y);
            last.x = saved.x;
            last.y = saved.y;
            last.has_position = true;
        }
        // Decorations are only ever turned off here; a saved true leaves the builder's setting
        // alone.
        if ((flags & StateDecorations) && !saved.decorated) gtk_window_set_decorated(core->window, FALSE);
        if ((flags & StateMaximized) && saved.maximized) gtk_window_maximize(core->window);
        if ((flags & StateFullscreen) && saved.fullscreen) gtk_window_fullscreen(core->window);
    }

    void exiting(App&) override { save(); }

    void save() {
        rapidjson::StringBuffer buffer;
        rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
        writer.StartObject();
        // Windows this run did not open keep what was saved for them.
        std::map<std::string, Saved> states = file_.empty() ? std::map<std::string, Saved>{} : saved_;
        for (auto& weak : tracked_) {
            auto core = weak.lock();
            if (!core) continue;
            // A destroyed window has a null window pointer. Its flags then keep last_'s values,
            // which are SavedWindow's defaults, because only size and position are ever written
            // into last_.
            Saved state = last_[core->label];
            if (core->window) {
                state.maximized = core->maximized;
                state.fullscreen = core->fullscreen;
                state.visible = gtk_widget_get_visible(GTK_WIDGET(core->window));
                state.decorated = gtk_window_get_decorated(core->window);
            }
            states[core->label] = state;
        }
        for (auto& [label, state] : states) {
            writer.Key(label.c_str());
            writer.StartObject();
            writer.Key("width"), writer.Int(state.width);
            writer.Key("height"), writer.Int(state.height);
            // x and y are written together or not at all, matching the parser, which needs both.
            if (state.has_position) writer.Key("x"), writer.Int(state.x), writer.Key("y"), writer.Int(state.y);
            writer.Key("maximized"), writer.Bool(state.maximized);
            writer.Key("visible"), writer.Bool(state.visible);
            writer.Key("decorated"), writer.Bool(state.decorated);
            writer.Key("fullscreen"), writer.Bool(state.fullscreen);
            writer.EndObject();
        }
        writer.EndObject();
        // This resolves the path when no window was ever restored, which left file_ unset.
        if (file_.empty() && !tracked_.empty())
            if (auto core = tracked_.front().lock())
                file_ = window_state_file(App(core->app.lock()).context().bundle_identifier);
        if (file_.empty()) return;
        if (!write_atomically(file_, std::string(buffer.GetString()) + "\n"))
            g_warning("could not save the window state to %s: %s", file_.c_str(), std::strerror(errno));
    }

  private:
    // Size and position are remembered only while the window is in its normal state, so that leaving maximized or
    // full screen later returns to them.
    static gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
        auto* self = static_cast<WindowStatePlugin*>(data);
        for (auto& weak : self->tracked_) {
            auto core = weak.lock();
            if (!core || GTK_WIDGET(core->window) != widget) continue;
            // The matching window has been found. Outside the normal state, last_ keeps its size
            // from before maximizing, full screen or minimizing.
            if (core->maximized || core->fullscreen || core->minimized) break;
            Saved& last = self->last_[core->label];
            gtk_window_get_size(core->window, &last.width, &last.height);
            gtk_window_get_position(core->window, &last.x, &last.y);
            last.has_position = true;
        }
        return FALSE;
    }

    WindowStateOptions options_;
    std::filesystem::path file_;
    std::map<std::string, Saved> saved_;
    std::map<std::string, Saved> last_;
    std::vector<std::weak_ptr<detail::WindowCore>> tracked_;
};

}  // namespace

// Returns an empty path when there is no per-user config folder; callers treat an empty path as
// "no file".
std::filesystem::path window_state_file(const std::string& bundle_identifier) {
    auto config = user_config_dir();
    if (!config) return {};
    return *config / bundle_identifier / "window-state.json";
}

std::unique_ptr<Plugin> window_state_plugin(WindowStateOptions options) {
    return std::make_unique<WindowStatePlugin>(std::move(options));
}

}  // namespace shell
