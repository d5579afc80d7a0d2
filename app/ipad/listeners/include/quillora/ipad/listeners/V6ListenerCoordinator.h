#pragma once
// The pairing listener coordinator: owner of the computer's v6 signing identity, trust store, TLS
// identity and device id; opens and closes QR pairing windows (each with its own listener thread,
// advertised as "_qlora-pair._tcp"), holds the session of the tablet that paired last, forgets
// tablets and honours their revoke notices.
//
// Threads: the window's listener thread and each session's two threads do the network work; every
// report reaches the owner's callbacks through the main queue. Public members are called on the
// main thread.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ipad/services/IPadServices.h"
#include "quillora/ipad/listeners/ListenerEnvironment.h"
#include "quillora/ipad/listeners/LiveSession.h"
#include "quillora/ipad/listeners/PairingResponderServiceV6.h"
#include "quillora/ipad/listeners/RotatingTLSIdentity.h"
#include "quillora/pairing/PairSession.h"
#include "quillora/pairing/SigningIdentity.h"
#include "quillora/pairing/TrustStore.h"
#include "quillora/platform/Logger.h"
#include "quillora/platform/OwnedThreads.h"

namespace quillora::ipad::listeners {

class V6ReconnectListener;

class V6ListenerCoordinatorError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class V6ListenerCoordinator final : public ipad::V6ListenerCoordinator {
public:
    static constexpr const char* pairingServiceType = "_qlora-pair._tcp";
    static constexpr int attemptLimit = 5;

    // Throws V6ListenerCoordinatorError with "V6 identity init failed: ..." when the signing key's
    // file cannot hold a key, or "V6 trust store init failed: ..." when the store cannot be had.
    // The signing key and the TLS identity are made on first use (a pairing window, a reconnect
    // attempt, a forget), not here.
    explicit V6ListenerCoordinator(ListenerEnvironment environment);
    ~V6ListenerCoordinator() override;

    bool hasActiveTransferSession() const override;
    std::optional<QString> activeTabletName() const override;

    pairing::QRPairingPayloadV6 startPairing();
    void stopPairing();
    // Returns at once: the tablet is told, its records revoked and its sessions ended on a thread
    // of the coordinator's own, then the revocation is reported on the main thread.
    void forget(const std::string& iPadAppDeviceId);

    std::optional<pairing::QRPairingPayloadV6> currentQR() const;
    std::shared_ptr<session::TransferSession> activeTransferSession() const;
    bool isRegistered() const;
    int pairAttemptCount() const;
    // A connection of the open window is in its TLS or pairing handshake.
    bool isHandshakeInProgress() const;
    std::uint64_t registrationGeneration() const;
    // Fires on the main thread after `isRegistered` changed.
    services::ChangeSignal registrationDidChange;

    const std::string& macAppDeviceId() const { return environment_.macAppDeviceId; }
    const std::string& macDisplayName() const { return environment_.macDisplayName; }
    // Made on the first call (any thread); the identity throws V6ListenerCoordinatorError when its
    // key cannot be read or made.
    std::shared_ptr<pairing::SigningIdentity> identity();
    const std::shared_ptr<pairing::TrustStore<pairing::TrustedIPadV6>>& trustStore() const { return trustStore_; }
    std::shared_ptr<RotatingTLSIdentity> tlsIdentity();
    // Whether the signing identity or the TLS identity has been made yet.
    bool hasMadeKeys() const;
    const ListenerEnvironment& environment() const { return environment_; }
    const platform::Logger& logger() const { return logger_; }

    // Used within the listeners.
    void attachReconnectListener(V6ReconnectListener* listener);
    void setRegistered(bool value, std::optional<std::uint64_t> generation);
    // Ends the sessions of `pairIds` (both listeners') and reports the revocation of `deviceId`.
    void tearDownSessions(const std::string& deviceId, const std::set<pairing::Uuid>& pairIds);
    // Reports a session of either listener as lost (on the main thread).
    void reportSessionLost();
    // Closes a session taken out of service on a thread of the coordinator's own: closing joins
    // the session's threads, which the main thread never waits for.
    void retire(std::shared_ptr<LiveSession> live);
    std::shared_ptr<LiveSession> activeLiveSession() const;

private:
    struct Window;
    void runPairingListener(std::shared_ptr<Window> window);
    void setUpSession(const std::shared_ptr<Window>& window, AcceptPairResult result);
    void startWindowThread(const std::shared_ptr<Window>& window);
    void closeWindow(std::shared_ptr<Window> window);
    void sessionEnded(const std::shared_ptr<LiveSession>& live);
    void post(std::function<void()> work);

    ListenerEnvironment environment_;
    platform::Logger logger_{"com.quillora.mac", "V6Listener"};
    mutable std::mutex madeLock_;
    std::shared_ptr<pairing::SigningIdentity> identity_;
    std::shared_ptr<pairing::TrustStore<pairing::TrustedIPadV6>> trustStore_;
    std::shared_ptr<RotatingTLSIdentity> tls_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    mutable std::mutex lock_;
    std::uint64_t generation_ = 0;
    int pairAttemptCount_ = 0;
    bool isRegistered_ = false;
    std::shared_ptr<Window> window_;
    std::shared_ptr<LiveSession> active_;
    // Sessions taken out of service and waiting to be joined on the main thread.
    std::vector<std::shared_ptr<LiveSession>> retired_;
    V6ReconnectListener* reconnect_ = nullptr;
    // Forgets and session closes; joined before the coordinator goes.
    platform::OwnedThreads background_;
};

} // namespace quillora::ipad::listeners
