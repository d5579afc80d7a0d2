#pragma once
// A main queue the test thread drains, captured log lines, and a rig of both listeners on loopback
// with an in-process service registry.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "quillora/ipad/listeners/V6ReconnectListener.h"
#include "quillora/platform/net/ServiceBrowser.h"
#include "quillora/testing/TempHome.h"

namespace quillora::ipad::listeners::testing {

class TestMainQueue {
public:
    MainQueue queue();
    // Runs queued work on the calling thread until `condition` holds or `limit` passes.
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));
    void drain();

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> work_;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines(const std::string& category = {}) const;
    int count(const std::string& fragment) const;
    // Lines that begin with `prefix`.
    int countStarting(const std::string& prefix) const;
    bool contains(const std::string& fragment) const { return count(fragment) > 0; }
};

// A command-line tablet with its own state folder.
struct Peer {
    std::filesystem::path state;
    std::vector<std::string> args(std::vector<std::string> head, std::uint16_t port) const;
};

struct Rig {
    explicit Rig(std::function<void(ListenerEnvironment&)> adjust = {});
    ~Rig();
    quillora::testing::TempHome home;
    platform::net::InProcessServiceRegistry registry;
    TestMainQueue main;
    std::unique_ptr<V6ListenerCoordinator> coordinator;
    std::unique_ptr<V6ReconnectListener> reconnect;
    std::vector<pairing::TrustedIPadV6> paired;
    std::vector<pairing::TrustedIPadV6> reconnected;
    std::vector<std::string> received;
    std::vector<std::string> revoked;
    int sessionsLost = 0;

    // The advertised port of a service type, once it is advertised.
    std::optional<std::uint16_t> port(const std::string& type);
    Peer makePeer(const std::string& name);
    // Opens a window and has `peer` pair through it; true when both sides report success.
    bool pair(const Peer& peer, const std::string& name);
};

std::string peerPath();
std::string patternBytes(std::size_t size, int seed);

} // namespace quillora::ipad::listeners::testing
