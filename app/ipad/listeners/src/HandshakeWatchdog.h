#pragma once
// One thread that cancels every connection whose handshake has not finished by its deadline, for
// all the connections a listener has in handshake at once (a thread per connection would let any
// peer on the network make threads by opening connections).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "quillora/transport/NetworkConnection.h"

namespace quillora::ipad::listeners {

class HandshakeWatchdog {
public:
    // A connection under watch; disarmed when it goes out of scope. Once disarm() returns, the
    // watchdog neither cancels the connection nor is cancelling it.
    class Watch {
    public:
        Watch(HandshakeWatchdog* owner, std::uint64_t id) : owner_(owner), id_(id) {}
        Watch(Watch&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        Watch& operator=(Watch&&) = delete;
        ~Watch() { disarm(); }
        void disarm() {
            if (auto* owner = std::exchange(owner_, nullptr)) owner->disarm(id_);
        }

    private:
        HandshakeWatchdog* owner_;
        std::uint64_t id_;
    };

    HandshakeWatchdog() = default;
    HandshakeWatchdog(const HandshakeWatchdog&) = delete;
    HandshakeWatchdog& operator=(const HandshakeWatchdog&) = delete;
    ~HandshakeWatchdog() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    Watch watch(std::shared_ptr<transport::NetworkConnectionAdapter> connection, std::chrono::milliseconds limit) {
        std::lock_guard guard(lock_);
        const std::uint64_t id = ++lastId_;
        entries_.emplace(id, Entry{std::move(connection), std::chrono::steady_clock::now() + limit});
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        changed_.notify_all();
        return Watch(this, id);
    }

    // Connections under watch now.
    std::size_t watching() const {
        std::lock_guard guard(lock_);
        return entries_.size();
    }

private:
    struct Entry {
        std::shared_ptr<transport::NetworkConnectionAdapter> connection;
        std::chrono::steady_clock::time_point deadline;
    };

    void disarm(std::uint64_t id) {
        std::unique_lock guard(lock_);
        entries_.erase(id);
        changed_.wait(guard, [&] { return cancelling_ != id; });
    }

    void run() {
        std::unique_lock guard(lock_);
        while (!stopping_) {
            if (entries_.empty()) {
                changed_.wait(guard);
                continue;
            }
            auto due = entries_.begin();
            for (auto it = entries_.begin(); it != entries_.end(); ++it)
                if (it->second.deadline < due->second.deadline) due = it;
            if (std::chrono::steady_clock::now() < due->second.deadline) {
                changed_.wait_until(guard, due->second.deadline);
                continue;
            }
            const std::uint64_t id = due->first;
            auto connection = std::move(due->second.connection);
            entries_.erase(due);
            cancelling_ = id;
            guard.unlock();
            connection->cancel();
            connection.reset();
            guard.lock();
            cancelling_.reset();
            changed_.notify_all();
        }
    }

    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::uint64_t lastId_ = 0;
    std::optional<std::uint64_t> cancelling_;
    std::map<std::uint64_t, Entry> entries_;
    std::thread thread_;
};

} // namespace quillora::ipad::listeners
