// Native windows with a web view: the builder used at start-up and a handle usable from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/assets.hpp"
#include "shell/error.hpp"

namespace shell {

class App;
namespace detail {
struct WindowCore;
}

// A handle to a window. Copies share the window. Requests (show, minimize, evaluate a script, ...) may be made from
// any thread: they are carried to the event loop and report only whether they could be delivered there.
class Window {
  public:
    explicit Window(std::shared_ptr<detail::WindowCore> core) : core_(std::move(core)) {}

    const std::string& label() const;
    // The user agent the window's web view sends.
    const std::string& user_agent() const;

    Result<> show() const;
    Result<> hide() const;
    Result<> minimize() const;
    // Shows, un-minimizes and raises the window.
    Result<> present() const;
    Result<> set_fullscreen(bool on) const;
    // Evaluates script text in the window's top-level document; no result comes back.
    Result<> eval(std::string script) const;
    // Main thread only.
    bool is_fullscreen() const;

    const std::shared_ptr<detail::WindowCore>& core() const { return core_; }

  private:
    std::shared_ptr<detail::WindowCore> core_;
};

// Where a style sheet of the web view stands in the cascade. Author: like a sheet of the page's own, ahead of the
// page's sheets, so specificity decides between its rules and the page's. User: below every rule of the page but the
// page's !important ones.
enum class StyleLevel { User, Author };

class WindowBuilder {
  public:
    // The location is resolved against the app-local origin: absolute URLs stand for themselves.
    WindowBuilder(App& app, std::string label, std::string location);

    // The title while the page has none; the page's own title replaces it as soon as there is one.
    WindowBuilder& title(std::string title);
    // The window's icon for window lists, task switchers and docks: the same image in a few sizes, each as decoded
    // RGBA pixels (tools/embed --rgba); whoever draws it picks a size.
    WindowBuilder& icon(std::vector<EmbeddedFile> sizes);
    WindowBuilder& user_agent(std::string user_agent);
    WindowBuilder& visible(bool visible);
    WindowBuilder& resizable(bool resizable);
    WindowBuilder& fullscreen(bool fullscreen);
    WindowBuilder& inner_size(double width, double height);
    // Files dropped on the window reach the page as ordinary drag and drop.
    WindowBuilder& disable_file_drop_handler();
    // Runs at the start of every document, in every frame, before the page's scripts, in the order added.
    WindowBuilder& initialization_script(std::string source);
    // Applies to every document, in every frame, from the start of its load. The page cannot see, change or remove
    // it, and its content security policy does not apply to it.
    WindowBuilder& user_style_sheet(std::string source, StyleLevel level);
    // Where the web view keeps cookies, local storage and caches; the shell's default when not set.
    WindowBuilder& data_directory(std::filesystem::path directory);

    // Main thread only.
    Result<Window> build();

  private:
    App& app_;
    std::string label_;
    std::string location_;
    std::string title_;
    std::vector<EmbeddedFile> icon_;
    std::string user_agent_;
    bool visible_ = true;
    bool resizable_ = true;
    bool fullscreen_ = false;
    double width_ = 800, height_ = 600;
    std::vector<std::string> scripts_;
    std::vector<std::pair<std::string, StyleLevel>> style_sheets_;
    std::filesystem::path data_directory_;
};

}  // namespace shell
