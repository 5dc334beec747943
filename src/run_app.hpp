#pragma once

namespace kesp {

// Start-up: loads the configuration, assembles the application and runs its event loop. Never returns.
[[noreturn]] void run_app();

}  // namespace kesp
