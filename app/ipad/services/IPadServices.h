#pragma once
// What the shell uses of the iPad link and of the paired-device listeners: the link that queues
// captures for the paired iPad and saves images that arrive from it, the pairing manager with its
// trusted iPads and live session, the observable connection and QR-pairing states, and the two
// listeners that report pairings, revocations, lost sessions and received transfers.
#include "quillora/common/ServiceSupport.h"

#include <quillora/platform/AtomicFile.h>
#include <quillora/platform/Logger.h>

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QSize>
#include <QString>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quillora::pairing {
// The trust record of a paired iPad, owned by the pairing library; the shell reads its
// `iPadAppDeviceId`, `iPadDisplayName` and `iPadSigningPublicKey`.
struct TrustedIPadV6;
} // namespace quillora::pairing

namespace quillora::library {
class ImageStore;
}
namespace quillora::capture {
class ScreenCaptureManager;
}

namespace quillora::ipad {

// ---------------------------------------------------------------------------------------------
// Pairing manager

class PairingManager {
public:
    struct TrustedIPad {
        QString deviceId;
        QString deviceName;
        QByteArray publicKey;
        std::int64_t pairedAtMs = 0;
        std::int64_t lastSeenAtMs = 0;
        std::optional<QString> certFingerprint;
        bool operator==(const TrustedIPad&) const = default;
    };

    // The live session. `token` authenticates the session: it is never logged or written out.
    struct ActiveSession {
        QString token;
        QString deviceId;
        QString deviceName;
        std::chrono::system_clock::time_point lastSeen;
    };

    // A session counts as connected while it was seen within this time.
    static constexpr std::chrono::seconds connectedWindow{300};

    virtual ~PairingManager() = default;

    // Published state.
    virtual std::vector<TrustedIPad> trustedIPads() const = 0;
    virtual std::optional<ActiveSession> activeSession() const = 0;
    services::ChangeSignal trustedIPadsChanged;
    services::ChangeSignal activeSessionChanged;

    // The active session's device name while its last sign of life is less than 300 s old.
    std::optional<QString> connectedDeviceName() const {
        return connectedDeviceName(activeSession(), std::chrono::system_clock::now());
    }
    static std::optional<QString> connectedDeviceName(const std::optional<ActiveSession>& session,
                                                      std::chrono::system_clock::time_point now) {
        if (!session) return std::nullopt;
        // A session stamped in the future (the clock was set back) is not taken as fresh: only a
        // sign of life between 0 and 300 s ago counts.
        const auto age = now - session->lastSeen;
        if (age < std::chrono::system_clock::duration::zero() || age >= connectedWindow) return std::nullopt;
        return session->deviceName;
    }

    // Adds the iPad (paired now) or updates its entry and saves the trusted list; false without
    // change when 5 iPads are already paired.
    virtual bool upsertTrustedIPad(const QString& deviceId, const QString& name, const QByteArray& publicKey,
                                   const std::optional<QString>& certFingerprint) = 0;
    // Removes the iPad, clears the active session when it is that iPad's, and saves the list.
    virtual void removeTrustedIPad(const QString& deviceId) = 0;
};

class NullPairingManager final : public PairingManager {
public:
    std::vector<TrustedIPad> trustedIPads() const override { return {}; }
    std::optional<ActiveSession> activeSession() const override { return std::nullopt; }
    bool upsertTrustedIPad(const QString&, const QString&, const QByteArray&, const std::optional<QString>&) override {
        return false;
    }
    void removeTrustedIPad(const QString&) override {}
};

class RecordingPairingManager final : public PairingManager {
public:
    services::CallLog log;
    std::vector<TrustedIPad> trusted;
    std::optional<ActiveSession> session;
    bool upsertResult = true;

    std::vector<TrustedIPad> trustedIPads() const override { return trusted; }
    std::optional<ActiveSession> activeSession() const override { return session; }
    bool upsertTrustedIPad(const QString& deviceId, const QString& name, const QByteArray& publicKey,
                           const std::optional<QString>& certFingerprint) override {
        log.record("upsertTrustedIPad", deviceId, name, publicKey, certFingerprint);
        return upsertResult;
    }
    void removeTrustedIPad(const QString& deviceId) override { log.record("removeTrustedIPad", deviceId); }
};

// ---------------------------------------------------------------------------------------------
// Observable states. They hold values and notify; there is no behaviour to stand in for, so the
// shell uses these classes as they are.

class ConnectionState {
public:
    struct PairedIPad {
        QString deviceId;
        QString name;
        bool operator==(const PairedIPad&) const = default;
    };

    // Not connected, no device name, no paired iPads.
    ConnectionState() = default;

