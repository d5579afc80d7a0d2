#pragma once
// Runs one platform step against a deadline. The caller continues with the step's value, its
// error, or Expired naming the step; a step that answers late is left to finish on its own and its
// answer is dropped.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace quillora::capture {

class ServiceTimeLimit {
public:
    enum class Step { shareableContent, screenshot, windowScreenshot, systemTool, save, cardPicture };

    static std::string toString(Step step);

    class Expired : public std::runtime_error {
    public:
        explicit Expired(Step s) : std::runtime_error("service time limit: " + toString(s)), step(s) {}
        Step step;
    };

    template <class T>
    static T run(Step step, double seconds, std::function<T()> operation);

    // Writes "service_time_limit step=... seconds=..." (also used by the screenshot tool's own timer).
    static void logExpired(Step step, double seconds);

private:
    // One run's rendezvous: the first of the worker and the timer to finish wins.
    template <class T>
    struct Once {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        std::optional<T> value;
        std::exception_ptr error;
    };
};

template <class T>
T ServiceTimeLimit::run(Step step, double seconds, std::function<T()> operation) {
    auto once = std::make_shared<Once<T>>();
    std::thread([once, op = std::move(operation)] {
        std::optional<T> value;
        std::exception_ptr error;
        try {
            value.emplace(op());
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard guard(once->lock);
        if (once->finished) return;
        once->finished = true;
        once->value = std::move(value);
        once->error = error;
        once->done.notify_all();
    }).detach();

    std::unique_lock guard(once->lock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    once->done.wait_until(guard, deadline, [&] { return once->finished; });
    if (!once->finished) {
        once->finished = true;
        guard.unlock();
        logExpired(step, seconds);
        throw Expired(step);
    }
    if (once->error) std::rethrow_exception(once->error);
    return std::move(*once->value);
}

} // namespace quillora::capture
