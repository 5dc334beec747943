// What each wrapper build compiles in: its documents, page scripts and identity (generated per build).
#pragma once

#include <span>
#include <string_view>

#include "shell/assets.hpp"

// Wrapper configuration ("wrapper"), host settings ("host"), the page scripts ("components.js", "event.js") and
// the page style sheets ("components.css", "style.css").
std::span<const shell::EmbeddedFile> kesp_documents();
// The asset bundle served on the app-local origin, and the app's icon as RGBA pixels: "icon" as drawn (the tray's),
// "icon-16" to "icon-256" scaled to that longer side (the window's).
std::span<const shell::EmbeddedFile> kesp_assets();
std::span<const shell::EmbeddedFile> kesp_images();

namespace kesp {

std::string_view bundle_identifier();
// The name people see: the launcher entry, and the window title while the page has none.
std::string_view display_name();

}  // namespace kesp
