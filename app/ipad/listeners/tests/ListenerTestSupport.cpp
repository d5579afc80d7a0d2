#include "ListenerTestSupport.h"

#include <algorithm>

#include "quillora/pairing/PairSession.h"
#include "quillora/platform/Logger.h"
#include "quillora/testing/Process.h"

namespace quillora::ipad::listeners::testing {

using namespace std::chrono_literals;

MainQueue TestMainQueue::queue() {
    return [this](std::function<void()> work) {
        {
            std::lock_guard guard(lock_);
            work_.push_back(std::move(work));
        }
        changed_.notify_all();
    };
}

void TestMainQueue::drain() {
    while (true) {
        std::function<void()> next;
        {
            std::lock_guard guard(lock_);
            if (work_.empty()) return;
            next = std::move(work_.front());
            work_.pop_front();
        }
        next();
    }
}

bool TestMainQueue::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        drain();
        if (condition()) return true;
        std::unique_lock guard(lock_);
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Woken by new work; the short bound also re-checks conditions that other threads change.
        changed_.wait_until(guard, std::min(deadline, std::chrono::steady_clock::now() + 50ms), [&] { return !work_.empty(); });
    }
}

namespace {
std::mutex logLock;
std::vector<std::pair<std::string, std::string>> logLines;
} // namespace

LogCapture::LogCapture() {
    {
        std::lock_guard guard(logLock);
        logLines.clear();
    }
    platform::Logger::setSink([](platform::LogLevel, const std::string&, const std::string& category, const std::string& line) {
        std::lock_guard guard(logLock);
        logLines.emplace_back(category, line);
    });
}

LogCapture::~LogCapture() { platform::Logger::setSink(nullptr); }

std::vector<std::string> LogCapture::lines(const std::string& category) const {
    std::lock_guard guard(logLock);
    std::vector<std::string> out;
    for (const auto& [c, line] : logLines)
        if (category.empty() || c == category) out.push_back(line);
    return out;
}

int LogCapture::count(const std::string& fragment) const {
    std::lock_guard guard(logLock);
    return static_cast<int>(std::count_if(logLines.begin(), logLines.end(),
                                          [&](const auto& entry) { return entry.second.find(fragment) != std::string::npos; }));
}

int LogCapture::countStarting(const std::string& prefix) const {
    std::lock_guard guard(logLock);
    return static_cast<int>(std::count_if(logLines.begin(), logLines.end(),
                                          [&](const auto& entry) { return entry.second.rfind(prefix, 0) == 0; }));
}

std::vector<std::string> Peer::args(std::vector<std::string> head, std::uint16_t port) const {
    head.insert(head.begin(), peerPath());
    head.insert(head.end(), {"--host", "127.0.0.1", "--port", std::to_string(port), "--state", state.string(), "--timeout", "20"});
    return head;
}

std::string peerPath() { return QUILLORA_PEER_PATH; }

std::string patternBytes(std::size_t size, int seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) ^ (i >> 8));
    return bytes;
}

Rig::Rig(std::function<void(ListenerEnvironment&)> adjust) {
    ListenerEnvironment environment;
    environment.supportFolder = home.path() / "data" / "quillora";
    environment.homeFolder = home.path();
    environment.publisher = platform::net::makeInProcessServicePublisher(registry);
    environment.mainQueue = main.queue();
    environment.macAppDeviceId = pairing::Uuid::random().toString();
    environment.macDisplayName = "Desk";
    environment.timings.registrationLimit = 5s;
    environment.timings.retryPause = 200ms;
    environment.timings.handshakeDeadline = 15s;
    if (adjust) adjust(environment);
    coordinator = std::make_unique<V6ListenerCoordinator>(environment);
    reconnect = std::make_unique<V6ReconnectListener>(*coordinator);
    coordinator->onPairSuccess = [this](const pairing::TrustedIPadV6& record) { paired.push_back(record); };
    coordinator->onTransferReceived = [this](const QByteArray& bytes) { received.push_back(bytes.toStdString()); };
    coordinator->onPairRevoked = [this](const QString& id) { revoked.push_back(id.toStdString()); };
    coordinator->onSessionLost = [this] { ++sessionsLost; };
    reconnect->onReconnectSuccess = [this](const pairing::TrustedIPadV6& record) { reconnected.push_back(record); };
    reconnect->onTransferReceived = coordinator->onTransferReceived;
}

Rig::~Rig() {
    reconnect.reset();
    coordinator.reset();
}

std::optional<std::uint16_t> Rig::port(const std::string& type) {
    const auto services = registry.browse(type);
    if (services.empty()) return std::nullopt;
    return services.front().port;
}

Peer Rig::makePeer(const std::string& name) { return Peer{home.path() / ("peer-" + name)}; }

bool Rig::pair(const Peer& peer, const std::string& name) {
    const std::size_t before = paired.size();
    const auto payload = coordinator->startPairing();
    if (!main.waitFor([&] { return port(V6ListenerCoordinator::pairingServiceType).has_value(); })) return false;
    const auto result = quillora::testing::runProcess(
        peer.args({"pair", pairing::QRCodec::encode(payload), "--name", name}, *port(V6ListenerCoordinator::pairingServiceType)),
        60s);
    if (result.exitCode != 0) return false;
    return main.waitFor([&] { return paired.size() > before; });
}

} // namespace quillora::ipad::listeners::testing
