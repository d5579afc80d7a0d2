#pragma once
// The tablet link: prepares captures for the tablet (pixel and byte limits), queues them on disk and
// sends them one at a time over whichever session is live; turns images from the tablet into
// captures of the library (selected and on the clipboard); keeps the paired-tablet list.
#include <QObject>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "ipad/services/IPadServices.h"
#include "quillora/ipad/link/ImageQueue.h"
#include "quillora/ipad/link/PairingManager.h"
#include "quillora/ipad/listeners/ListenerEnvironment.h"
#include "quillora/platform/Logger.h"
#include "quillora/session/TransferSession.h"

namespace quillora::ipad::link {

struct LinkEnvironment {
    std::filesystem::path homeFolder;
    // The capture library: remember a file as received from the tablet (so automatic sending does
    // not return it), select it, rescan.
    std::function<void(const QString& fileName)> markReceivedFromIPad;
    std::function<void(const QString& fileName)> selectImage;
    std::function<void()> reloadLibrary;
    listeners::MainQueue mainQueue;
    // The reconnect listener's session when it has one, else the pairing coordinator's.
    std::function<std::shared_ptr<session::TransferSession>()> liveSession;
    // Cancels the connection under a session (without waiting for its threads), so that a send
    // waiting for the tablet's acknowledgement ends at once; used when the link stops.
    std::function<void(const std::shared_ptr<session::TransferSession>&)> cancelSession;
    std::string sourceAppDeviceId;
    // Starts the v6 revocation of a tablet (the coordinator's forget).
    std::function<void(const std::string& deviceId)> forgetV6;
    SigningKeyStoreFactory signingKeyStore;
    std::string displayName;
    // Counted once per acknowledged transfer (usage statistics).
    std::function<void()> onTransferAcknowledged;
    bool writeClipboard = true;
    // Fills the gallery's thumbnail cache for a new file from its bytes (the capture layer's
    // downsampling); the shell supplies it.
    std::function<void(const QByteArray& bytes, const std::filesystem::path& file)> fillThumbnailCache;
};

// Captures above 32,000,000 pixels or 8000 pixels on a side are reduced first; then above
// 20,000,000 bytes they become JPEG 0.85, and if still too large, JPEG 0.85 at 4096 on the longer side.
std::string prepareImageForIPad(const std::string& bytes, const platform::Logger& logger);
// Re-encodes the image without metadata, upright: PNG stays PNG, anything else becomes JPEG 0.92.
std::optional<std::string> stripImageMetadata(const std::string& bytes);

class NetworkManager final : public ipad::NetworkManager {
public:
    static constexpr int queueLimit = 20;
    explicit NetworkManager(LinkEnvironment environment);
    ~NetworkManager() override;

    PairingManager& pairingManager() override { return *pairingManager_; }
    bool isServerRunning() const override { return isServerRunning_; }
    void setServerRunning(bool value);
    void stop() override;
    void startHeartbeat() override;
    void drainQueue() override;
    void queueImageForIPad(const QByteArray& imageBytes) override;
    void forgetIPad(const QString& deviceId) override;
    std::optional<std::filesystem::path> handleIncomingImageFromIPad(const QByteArray& imageBytes) override;

    // Counted once per acknowledged transfer (usage statistics); set by the owner.
    std::function<void()> onTransferAcknowledged;

    const ImageQueue& imageQueue() const { return queue_; }
    const std::optional<std::string>& inFlightSend() const { return inFlight_; }
    PairingManager& link() { return *pairingManager_; }

private:
    struct SendJob {
        std::vector<std::string> names;
        std::shared_ptr<session::TransferSession> session;
    };
    struct SendOutcome {
        std::string name;  // empty: nothing was sent (nothing readable, or the link stopped)
        bool acknowledged = false;
    };
    // The sender thread: takes one job at a time from drainQueue.
    void runSender();
    // Sends the first readable file of `names` over `session` and waits for the tablet to settle it.
    SendOutcome sendOne(const std::vector<std::string>& names, const std::shared_ptr<session::TransferSession>& session);
    void finishSend(const SendOutcome& outcome, const std::shared_ptr<session::TransferSession>& used);
    void post(std::function<void()> work);

    LinkEnvironment environment_;
    platform::Logger logger_{"com.quillora", "network"};
    std::unique_ptr<PairingManager> pairingManager_;
    ImageQueue queue_;
    bool isServerRunning_ = false;
    bool lastReportedConnected_ = false;
    std::optional<std::string> inFlight_;
    std::unique_ptr<QTimer> heartbeat_;
    // The session the running send uses (main thread only), and whether the link was stopped (the
    // sender reads it between files).
    std::shared_ptr<session::TransferSession> sending_;
    std::atomic<bool> stopped_{false};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // The sender thread lives as long as the link; the main thread hands it work and never waits
    // for it.
    std::mutex senderLock_;
    std::condition_variable senderWake_;
    std::optional<SendJob> job_;
    bool senderStopping_ = false;
    std::thread sender_;
};

// The IPv4 address of the interface of the default route, else of the first interface that is up,
// not loopback and has one; none without such an interface.
std::optional<std::string> localIPv4Address();

class LocalNetwork final : public ipad::LocalNetwork {
public:
    std::optional<QString> localIPv4Address() const override;
};

} // namespace quillora::ipad::link
