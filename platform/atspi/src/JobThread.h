#pragma once
// The thread every accessibility call runs on, with its owner's way to end it.
//
// libatspi keeps global state and caches, so every call goes through one thread; the thread owns a
// private main context so nothing of AT-SPI is dispatched on a caller's (for instance Qt's) main
// loop. The thread starts with the first job and lives until end(): end() marks the thread as
// ending, wakes it, drops the jobs still queued, answers every caller waiting in run() with a
// default value at once, cancels the module's own bus calls and joins the thread. A job running a
// libatspi call finishes that call (each is bounded by libatspi's time-out); walks look at
// ending() between calls, so the join comes after one call at most. After the end every call
// answers at once and no thread starts again.
#include <gio/gio.h>
#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quillora::platform::atspi::detail {

class JobThread {
public:
    // `name` names the thread (at most 15 characters are kept); `afterEachJob` runs on the thread
    // after every job.
    explicit JobThread(std::string name, std::function<void()> afterEachJob = {});
    ~JobThread();
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    // Queues `job`, starting the thread when it is not running yet; false (and the job dropped at
    // once) once the thread has ended or could not start.
    bool post(std::function<void()> job);

    // Runs `job` on the thread and answers what it returned (or rethrows what it threw); a
    // default T when the thread ended before the job finished. Called on the thread itself (from a
    // job), it runs `job` there and then.
    template <class T> T run(std::function<T()> job);

    // Ends the thread as described above and joins it. Called from a job, it cannot join its own
    // thread: the thread ends after that job, and a later end() from elsewhere joins it. Any
    // number of calls, from any thread; each returns once the thread is joined (but the one on the
    // thread itself).
    void end();

    // Whether end() was asked for: a walk stops at its next call.
    bool ending() const { return ending_.load(std::memory_order_acquire); }
    bool onThisThread() const { return std::this_thread::get_id() == threadId_.load(); }
    // Jobs waiting for their turn.
    std::size_t queued() const {
        std::lock_guard guard(lock_);
        return jobs_.size();
    }

    // The thread's own main context: libatspi's connections are watched here.
    GMainContext* context() const { return context_; }
    // Cancelled by end(): the module's own D-Bus calls pass it, so a call in flight ends at once.
    GCancellable* cancellable() const { return cancellable_; }

private:
    template <class T> struct Answer {
        bool done = false;
        std::optional<T> value;
        std::exception_ptr error;
    };

    void loop();

    const std::string name_;
    const std::function<void()> afterEachJob_;
    GMainContext* context_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    std::atomic<bool> ending_{false};
    std::atomic<std::thread::id> threadId_{};

    std::mutex endLock_; // one end() at a time, so each returns after the join
    mutable std::mutex lock_; // guards the fields below and every Answer
    std::condition_variable answered_;
    bool ended_ = false;
    std::deque<std::function<void()>> jobs_;
    std::thread thread_;
};

template <class T> T JobThread::run(std::function<T()> job) {
    if (onThisThread()) return ending() ? T{} : job();
    auto answer = std::make_shared<Answer<T>>();
    const bool queued = post([this, answer, job = std::move(job)] {
        std::optional<T> value;
        std::exception_ptr error;
        try {
            value.emplace(job());
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard guard(lock_);
        answer->value = std::move(value);
        answer->error = error;
        answer->done = true;
        answered_.notify_all();
    });
    if (!queued) return T{};
    std::unique_lock guard(lock_);
    answered_.wait(guard, [&] { return answer->done || ended_; });
    if (!answer->done) return T{};
    if (answer->error) std::rethrow_exception(answer->error);
    return std::move(*answer->value);
}

} // namespace quillora::platform::atspi::detail
