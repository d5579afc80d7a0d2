#pragma once
// The list of paired tablets in ".quillora/pairing.json" ("trusted_ipads"), with unique names and a
// limit of five, the computer's legacy identity, and the one-time pairing tokens that pace the QR
// sheet. Removing a tablet starts the revocation of its v6 pairing. The identity may be made on
// its first use (the QR sheet shows its name) rather than with the list.
#include <functional>
#include <memory>
#include <optional>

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

    PairingManager(std::filesystem::path homeFolder, std::shared_ptr<DeviceIdentity> identity,
                   std::function<void(const QString& deviceId)> startForget);
    // The identity is made by `makeIdentity` when it is first asked for (on the main thread).
    PairingManager(std::filesystem::path homeFolder, std::function<std::shared_ptr<DeviceIdentity>()> makeIdentity,
                   std::function<void(const QString& deviceId)> startForget);

    std::vector<TrustedIPad> trustedIPads() const override { return trusted_; }
    std::optional<ActiveSession> activeSession() const override { return activeSession_; }
    bool upsertTrustedIPad(const QString& deviceId, const QString& name, const QByteArray& publicKey,
                           const std::optional<QString>& certFingerprint) override;
    void removeTrustedIPad(const QString& deviceId) override;

    std::optional<QString> generatePairingToken();
    void invalidatePairingToken();
    const std::optional<PendingPairingToken>& pendingPairingToken() const { return pending_; }
    const pairing::SymmetricKey& sessionKey() const { return sessionKey_; }
    const DeviceIdentity& identity() const;
    // Whether the identity has been made (loaded or created) yet.
    bool hasIdentity() const { return identity_ != nullptr; }
    QString uniqueDeviceName(const QString& name) const;

private:
    void load();
    void save();
    std::filesystem::path file_;
    mutable std::shared_ptr<DeviceIdentity> identity_;
    std::function<std::shared_ptr<DeviceIdentity>()> makeIdentity_;
    std::function<void(const QString&)> startForget_;
    std::vector<TrustedIPad> trusted_;
    std::optional<ActiveSession> activeSession_;
    std::optional<PendingPairingToken> pending_;
    pairing::SymmetricKey sessionKey_;
    platform::Logger logger_{"com.quillora", "pairing"};
};

} // namespace quillora::ipad::link
