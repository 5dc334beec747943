// What each wrapper build compiles in: its documents, page scripts and identity (generated per build).
#pragma once

#include <span>
#include <string_view>

#include "shell/assets.hpp"

// Wrapper configuration ("wrapper"), host settings ("host"), the page scripts ("components.js", "event.js") and
// the page style sheets ("components.css", "style.css").
std::span<const shell::EmbeddedFile> kesp_documents();
// The asset bundle served on the app-local origin, and the tray image ("png/icon_512.png", RGBA pixels).
std::span<const shell::EmbeddedFile> kesp_assets();
std::span<const shell::EmbeddedFile> kesp_images();

namespace kesp {

std::string_view bundle_identifier();

}  // namespace kesp
