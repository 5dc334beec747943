#include "app/window.hpp"

#include "app/documents.hpp"
#include "shell/error.hpp"

namespace kesp {

shell::Window get_window(shell::App& app, KespConfig config, std::filesystem::path data_dir) {
    if (config.windows.empty()) shell::fatal("At least one window configuration is required");
    WindowConfig& window = config.windows.front();
    if (window.url_type != "web" && window.url_type != "local") shell::fatal("url type can only be web or local");

    shell::WindowBuilder builder(app, main_window_label, window.url);
    builder.title(std::string(display_name()))
        .user_agent(config.user_agent.current())
        .visible(false)
        .resizable(window.resizable)
        .fullscreen(window.fullscreen)
        .inner_size(window.width, window.height)
        .disable_file_drop_handler();
    std::vector<shell::EmbeddedFile> icon;
    for (const shell::EmbeddedFile& image : kesp_images())
        if (image.key.starts_with("icon-")) icon.push_back(image);
    builder.icon(std::move(icon));
    for (const char* script : {"components.js", "event.js"}) {
        const shell::EmbeddedFile* file = shell::find_embedded(kesp_documents(), script);
        // A build without one of its page scripts would run the site without shortcuts or download routing.
        if (!file) shell::fatal("Missing page script", script);
        builder.initialization_script(std::string(file->text()));
    }
    // Style sheets of the web view rather than style elements: they hold under a page's strict content security
    // policy and apply from the start of each document. At author level, so that a site's rule of lower specificity
    // (a reset such as `div { position: static }`) cannot undo the drag strip or a layout fix.
    for (const char* sheet : {"components.css", "style.css"}) {
        const shell::EmbeddedFile* file = shell::find_embedded(kesp_documents(), sheet);
        if (!file) shell::fatal("Missing page style sheet", sheet);
        builder.user_style_sheet(std::string(file->text()), shell::StyleLevel::Author);
    }
    // The site's cookies and storage live in the app's own data directory, apart from other WebKit programs.
    builder.data_directory(std::move(data_dir));

    auto built = builder.build();
    if (!built) shell::fatal(built.error().message);
    return *built;
}

}  // namespace kesp
