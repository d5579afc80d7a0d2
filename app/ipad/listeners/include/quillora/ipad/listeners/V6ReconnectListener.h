#pragma once
// The reconnect listener: keeps "_qlora-back._tcp" advertised for the life of the application,
// retrying when its listener fails or its registration is not confirmed, and turns every successful
// reconnect handshake of a paired tablet into a new transfer session.
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "ipad/services/IPadServices.h"
#include "quillora/ipad/listeners/LiveSession.h"
#include "quillora/ipad/listeners/V6ListenerCoordinator.h"
#include "quillora/platform/OwnedThreads.h"

namespace quillora::ipad::listeners {

class V6ReconnectListenerError : public std::runtime_error {
public:
    V6ReconnectListenerError() : std::runtime_error("mdnsRegistrationTimedOut") {}
};

class HandshakeWatchdog;

class V6ReconnectListener final : public ipad::V6ReconnectListener {
public:
    static constexpr const char* serviceType = "_qlora-back._tcp";
    // Connections in their handshake at once; any peer on the network can open connections, so
    // those beyond are closed as they arrive.
    static constexpr std::size_t handshakeLimit = 8;

    explicit V6ReconnectListener(V6ListenerCoordinator& coordinator);
    ~V6ReconnectListener() override;

    bool hasActiveTransferSession() const override;
    std::optional<QString> activeTabletName() const override;
    void start() override;
    // Ends the session of one of `pairIds` (all sessions when empty), leaving the listener running.
    void tearDownAfterRevoke(const std::set<pairing::Uuid>& pairIds);

    std::shared_ptr<session::TransferSession> activeTransferSession() const;
    std::shared_ptr<LiveSession> activeLiveSession() const;
    bool isRegistered() const;
    bool isRunning() const;
    // Connections accepted and still in their handshake.
    std::size_t handshakesInProgress() const;
    // Ends the current listener attempt so that the next one starts at once (after a rotation of
    // the TLS identity, so both listeners serve the new one).
    void restartAttempt();
    services::ChangeSignal registrationDidChange;

private:
    struct Handshake;
    void runListenerLoop();
    void runListenerAttempt(int attempt);
    void handleIncoming(std::shared_ptr<transport::NetworkConnectionAdapter> connection,
                        RotatingTLSIdentity::Snapshot snapshot);
    void setRegistered(bool value);
    void sessionEnded(const std::shared_ptr<LiveSession>& live);
    void retire(std::shared_ptr<LiveSession> live);
    void reapHandshakes(bool all);
    void post(std::function<void()> work);
    bool sleepUnlessStopped(std::chrono::milliseconds duration);

    V6ListenerCoordinator& coordinator_;
    platform::Logger logger_{"com.quillora.mac", "V6Reconnect"};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool isRegistered_ = false;
    std::thread loop_;
    std::shared_ptr<transport::NetworkListenerAdapter> adapter_;
    // Ends the running attempt's wait for its registration, so stopping never waits out that limit.
    std::function<void()> endRegistrationWait_;
    std::shared_ptr<LiveSession> active_;
    std::vector<std::shared_ptr<LiveSession>> retired_;
    std::list<std::shared_ptr<Handshake>> handshakes_;
    platform::OwnedThreads closing_;
    // One thread cancels the handshakes that overrun their deadline.
    std::unique_ptr<HandshakeWatchdog> watchdog_;
};

} // namespace quillora::ipad::listeners
