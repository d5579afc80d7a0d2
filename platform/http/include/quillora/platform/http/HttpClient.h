#pragma once
// HTTPS requests for the application's own servers (usage reports, update checks).
//  - Only https:// URLs; anything else fails before a connection is made.
//  - The peer's certificate and host name are verified against the system's CA store, plus the
//    PEM certificates of `extraCAFile` when one is given.
//  - No cookies, no User-Agent, no Accept or Expect header beyond those the caller sets.
//  - A redirect is never followed: its 3xx answer is the result.
//  - Each request has a time-out and can be cancelled.
// Requests run one after another on the client's worker thread; completions run there too.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillora::platform::http {

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    double timeoutSeconds = 10;
    // The largest answer body accepted; 0: no limit. A longer body ends the request with an error.
    std::size_t maxBodyBytes = 0;
    // When set, the answer's body is handed over chunk by chunk (on the worker) instead of being
    // kept in `Result::body`; answering false stops the transfer with an error.
    std::function<bool(const char* data, std::size_t size)> sink;
};

struct Result {
    // The HTTP status; 0 when no answer came (see `error`).
    long status = 0;
    std::string body;
    // Empty on an answer; otherwise what went wrong (also "cancelled").
    std::string error;
    bool cancelled = false;
    bool answered() const { return status != 0 && error.empty(); }
};

class Task {
public:
    void cancel() { cancelled_ = true; }
    bool isCancelled() const { return cancelled_; }

private:
    std::atomic<bool> cancelled_{false};
};

class Client {
public:
    struct Options {
        // A PEM file of certificates trusted beside the system's; empty: the system's alone.
        std::string extraCAFile;
        // Where the system's trusted certificates are; empty: where this distribution keeps them.
        // A folder of hash-named links is searched only for the issuer a server presents; a
        // bundle file is read whole (each connection then parses every certificate in it).
        std::string systemCAFolder;
        std::string systemCABundle;
    };
    Client() : Client(Options{}) {}
    explicit Client(Options options);
    // Cancels what is queued or running, waits for the worker; completions of cancelled requests
    // still run (with `cancelled` set) before this returns.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    std::shared_ptr<Task> send(Request request, std::function<void(const Result&)> completion);

private:
    struct Job {
        Request request;
        std::function<void(const Result&)> completion;
        std::shared_ptr<Task> task;
    };
    void run();
    Result perform(const Request& request, const Task& task);

    Options options_;
    // The certificates handed over as bytes (the extra file, and the system bundle when there is
    // no hashed folder), and the hashed folder when there is one.
    std::string caBundle_;
    std::string caFolder_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::shared_ptr<Task> running_;
    bool stopping_ = false;
    // The worker's one request handle (a CURL*), made on first use and cleaned up by the worker.
    void* curl_ = nullptr;
    std::thread worker_;
};

} // namespace quillora::platform::http