    bool isIPadConnected() const { return isIPadConnected_; }
    std::optional<QString> connectedIPadName() const { return connectedIPadName_; }
    bool showDisconnectNotice() const { return showDisconnectNotice_; }
    const std::vector<PairedIPad>& pairedIPads() const { return pairedIPads_; }
    PairingManager* pairingManager() const { return pairingManager_; }
    std::optional<QString> localIP() const { return localIP_; }
    // Why the tablet link could not start, with what to do, shown where the user pairs; none while
    // the link works.
    std::optional<QString> linkProblem() const { return linkProblem_; }

    void setIPadConnected(bool value) { assign(isIPadConnected_, value); }
    void setConnectedIPadName(std::optional<QString> value) { assign(connectedIPadName_, std::move(value)); }
    void setShowDisconnectNotice(bool value) { assign(showDisconnectNotice_, value); }
    void setPairedIPads(std::vector<PairedIPad> value) { assign(pairedIPads_, std::move(value)); }
    // Not owned; the network manager that owns it outlives the state's use of it.
    void setPairingManager(PairingManager* value) { assign(pairingManager_, value); }
    void setLocalIP(std::optional<QString> value) { assign(localIP_, std::move(value)); }
    void setLinkProblem(std::optional<QString> value) { assign(linkProblem_, std::move(value)); }

    // Fires after any field changed to a different value.
    services::ChangeSignal changed;

private:
    template <typename T, typename V>
    void assign(T& field, V&& value) {
        if (field == value) return;
        field = std::forward<V>(value);
        changed.notify();
    }

    bool isIPadConnected_ = false;
    std::optional<QString> connectedIPadName_;
    bool showDisconnectNotice_ = false;
    std::vector<PairedIPad> pairedIPads_;
    PairingManager* pairingManager_ = nullptr;
    std::optional<QString> localIP_;
    std::optional<QString> linkProblem_;
};

// The name of the iPad being paired, shown by the QR pairing view; empty at first.
class QRPairingState {
public:
    std::optional<QString> pairedIPadName() const { return pairedIPadName_; }
    void setPairedIPadName(std::optional<QString> value) {
        if (value == pairedIPadName_) return;
        pairedIPadName_ = std::move(value);
        changed.notify();
    }
    services::ChangeSignal changed;

private:
    std::optional<QString> pairedIPadName_;
};

// ---------------------------------------------------------------------------------------------
// The iPad link

// Created by the iPad link set-up with the capture library and the screen capture manager: a send
// queue of at most 20 entries, not running, no heartbeat, nothing in flight.
class NetworkManager {
public:
    virtual ~NetworkManager() = default;

    virtual PairingManager& pairingManager() = 0;

    // Published state.
    virtual bool isServerRunning() const = 0;
    services::ChangeSignal isServerRunningChanged;

    // Callbacks set by the shell; setting one replaces the previous one.
    std::function<void(const std::filesystem::path& savedImage)> onImageReceived;
    std::function<void(bool connected, const std::optional<QString>& deviceName)> onConnectionStateChanged;
    std::function<void()> onPairingSucceeded;

    // Stops the heartbeat and marks the link as not running.
    virtual void stop() = 0;
    // Schedules the repeating 3-second heartbeat.
    virtual void startHeartbeat() = 0;
    // Sends the oldest queued capture when nothing is in flight, and continues after each send.
    virtual void drainQueue() = 0;
    // Queues image bytes for the paired iPad (images over 20,000,000 bytes are re-encoded smaller)
    // and starts a drain.
    virtual void queueImageForIPad(const QByteArray& imageBytes) = 0;
    // Removes the iPad from the trusted list; reports "not connected" through
    // `onConnectionStateChanged` when it was the active session's iPad.
    virtual void forgetIPad(const QString& deviceId) = 0;
    // Decodes, saves into the capture library under a new capture file name, copies to the
    // clipboard and reports through `onImageReceived`; none when the bytes are not an image.
    virtual std::optional<std::filesystem::path> handleIncomingImageFromIPad(const QByteArray& imageBytes) = 0;
};

class NullNetworkManager final : public NetworkManager {
public:
    PairingManager& pairingManager() override { return pairingManager_; }
    bool isServerRunning() const override { return false; }
    void stop() override {}
    void startHeartbeat() override {}
    void drainQueue() override {}
    void queueImageForIPad(const QByteArray&) override {}
    void forgetIPad(const QString&) override {}
    std::optional<std::filesystem::path> handleIncomingImageFromIPad(const QByteArray&) override {
        return std::nullopt;
    }

private:
    NullPairingManager pairingManager_;
};

class RecordingNetworkManager final : public NetworkManager {
public:
    services::CallLog log;
    RecordingPairingManager pairingDouble;
    bool serverRunning = false;
    std::optional<std::filesystem::path> incomingImageResult;

