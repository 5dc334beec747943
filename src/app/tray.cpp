#include "app/tray.hpp"

#include "app/window.hpp"

namespace kesp {

shell::Tray build_tray(const std::string& product_name) {
    return shell::Tray{product_name, {{"show", "Show"}, {"hide", "Hide"}, {"quit", "Quit"}}, tray_event_handle};
}

void tray_event_handle(const shell::App& app, const std::string& id) {
    if (id == "quit") return app.quit();  // the normal way out: the window state is saved
    auto window = app.get_window(main_window_label);
    if (!window) return;
    if (id == "show") (void)window->present();
    if (id == "hide") (void)window->hide();
}

}  // namespace kesp
