#include "JobThread.h"

#include <pthread.h>
#include <system_error>

namespace quillora::platform::atspi::detail {

JobThread::JobThread(std::string name, std::function<void()> afterEachJob)
    : name_(name.substr(0, 15)), afterEachJob_(std::move(afterEachJob)), context_(g_main_context_new()), cancellable_(g_cancellable_new()) {}

JobThread::~JobThread() {
    end();
    g_main_context_unref(context_);
    g_object_unref(cancellable_);
}

bool JobThread::post(std::function<void()> job) {
    {
        std::lock_guard guard(lock_);
        if (ended_) return false;
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { loop(); });
            } catch (const std::system_error&) {
                return false; // the job goes with its captures, outside the lock
            }
        }
        jobs_.push_back(std::move(job));
    }
    g_main_context_wakeup(context_);
    return true;
}

void JobThread::end() {
    std::unique_lock ending(endLock_, std::defer_lock);
    // On the thread itself (a job ending its own thread) another end() may be joining it already:
    // waiting for that one would never finish.
    if (!onThisThread()) ending.lock();
    std::deque<std::function<void()>> dropped;
    std::thread thread;
    {
        std::lock_guard guard(lock_);
        ended_ = true;
        ending_.store(true, std::memory_order_release);
        dropped.swap(jobs_);
        if (thread_.joinable() && !onThisThread()) thread = std::move(thread_);
        answered_.notify_all();
    }
    g_cancellable_cancel(cancellable_);
    g_main_context_wakeup(context_);
    // Outside the lock: a job's captures may hold elements, whose release posts (and is refused).
    dropped.clear();
    if (thread.joinable()) thread.join();
}

void JobThread::loop() {
    threadId_ = std::this_thread::get_id();
    pthread_setname_np(pthread_self(), name_.c_str());
    g_main_context_push_thread_default(context_);
    for (;;) {
        std::optional<std::function<void()>> job;
        {
            std::lock_guard guard(lock_);
            if (ended_) break;
            if (!jobs_.empty()) {
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
        }
        if (job) {
            (*job)();
            job.reset();
            if (afterEachJob_ && !ending()) afterEachJob_();
            continue;
        }
        // Between jobs the bus's signals are handled (and dropped) here rather than piling up; a
        // posted job or the end wakes the wait.
        g_main_context_iteration(context_, TRUE);
    }
    g_main_context_pop_thread_default(context_);
    threadId_ = std::thread::id();
}

} // namespace quillora::platform::atspi::detail