    PairingManager& pairingManager() override { return pairingDouble; }
    bool isServerRunning() const override { return serverRunning; }
    void stop() override { log.record("stop"); }
    void startHeartbeat() override { log.record("startHeartbeat"); }
    void drainQueue() override { log.record("drainQueue"); }
    void queueImageForIPad(const QByteArray& imageBytes) override { log.record("queueImageForIPad", imageBytes); }
    void forgetIPad(const QString& deviceId) override { log.record("forgetIPad", deviceId); }
    std::optional<std::filesystem::path> handleIncomingImageFromIPad(const QByteArray& imageBytes) override {
        log.record("handleIncomingImageFromIPad", imageBytes);
        return incomingImageResult;
    }
};

// ---------------------------------------------------------------------------------------------
// Paired-device listeners. Each is one shared instance, created on first use. A received transfer
// also carries its description; the shell only uses the bytes, so only they are passed on.

class V6ListenerCoordinator {
public:
    virtual ~V6ListenerCoordinator() = default;
    // Present while a transfer session is open.
    virtual bool hasActiveTransferSession() const = 0;
    // The display name of the tablet whose session is open, while one is.
    virtual std::optional<QString> activeTabletName() const { return std::nullopt; }

    std::function<void(const pairing::TrustedIPadV6& trusted)> onPairSuccess;
    std::function<void(const QString& deviceId)> onPairRevoked;
    std::function<void()> onSessionLost;
    std::function<void(const QByteArray& bytes)> onTransferReceived;
};

class NullV6ListenerCoordinator final : public V6ListenerCoordinator {
public:
    bool hasActiveTransferSession() const override { return false; }
};

class RecordingV6ListenerCoordinator final : public V6ListenerCoordinator {
public:
    mutable services::CallLog log;
    bool activeTransferSession = false;
    std::optional<QString> tabletName;
    bool hasActiveTransferSession() const override {
        log.record("hasActiveTransferSession");
        return activeTransferSession;
    }
    std::optional<QString> activeTabletName() const override { return activeTransferSession ? tabletName : std::nullopt; }
};

class V6ReconnectListener {
public:
    virtual ~V6ReconnectListener() = default;
    virtual bool hasActiveTransferSession() const = 0;
    // The display name of the tablet whose session is open, while one is.
    virtual std::optional<QString> activeTabletName() const { return std::nullopt; }
    // Starts the retrying reconnect loop once; a second call while it runs does nothing.
    virtual void start() = 0;

    std::function<void(const pairing::TrustedIPadV6& trusted)> onReconnectSuccess;
    std::function<void(const QByteArray& bytes)> onTransferReceived;
};

class NullV6ReconnectListener final : public V6ReconnectListener {
public:
    bool hasActiveTransferSession() const override { return false; }
    void start() override {}
};

class RecordingV6ReconnectListener final : public V6ReconnectListener {
public:
    mutable services::CallLog log;
    bool activeTransferSession = false;
    std::optional<QString> tabletName;
    bool hasActiveTransferSession() const override {
        log.record("hasActiveTransferSession");
        return activeTransferSession;
    }
    std::optional<QString> activeTabletName() const override { return activeTransferSession ? tabletName : std::nullopt; }
    void start() override { log.record("start"); }
};

// ---------------------------------------------------------------------------------------------
// Host look-ups

class LocalNetwork {
public:
    virtual ~LocalNetwork() = default;
    // The IPv4 address of the primary network interface as dotted text, or none.
    virtual std::optional<QString> localIPv4Address() const = 0;
};

class NullLocalNetwork final : public LocalNetwork {
public:
    std::optional<QString> localIPv4Address() const override { return std::nullopt; }
};

class RecordingLocalNetwork final : public LocalNetwork {
public:
    mutable services::CallLog log;
    std::optional<QString> address;
    std::optional<QString> localIPv4Address() const override {
        log.record("localIPv4Address");
        return address;
    }
};

// The pixel size of the first image in encoded bytes, read from the header without decoding the
// pixels; none when the bytes are not an image or carry no size.
inline std::optional<QSize> imagePixelSize(const QByteArray& encoded) {
    QBuffer buffer;
    buffer.setData(encoded);
    if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) return std::nullopt;
    return size;
}

// Creates the folder with its parents, owner-only (0700). Callers go on regardless: the write that
// follows fails with its own error, so a failure here is logged and not raised.
inline void createPrivateDirectory(const std::filesystem::path& folder) noexcept {
    try {
        platform::createPrivateDirectory(folder, 0700);
    } catch (const std::exception& error) {
        try {
            static const platform::Logger logger("com.quillora", "network");
            logger.error("createPrivateDirectory failed path=" + platform::Logger::redact({folder.string()}) +
                         " error=" + platform::Logger::redact({error.what()}));
        } catch (...) {
        }
    }
}

} // namespace quillora::ipad
