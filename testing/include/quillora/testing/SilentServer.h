#pragma once
// A local socket server that accepts every connection and then never says a word: a hung sound
// server (or one stopped in a debugger) as a client sees it.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quillora::testing {

class SilentServer {
public:
    explicit SilentServer(std::filesystem::path socketPath) : path_(std::move(socketPath)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        ok_ = listener_ >= 0 && path_.string().size() < sizeof address.sun_path &&
              ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener_, 16) == 0;
        if (ok_) thread_ = std::thread([this] { run(); });
    }
    ~SilentServer() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : accepted_) ::close(fd);
        if (listener_ >= 0) ::close(listener_);
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    bool ok() const { return ok_; }
    // The address as PULSE_SERVER takes it.
    std::string address() const { return "unix:" + path_.string(); }
    // Points the PULSE_SERVER entry of a program's environment at this server.
    void pointAt(std::vector<std::string>& environment) const {
        for (auto& e : environment)
            if (e.starts_with("PULSE_SERVER=")) e = "PULSE_SERVER=" + address();
    }
    int connections() const { return connections_; }

private:
    void run() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            accepted_.push_back(fd);
            ++connections_;
        }
    }

    std::filesystem::path path_;
    int listener_ = -1;
    bool ok_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::vector<int> accepted_; // only the server's thread touches it until it is joined
    std::thread thread_;
};

} // namespace quillora::testing
