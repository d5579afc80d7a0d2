#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace quillora::platform {

// The cores this process may run on (its affinity mask), not every core of the machine; at least 1.
unsigned usableCores();

// Runs work(item, worker) for every item in [0, items) on up to `workers` threads, the calling
// thread among them (worker 0); each item goes to whichever thread is free next. Every thread is
// joined before this returns, and the first exception a piece of work threw is rethrown here (the
// items not yet begun are then left). A thread that cannot start leaves its items to the others.
template <typename Work>
void runOnThreads(int workers, int items, Work&& work) {
    std::atomic<int> next{0};
    std::exception_ptr failure;
    std::mutex failureLock;
    auto run = [&](int worker) {
        try {
            for (int i = next++; i < items; i = next++) work(i, worker);
        } catch (...) {
            std::lock_guard guard(failureLock);
            if (!failure) failure = std::current_exception();
            next = items;
        }
    };
    const int threads = std::max(1, std::min(workers, items));
    std::vector<std::thread> pool;
    try {
        pool.reserve(static_cast<std::size_t>(threads - 1));
        for (int w = 1; w < threads; ++w) pool.emplace_back(run, w);
    } catch (...) {
    }
    run(0);
    for (auto& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
}

// Background work whose threads belong to an owner: the owner's destruction asks every running
// piece to stop and waits for it, so no thread outlives the objects it uses. Finished threads are
// reaped whenever new work starts.
class OwnedThreads {
public:
    OwnedThreads() = default;
    ~OwnedThreads() { stopAndJoin(); }
    OwnedThreads(const OwnedThreads&) = delete;
    OwnedThreads& operator=(const OwnedThreads&) = delete;

    // Runs `work` on a new thread named `name` (at most 15 characters are kept).
    void start(const std::string& name, std::function<void(std::stop_token)> work);
    void start(const std::string& name, std::function<void()> work);

    // Asks every thread to stop and joins them. `whileWaiting` runs between checks while some are
    // still busy: a GUI owner passes its event pump there, because its workers may be waiting for
    // the GUI thread to answer them. A thread that ends its owner from inside itself is left to
    // finish on its own (it cannot join itself).
    void stopAndJoin(const std::function<void()>& whileWaiting = {});

    // How many started threads have not finished yet.
    size_t running() const;

    // Sleeps up to `delay`; false when a stop was asked meanwhile.
    static bool sleepFor(std::stop_token token, std::chrono::steady_clock::duration delay);

private:
    struct Entry {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reapFinishedLocked();

    mutable std::mutex lock_;
    std::list<Entry> entries_;
    bool stopping_ = false;
};

// Jobs run one at a time, in the order posted, on one thread of the owner's: a caller that must not
// wait (the GUI thread, a peer's callback) hands over work that may block. The thread starts with the
// first job. The destructor runs the jobs still waiting (they may free what another process holds),
// then joins the thread; it must not run on that thread, so a job never destroys its own line.
class SerialJobs {
public:
    SerialJobs() = default;
    ~SerialJobs();
    SerialJobs(const SerialJobs&) = delete;
    SerialJobs& operator=(const SerialJobs&) = delete;

    void post(std::function<void()> job);

private:
    void run();

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace quillora::platform
