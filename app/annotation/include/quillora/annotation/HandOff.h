#pragma once
// Work one thread hands to a worker, or does itself when no worker has started it by the time
// the result is needed: whoever claims it first runs it, and wait() returns once it has run.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace quillora::annotation {

class HandOff {
public:
    explicit HandOff(std::function<void()> work) : work_(std::move(work)) {}
    // On the worker: runs the work unless the waiting thread already took it.
    void run() {
        if (claimed_.exchange(true)) return;
        work_();
        std::lock_guard lock(mutex_);
        finished_ = true;
        done_.notify_all();
    }
    // On the thread that needs the result: runs the work itself when no worker has started it,
    // else waits for the worker to finish.
    void wait() {
        if (!claimed_.exchange(true)) {
            work_();
            return;
        }
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return finished_; });
    }

private:
    std::function<void()> work_;
    std::atomic<bool> claimed_{false};
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
};

} // namespace quillora::annotation
