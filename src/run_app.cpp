#include "run_app.hpp"

#include "app/documents.hpp"
#include "app/invoke.hpp"
#include "app/menu.hpp"
#include "app/tray.hpp"
#include "app/window.hpp"
#include "shell/app.hpp"
#include "shell/files.hpp"
#include "shell/tasks.hpp"
#include "shell/window_state.hpp"
#include "util.hpp"

namespace kesp {

namespace {

shell::Context host_context(shell::HostSettings settings) {
    auto version = shell::parse_semver(settings.version.value_or(""));
    if (!version) shell::fatal(version.error().message);

    shell::Context context;
    context.package.name = settings.product_name.value_or("");
    context.package.version = std::move(*version);
    context.package.authors = {"kesp-developers"};
    context.package.description = "One website as a light, fast native desktop app";
    context.settings = std::move(settings);
    context.bundle_identifier = std::string(bundle_identifier());
    context.assets = kesp_assets();
    context.tray_image = shell::find_embedded(kesp_images(), "icon");
    return context;
}

}  // namespace

void run_app() {
    auto [config, settings] = get_kesp_config();
    // The settings are read once: the data directory takes a copy, the shell the record itself.
    std::filesystem::path data_dir = get_data_dir(settings);

    shell::Builder builder;
    shell::Menu menu = build_menu();
    if (config.menu.current()) {
        builder.menu(std::move(menu)).on_menu_event([](const shell::App&, shell::MenuEvent event) {
            menu_event_handle(std::move(event));
        });
    }
    if (config.system_tray.current()) builder.tray(build_tray(std::string(display_name())));
    builder.plugin(shell::window_state_plugin({shell::StateAll, {}, {}}));
    builder.invoke_handler(invoke_handler);
    builder.on_download(engine_download_handler);
    builder.setup(
        [config = std::move(config), data_dir = std::move(data_dir)](shell::App& app) mutable -> shell::Result<> {
            // Hidden temporary files that a crash left behind go; those of downloads still running (in another app
            // that shares the folder) are locked and stay. A folder with many files must not delay the window.
            shell::spawn([folder = app.download_dir()] { shell::remove_stale_partial_files(folder); });
            shell::Window window = get_window(app, std::move(config), std::move(data_dir));
            if (auto shown = window.show(); !shown) shell::fatal(shown.error().message);
            return {};
        });
    builder.on_window_event([](const shell::WindowEvent& event) {
        if (event.kind() != shell::WindowEventKind::CloseRequested) return;
        // Closing only minimizes: the window and its page stay alive.
        if (auto result = event.window().minimize(); !result) shell::fatal(result.error().message);
        event.prevent_close();
    });

    shell::Error error = builder.run(host_context(std::move(settings)));
    shell::fatal("error while running kesp application", error.message);
}

}  // namespace kesp
