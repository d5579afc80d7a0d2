#pragma once
// At most one running render per file: a request for a file that is already being worked on gets
// the running task and its result (or error) instead of starting a second render. The registry runs
// each operation on a thread of its own and joins every thread it started, at the latest when it is
// destroyed; it never cancels a task.
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quillora::recordingcore {

template <typename Result>
class PerURLTaskRegistry {
public:
    using Task = std::shared_future<Result>;
    using Operation = std::function<Result()>;

    PerURLTaskRegistry() = default;
    PerURLTaskRegistry(const PerURLTaskRegistry&) = delete;
    PerURLTaskRegistry& operator=(const PerURLTaskRegistry&) = delete;
    ~PerURLTaskRegistry() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }

    // The running task for `url`, or a new one running `operation` (then dropped when one runs).
    Task task(const std::filesystem::path& url, Operation operation) {
        std::lock_guard lock(mutex_);
        reapLocked();
        if (auto it = inFlight_.find(url); it != inFlight_.end()) return it->second;
        auto promise = std::make_shared<std::promise<Result>>();
        Task future = promise->get_future().share();
        inFlight_.emplace(url, future);
        threads_.emplace_back([this, url, promise, operation = std::move(operation)] {
            try {
                Result value = operation();
                removeTask(url);
                promise->set_value(std::move(value));
            } catch (...) {
                removeTask(url);
                promise->set_exception(std::current_exception());
            }
            std::lock_guard lock(mutex_);
            finished_.push_back(std::this_thread::get_id());
        });
        return future;
    }

    void removeTask(const std::filesystem::path& url) {
        std::lock_guard lock(mutex_);
        inFlight_.erase(url);
    }

    bool isRunning(const std::filesystem::path& url) const {
        std::lock_guard lock(mutex_);
        return inFlight_.count(url) != 0;
    }

private:
    // Joins the threads whose operations have ended (they only have their last lock to leave).
    void reapLocked() {
        for (auto it = threads_.begin(); it != threads_.end();) {
            bool done = false;
            for (auto id : finished_) done = done || id == it->get_id();
            if (done) {
                finished_.erase(std::find(finished_.begin(), finished_.end(), it->get_id()));
                it->join(); // returns once the thread has released the lock it is about to drop
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }

    mutable std::mutex mutex_;
    std::map<std::filesystem::path, Task> inFlight_;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> finished_;
};

} // namespace quillora::recordingcore
