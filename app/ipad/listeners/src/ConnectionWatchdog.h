#pragma once
// Cancels a connection when its handshake has not finished by a deadline; disarmed (and its thread
// joined) when it goes out of scope first.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "quillora/transport/NetworkConnection.h"

namespace quillora::ipad::listeners {

class ConnectionWatchdog {
public:
    ConnectionWatchdog(std::shared_ptr<transport::NetworkConnectionAdapter> connection, std::chrono::milliseconds limit)
        : thread_([this, connection = std::move(connection), deadline = std::chrono::steady_clock::now() + limit] {
              std::unique_lock guard(lock_);
              if (!changed_.wait_until(guard, deadline, [&] { return disarmed_; })) {
                  guard.unlock();
                  connection->cancel();
              }
          }) {}
    ~ConnectionWatchdog() { disarm(); }
    void disarm() {
        {
            std::lock_guard guard(lock_);
            disarmed_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool disarmed_ = false;
    std::thread thread_;
};

} // namespace quillora::ipad::listeners
