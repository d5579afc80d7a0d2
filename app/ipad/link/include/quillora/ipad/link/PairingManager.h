#pragma once
// The list of paired tablets in ".quillora/pairing.json" ("trusted_ipads"), with unique names and a
// limit of five, the computer's legacy identity, and the one-time pairing tokens that pace the QR
// sheet. Removing a tablet starts the revocation of its v6 pairing. The identity may be made when
// it is first wanted (the QR sheet shows its name) rather than with the list; it is made on a
// worker of the list's own, never on the GUI thread: its key may live in the keyring, whose daemon
// D-Bus may first have to start.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "ipad/services/IPadServices.h"
#include "quillora/ipad/link/DeviceIdentity.h"
#include "quillora/pairing/Crypto.h"
#include "quillora/platform/Logger.h"

namespace quillora::ipad::link {

class PairingManager final : public ipad::PairingManager {
public:
    struct PendingPairingToken {
        pairing::Bytes nonce;
        std::chrono::system_clock::time_point createdAt;
    };

    enum class IdentityState { pending, ready, failed };
    using IdentityMaker =
        std::function<std::shared_ptr<DeviceIdentity>(const std::shared_ptr<pairing::KeyringCancellation>& cancellation)>;

    PairingManager(std::filesystem::path homeFolder, std::shared_ptr<DeviceIdentity> identity,
                   std::function<void(const QString& deviceId)> startForget);
    // The identity is made by `makeIdentity` on the list's worker, started by prepareIdentity();
    // `mainQueue` runs the news of it on the main thread.
    PairingManager(std::filesystem::path homeFolder, IdentityMaker makeIdentity, std::function<void(const QString& deviceId)> startForget,
                   std::function<void(std::function<void()>)> mainQueue);
    // Cancels the identity's keyring calls and joins the worker: a keyring that never answers
    // does not hold the quit.
    ~PairingManager() override;

    std::vector<TrustedIPad> trustedIPads() const override { return trusted_; }
    std::optional<ActiveSession> activeSession() const override { return activeSession_; }
    bool upsertTrustedIPad(const QString& deviceId, const QString& name, const QByteArray& publicKey,
                           const std::optional<QString>& certFingerprint) override;
    void removeTrustedIPad(const QString& deviceId) override;

    std::optional<QString> generatePairingToken();
    void invalidatePairingToken();
    const std::optional<PendingPairingToken>& pendingPairingToken() const { return pending_; }
    const pairing::SymmetricKey& sessionKey() const { return sessionKey_; }
    // Starts making the identity on the worker unless it is made or being made; after a failure,
    // tries again (main thread).
    void prepareIdentity();
    IdentityState identityState() const;
    // The identity once it is ready; null before, and when making it failed.
    std::shared_ptr<const DeviceIdentity> identity() const;
    // Whether the identity has been made (loaded or created) yet.
    bool hasIdentity() const { return identityState() == IdentityState::ready; }
    // Told on the main thread once the identity is ready or has failed.
    services::ChangeSignal identityChanged;
    QString uniqueDeviceName(const QString& name) const;

private:
    void load();
    void save();
    std::filesystem::path file_;
    struct IdentityWork {
        std::mutex lock;
        bool done = false;
        std::shared_ptr<DeviceIdentity> identity;
    };
    void adoptIdentity() const;
    mutable std::shared_ptr<DeviceIdentity> identity_;
    mutable IdentityState identityState_ = IdentityState::pending;
    IdentityMaker makeIdentity_;
    std::function<void(std::function<void()>)> mainQueue_;
    std::shared_ptr<IdentityWork> identityWork_;
    std::shared_ptr<pairing::KeyringCancellation> identityCancellation_;
    std::thread identityWorker_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::function<void(const QString&)> startForget_;
    std::vector<TrustedIPad> trusted_;
    std::optional<ActiveSession> activeSession_;
    std::optional<PendingPairingToken> pending_;
    pairing::SymmetricKey sessionKey_;
    platform::Logger logger_{"com.quillora", "pairing"};
};

} // namespace quillora::ipad::link
