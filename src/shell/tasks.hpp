// Background work on a small, bounded pool of threads.
#pragma once

#include <functional>

namespace shell {

// Runs `work` on one of a few worker threads, started on first use; work waits in a queue while all of them are
// busy. An exception that escapes `work` is reported on stderr and does not stop the worker.
void spawn(std::function<void()> work);

}  // namespace shell
