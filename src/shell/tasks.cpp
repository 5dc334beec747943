#include "shell/tasks.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace shell {

namespace {

class Pool {
  public:
    void push(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        // A new thread only when the waiting threads cannot take all the queued work and the bound allows one.
        if (queue_.size() > idle_ && threads_ < max_threads()) {
            ++threads_;
            std::thread([this] { run(); }).detach();
        } else {
            ready_.notify_one();
        }
    }

  private:
    static unsigned max_threads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            ready_.wait(lock, [this] { return !queue_.empty(); });
            --idle_;
            std::function<void()> work = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            try {
                work();
            } catch (const std::exception& error) {
                std::fprintf(stderr, "background task failed: %s\n", error.what());
            } catch (...) {
                std::fprintf(stderr, "background task failed\n");
            }
            work = nullptr;  // release what the work captured before waiting again
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    unsigned threads_ = 0;
    unsigned idle_ = 0;
};

// Never destroyed: the workers are detached and may still run while the process exits.
Pool& pool() {
    static Pool* instance = new Pool;
    return *instance;
}

}  // namespace

void spawn(std::function<void()> work) {
    pool().push(std::move(work));
}

}  // namespace shell
