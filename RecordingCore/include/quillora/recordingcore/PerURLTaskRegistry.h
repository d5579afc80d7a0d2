#pragma once
// At most one running render per file: a request for a file that is already being worked on gets
// the running task and its result (or error) instead of starting a second render. The registry runs
// each operation on a thread of its own and joins every thread it started, at the latest when it is
// destroyed; it never cancels a task.
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace quillora::recordingcore {

template <typename Result>
class PerURLTaskRegistry {
public:
    // How an operation ended: its value, or the error it threw.
    struct Outcome {
        std::optional<Result> value;
        std::exception_ptr error;
    };
    using Operation = std::function<Result()>;
    using Continuation = std::function<void(const Outcome&)>;

    // One operation, shared by every request for its file while it runs.
    class Task {
    public:
        // Waits for the end and gives the value or rethrows the error. Only for threads that may
        // wait (workers, tests); a GUI thread uses `whenDone`.
        Result get() const {
            std::unique_lock lock(state_->mutex);
            state_->ended.wait(lock, [&] { return state_->outcome.has_value(); });
            if (state_->outcome->error) std::rethrow_exception(state_->outcome->error);
            return *state_->outcome->value;
        }
        // Calls `done` once with the outcome: on the operation's thread when it ends, or at once on
        // the caller's thread when it has already ended. Never waits.
        void whenDone(Continuation done) const {
            std::unique_lock lock(state_->mutex);
            if (!state_->outcome) {
                state_->continuations.push_back(std::move(done));
                return;
            }
            const Outcome outcome = *state_->outcome;
            lock.unlock();
            done(outcome);
        }
        bool isSameTask(const Task& other) const { return state_ == other.state_; }

    private:
        friend class PerURLTaskRegistry;
        struct State {
            std::mutex mutex;
            std::condition_variable ended;
            std::optional<Outcome> outcome;
            std::vector<Continuation> continuations;
        };
        Task() : state_(std::make_shared<State>()) {}
        void finish(Outcome outcome) const {
            std::vector<Continuation> continuations;
            {
                std::lock_guard lock(state_->mutex);
                state_->outcome = outcome;
                continuations.swap(state_->continuations);
            }
            state_->ended.notify_all();
            for (auto& done : continuations) done(outcome);
        }
        std::shared_ptr<State> state_;
    };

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
        Task task;
        inFlight_.emplace(url, task);
        threads_.emplace_back([this, url, task, operation = std::move(operation)] {
            Outcome outcome;
            try {
                outcome.value = operation();
            } catch (...) {
                outcome.error = std::current_exception();
            }
            // Gone from the registry before anyone hears of the end, so a request made by a
            // continuation starts a fresh operation.
            removeTask(url);
            task.finish(std::move(outcome));
            std::lock_guard lock(mutex_);
            finished_.push_back(std::this_thread::get_id());
        });
        return task;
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
