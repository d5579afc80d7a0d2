#include "quillora/platform/OwnedThreads.h"

#include <algorithm>
#include <condition_variable>
#include <pthread.h>
#include <sched.h>

namespace quillora::platform {

unsigned usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

void OwnedThreads::start(const std::string& name, std::function<void()> work) {
    start(name, [work = std::move(work)](std::stop_token) { work(); });
}

void OwnedThreads::start(const std::string& name, std::function<void(std::stop_token)> work) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard guard(lock_);
    reapFinishedLocked();
    Entry entry{std::jthread([name = name.substr(0, 15), done, work = std::move(work)](std::stop_token token) {
                    pthread_setname_np(pthread_self(), name.c_str());
                    // Set on every way out of the work, so the owner never waits on a finished thread.
                    struct Mark {
                        std::atomic<bool>& flag;
                        ~Mark() { flag.store(true, std::memory_order_release); }
                    } mark{*done};
                    work(token);
                }),
                done};
    if (stopping_) entry.thread.request_stop();
    entries_.push_back(std::move(entry));
}

void OwnedThreads::reapFinishedLocked() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->done->load(std::memory_order_acquire)) {
            it->thread.join();
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

void OwnedThreads::stopAndJoin(const std::function<void()>& whileWaiting) {
    std::list<Entry> taken;
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        taken.swap(entries_);
    }
    const auto self = std::this_thread::get_id();
    for (Entry& entry : taken) {
        entry.thread.request_stop();
        if (entry.thread.get_id() == self) entry.thread.detach();
    }
    for (Entry& entry : taken) {
        if (!entry.thread.joinable()) continue;
        if (whileWaiting) {
            while (!entry.done->load(std::memory_order_acquire)) {
                whileWaiting();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        entry.thread.join();
    }
    std::lock_guard guard(lock_);
    stopping_ = false;
}

size_t OwnedThreads::running() const {
    std::lock_guard guard(lock_);
    size_t n = 0;
    for (const Entry& entry : entries_)
        if (!entry.done->load(std::memory_order_acquire)) ++n;
    return n;
}

bool OwnedThreads::sleepFor(std::stop_token token, std::chrono::steady_clock::duration delay) {
    std::mutex m;
    std::condition_variable_any wake;
    std::unique_lock guard(m);
    wake.wait_for(guard, token, delay, [] { return false; });
    return !token.stop_requested();
}

SerialJobs::~SerialJobs() {
    {
        std::lock_guard guard(lock_);
        ending_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SerialJobs::post(std::function<void()> job) {
    std::lock_guard guard(lock_);
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_all();
}

void SerialJobs::run() {
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return ending_ || !jobs_.empty(); });
        if (jobs_.empty()) return; // ending, and nothing left to do
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        guard.unlock();
        job();
        guard.lock();
    }
}

}  // namespace quillora::platform
