#include "quillora/ipad/link/NetworkManager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <QImage>
#include <cerrno>
#include <cmath>
#include <deque>
#include <memory>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "quillora/capture/CaptureFileName.h"
#include "quillora/ipad/link/PrivateFiles.h"
#include "quillora/pairing/Crypto.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/Clipboard.h"
#include "quillora/platform/ImageCodec.h"
#include "quillora/platform/ImageThumbnail.h"
#include "quillora/platform/PngCodec.h"

namespace quillora::ipad::link {

namespace fs = std::filesystem;
using platform::Logger;

namespace {

constexpr std::int64_t pixelBudget = 32'000'000;
constexpr int sideLimit = 8000;
constexpr std::size_t byteCap = 20'000'000;

const std::uint8_t* bytePointer(const std::string& bytes) { return reinterpret_cast<const std::uint8_t*>(bytes.data()); }

std::string megabytes(std::size_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1'000'000.0);
    return text;
}

std::string asString(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::optional<std::string> pngOf(const platform::RgbaImage& image) {
    try {
        return asString(platform::encodePng(image));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool hasPNGSignature(const std::string& bytes) {
    return bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 0x89 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G';
}

} // namespace

std::string prepareImageForIPad(const std::string& bytes, const Logger& logger) {
    std::string budgeted = bytes;
    if (const auto size = platform::encodedImagePixelSize(bytePointer(bytes), bytes.size())) {
        const std::int64_t pixels = static_cast<std::int64_t>(size->width) * size->height;
        const int longer = std::max(size->width, size->height);
        if (pixels > pixelBudget || longer > sideLimit) {
            const double scaled = longer * std::sqrt(static_cast<double>(pixelBudget) / static_cast<double>(pixels));
            const int maxSide = std::min(sideLimit, static_cast<int>(scaled));
            std::optional<platform::RgbaImage> thumbnail;
            if (platform::encodedImageKind(bytePointer(bytes), bytes.size()) == platform::EncodedImageKind::heic) {
                if (auto full = platform::decodeImage(bytePointer(bytes), bytes.size())) {
                    const auto png = pngOf(*full);
                    if (png) thumbnail = platform::decodeImageThumbnail(*png, maxSide);
                }
            } else {
                thumbnail = platform::decodeImageThumbnail(bytePointer(bytes), bytes.size(), maxSide);
            }
            if (thumbnail)
                if (auto png = pngOf(*thumbnail)) budgeted = std::move(*png);
        }
    }
    if (budgeted.size() <= byteCap) return budgeted;
    const auto image = platform::decodeImage(bytePointer(budgeted), budgeted.size());
    if (!image) {
        logger.error("Capture " + megabytes(budgeted.size()) + "MB exceeds cap but image decode failed; sending as-is");
        return budgeted;
    }
    if (auto jpeg = platform::encodeJpeg(*image, 85); jpeg && jpeg->size() <= byteCap) {
        logger.info("Capture reduced from " + megabytes(budgeted.size()) + "MB to " + megabytes(jpeg->size()) + "MB via JPEG re-encode");
        return asString(*jpeg);
    }
    std::optional<platform::RgbaImage> smaller;
    if (std::max(image->width, image->height) > 4096) {
        if (auto png = pngOf(*image)) smaller = platform::decodeImageThumbnail(*png, 4096);
    } else {
        smaller = *image;
    }
    if (smaller)
        if (auto jpeg = platform::encodeJpeg(*smaller, 85)) {
            logger.info("Capture reduced from " + megabytes(budgeted.size()) + "MB to " + megabytes(jpeg->size()) +
                        "MB via downscale+JPEG");
            return asString(*jpeg);
        }
    logger.error("Capture " + megabytes(budgeted.size()) + "MB: downscale failed; sending original");
    return budgeted;
}

std::optional<std::string> stripImageMetadata(const std::string& bytes) {
    const auto kind = platform::encodedImageKind(bytePointer(bytes), bytes.size());
    if (!kind) return std::nullopt;
    const auto image = platform::decodeImage(bytePointer(bytes), bytes.size());
    if (!image) return std::nullopt;
    // Decoded pixels carry no metadata: writing them anew leaves EXIF, GPS, IPTC and text behind.
    if (*kind == platform::EncodedImageKind::png) return pngOf(*image);
    if (auto jpeg = platform::encodeJpeg(*image, 92)) return asString(*jpeg);
    return std::nullopt;
}

NetworkManager::NetworkManager(LinkEnvironment environment)
    : environment_(std::move(environment)), queue_(environment_.homeFolder, queueLimit) {
    // The permission sweep of ".quillora" runs at every launch. The identity's key is read (from the
    // keyring, through the crypto library) at launch only when tablets are paired or a key still
    // waits to move out of pairing.json; otherwise when the QR sheet first asks for it. Either way
    // on the list's worker: the keyring is a D-Bus service that may first have to start.
    tightenPrivateDirectoryPermissions(environment_.homeFolder);
    auto makeIdentity = [home = environment_.homeFolder, keyStore = environment_.signingKeyStore,
                         name = environment_.displayName](const std::shared_ptr<pairing::KeyringCancellation>& cancellation) {
        return DeviceIdentity::loadOrCreate(home, keyStore, name, false, cancellation);
    };
    auto startForget = [this](const QString& deviceId) {
        // The revocation runs on a later turn of the main thread; the removal does not wait for it.
        post([this, deviceId] {
            if (environment_.forgetV6) environment_.forgetV6(deviceId.toStdString());
        });
    };
    pairingManager_ = std::make_unique<PairingManager>(environment_.homeFolder, makeIdentity, startForget, environment_.mainQueue);
    if (DeviceIdentity::neededAtLaunch(environment_.homeFolder)) pairingManager_->prepareIdentity();
    sender_ = std::thread([this] { runSender(); });
}

NetworkManager::~NetworkManager() {
    alive_.reset();
    heartbeat_.reset();
    stopped_ = true;
    if (sending_ && environment_.cancelSession) environment_.cancelSession(sending_);
    {
        std::lock_guard guard(senderLock_);
        senderStopping_ = true;
    }
    senderWake_.notify_all();
    if (sender_.joinable()) sender_.join();
}

void NetworkManager::post(std::function<void()> work) {
    std::weak_ptr<bool> alive = alive_;
    if (!environment_.mainQueue) return;
    environment_.mainQueue([alive, work = std::move(work)] {
        if (alive.lock()) work();
    });
}

void NetworkManager::setServerRunning(bool value) {
    if (isServerRunning_ == value) return;
    isServerRunning_ = value;
    isServerRunningChanged.notify();
}

void NetworkManager::stop() {
    heartbeat_.reset();
    setServerRunning(false);
    // A send waiting up to 30 s for an acknowledgement would hold the quit (the destructor joins
    // the sender): its connection is cancelled, and what it did not finish stays queued.
    stopped_ = true;
    if (sending_ && environment_.cancelSession) environment_.cancelSession(sending_);
}

void NetworkManager::startHeartbeat() {
    heartbeat_ = std::make_unique<QTimer>();
    heartbeat_->setInterval(3000);
    QObject::connect(heartbeat_.get(), &QTimer::timeout, [this] {
        const auto name = pairingManager_->connectedDeviceName();
        const bool connected = name.has_value();
        if (connected == lastReportedConnected_) return;
        lastReportedConnected_ = connected;
        if (onConnectionStateChanged) onConnectionStateChanged(connected, name);
    });
    heartbeat_->start();
}

void NetworkManager::queueImageForIPad(const QByteArray& imageBytes) {
    const std::string given = imageBytes.toStdString();
    const std::string prepared = prepareImageForIPad(given, logger_);
    queue_.enqueue(prepared);
    logger_.info("queueImageForIPad: " + std::to_string(prepared.size()) + "B (orig=" + std::to_string(given.size()) +
                 "B), queue=" + std::to_string(queue_.manifest().size()) + ", inFlight=" + Logger::redact({inFlight_.value_or("nil")}));
    drainQueue();
}

void NetworkManager::drainQueue() {
    if (stopped_) return;
    if (inFlight_) {
        logger_.info("drain skipped: " + Logger::redact({*inFlight_}) + " still in flight");
        return;
    }
    if (queue_.manifest().empty()) return;
    auto session = environment_.liveSession ? environment_.liveSession() : nullptr;
    if (!session) return;
    const std::vector<std::string> names = queue_.manifest();
    inFlight_ = names.front();
    sending_ = session;
    {
        std::lock_guard guard(senderLock_);
        job_ = SendJob{names, session};
    }
    senderWake_.notify_all();
}

void NetworkManager::runSender() {
    while (true) {
        SendJob job;
        {
            std::unique_lock guard(senderLock_);
            senderWake_.wait(guard, [&] { return senderStopping_ || job_.has_value(); });
            if (senderStopping_) return;
            job = std::move(*job_);
            job_.reset();
        }
        const auto outcome = sendOne(job.names, job.session);
        post([this, outcome, session = job.session] { finishSend(outcome, session); });
    }
}

namespace {

// A queued file's bytes, read without first zeroing a buffer the read fills anyway.
struct QueuedFile {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    pairing::ByteView view() const { return {bytes.get(), size}; }
};

std::optional<QueuedFile> readQueued(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::optional<QueuedFile> out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        QueuedFile f;
        f.size = static_cast<std::size_t>(st.st_size);
        f.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(f.size, 1));
        std::size_t got = 0;
        while (got < f.size) {
            const ssize_t n = ::read(fd, f.bytes.get() + got, f.size - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got == f.size) out = std::move(f);
    }
    ::close(fd);
    return out;
}

} // namespace

NetworkManager::SendOutcome NetworkManager::sendOne(const std::vector<std::string>& names,
                                                   const std::shared_ptr<session::TransferSession>& session) {
    const std::int64_t chunk = session->config().chunkSize;
    for (const auto& name : names) {
        if (stopped_) return {};
        const auto file = readQueued(queue_.directory() / name);
        if (!file) {
            // Left in the queue; the files after it still go.
            logger_.error("v6 send: " + Logger::redact({name}) + " cannot be read");
            continue;
        }
        const pairing::ByteView payload = file->view();
        // Captures reduced to fit the byte cap are JPEG: the type follows the bytes, so the tablet
        // stores them under the right extension.
        const bool jpeg = payload.size() >= 3 && payload[0] == 0xFF && payload[1] == 0xD8 && payload[2] == 0xFF;
        session::TransferMetadata metadata{pairing::Uuid::random(),
                                           "image",
                                           name,
                                           jpeg ? "image/jpeg" : "image/png",
                                           static_cast<std::int64_t>(payload.size()),
                                           chunk,
                                           (static_cast<std::int64_t>(payload.size()) + chunk - 1) / chunk,
                                           pairing::sha256Hex(payload),
                                           std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count(),
                                           environment_.sourceAppDeviceId};
        logger_.info("v6 send: " + Logger::redact({name}) + " starting (" + std::to_string(payload.size()) + "B)");
        // One capture at a time: its acknowledgement (or the failure) settles it before anything
        // else is streamed, so a failure can never leave a capture the tablet already stored
        // waiting to be sent again.
        try {
            session->send(metadata, payload);
            return {name, true};
        } catch (const std::exception& error) {
            logger_.error("v6 send: " + Logger::redact({name}) + " failed: " + Logger::redact({error.what()}));
            return {name, false};
        }
    }
    return {};
}

void NetworkManager::finishSend(const SendOutcome& outcome, const std::shared_ptr<session::TransferSession>& used) {
    inFlight_.reset();
    sending_.reset();
    if (outcome.acknowledged) {
        queue_.remove(outcome.name);
        if (environment_.onTransferAcknowledged) environment_.onTransferAcknowledged();
        if (onTransferAcknowledged) onTransferAcknowledged();
        logger_.info("v6 send: " + Logger::redact({outcome.name}) + " complete; queue=" + std::to_string(queue_.manifest().size()));
        // While the session stays live the queue goes out back to back, oldest first.
        drainQueue();
        return;
    }
    if (outcome.name.empty()) return;
    // A failed send is not retried on its own: the capture waits for the next drain. A tablet
    // that reconnected while this send was still trying had its drain skipped, so that session
    // gets the queue now.
    const auto live = environment_.liveSession ? environment_.liveSession() : nullptr;
    if (live && live != used) drainQueue();
}

void NetworkManager::forgetIPad(const QString& deviceId) {
    const auto session = pairingManager_->activeSession();
    const bool wasActive = session && session->deviceId == deviceId;
    pairingManager_->removeTrustedIPad(deviceId);
    // Captures wait in the queue for a paired tablet that is away; with none left they would go to
    // whichever tablet pairs next, so they go.
    if (pairingManager_->trustedIPads().empty()) {
        const std::vector<std::string> names = queue_.manifest();
        for (const auto& name : names)
            if (name != inFlight_) queue_.remove(name);
    }
    if (wasActive && onConnectionStateChanged) onConnectionStateChanged(false, std::nullopt);
}

std::optional<fs::path> NetworkManager::handleIncomingImageFromIPad(const QByteArray& imageBytes) {
    if (imageBytes.isEmpty()) return std::nullopt;
    const std::string received = imageBytes.toStdString();
    const auto stripped = stripImageMetadata(received);
    if (!stripped) {
        logger_.error("handleIncomingImageFromIPad: rejected — not a decodable image");
        return std::nullopt;
    }
    const std::string extension = hasPNGSignature(*stripped) ? "png" : "jpg";
    const fs::path folder = environment_.homeFolder / ".quillora" / "images";
    createPrivateDirectory(folder);
    fs::path file;
    std::string failure;
    for (int attempt = 0; attempt < 5; ++attempt) {
        file = folder / capture::uniqueCaptureFileName(folder, "Quillora", extension);
        try {
            // The name is reserved atomically: a capture saved in the same moment keeps its own file.
            platform::writeFileAtomically(file, *stripped, {.mode = 0600, .exclusive = true});
            failure.clear();
            break;
        } catch (const std::exception& error) {
            failure = error.what();
            if (!fs::exists(file)) break;
        }
    }
    if (!failure.empty()) {
        logger_.error("handleIncomingImageFromIPad: failed to save — " + Logger::redact({failure}));
        return std::nullopt;
    }
    const QByteArray strippedBytes = QByteArray::fromStdString(*stripped);
    if (environment_.writeClipboard) {
        QImage image;
        if (image.loadFromData(strippedBytes)) {
            const QByteArray png = extension == "png" ? strippedBytes : QByteArray();
            platform::Clipboard::writeImage(image, png);
        }
    }
    const QString name = QString::fromStdString(file.filename().string());
    if (environment_.markReceivedFromIPad) environment_.markReceivedFromIPad(name);
    if (environment_.fillThumbnailCache) environment_.fillThumbnailCache(strippedBytes, file);
    if (environment_.selectImage) environment_.selectImage(name);
    if (environment_.reloadLibrary) environment_.reloadLibrary();
    if (onImageReceived) onImageReceived(file);
    logger_.info("handleIncomingImageFromIPad: saved " + Logger::redact({file.filename().string()}) + " (" +
                 std::to_string(stripped->size()) + "B, orig " + std::to_string(received.size()) + "B)");
    return file;
}

std::optional<std::string> localIPv4Address() {
    // The interface that carries the default route.
    std::string routeInterface;
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line);
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string name, destination;
        if (fields >> name >> destination && destination == "00000000") {
            routeInterface = name;
            break;
        }
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> preferred, first;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (!::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text)) continue;
        if (!first) first = text;
        if (!routeInterface.empty() && routeInterface == entry->ifa_name && !preferred) preferred = text;
    }
    ::freeifaddrs(list);
    return preferred ? preferred : first;
}

std::optional<QString> LocalNetwork::localIPv4Address() const {
    const auto address = link::localIPv4Address();
    if (!address) return std::nullopt;
    return QString::fromStdString(*address);
}

} // namespace quillora::ipad::link
