#include "quillora/ipad/link/PairingManager.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "quillora/ipad/link/DeviceIdentity.h"
#include "quillora/ipad/link/PrivateFiles.h"
#include "quillora/pairing/PairingTokenCodec.h"
#include "quillora/platform/AtomicFile.h"

namespace quillora::ipad::link {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A whole number of milliseconds that fits a signed 64-bit value; anything else reads as missing
// (a number past the signed range would otherwise come back negative).
std::optional<std::int64_t> millisecondsMember(const Json& element, const char* key) {
    if (!element.contains(key)) return std::nullopt;
    const Json& value = element[key];
    if (value.is_number_unsigned()) {
        const std::uint64_t ms = value.get<std::uint64_t>();
        if (ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(ms);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<ipad::PairingManager::TrustedIPad> fromDictionary(const Json& element) {
    if (!element.is_object()) return std::nullopt;
    if (!element.contains("device_id") || !element["device_id"].is_string()) return std::nullopt;
    if (!element.contains("public_key") || !element["public_key"].is_string()) return std::nullopt;
    ipad::PairingManager::TrustedIPad ipad;
    ipad.deviceId = QString::fromStdString(element["device_id"].get<std::string>());
    ipad.publicKey = QByteArray::fromStdString(element["public_key"].get<std::string>());
    ipad.deviceName = element.contains("device_name") && element["device_name"].is_string()
                          ? QString::fromStdString(element["device_name"].get<std::string>())
                          : QStringLiteral("iPad");
    ipad.pairedAtMs = millisecondsMember(element, "paired_at_ms").value_or(0);
    if (const auto seen = millisecondsMember(element, "last_seen_at_ms")) ipad.lastSeenAtMs = *seen;
    if (element.contains("cert_fingerprint") && element["cert_fingerprint"].is_string())
        ipad.certFingerprint = QString::fromStdString(element["cert_fingerprint"].get<std::string>());
    return ipad;
}

Json toDictionary(const ipad::PairingManager::TrustedIPad& ipad) {
    Json element = Json::object();
    element["device_id"] = ipad.deviceId.toStdString();
    element["device_name"] = ipad.deviceName.toStdString();
    element["public_key"] = ipad.publicKey.toStdString();
    element["paired_at_ms"] = ipad.pairedAtMs;
    // The list keeps 0 for "never seen since pairing".
    if (ipad.lastSeenAtMs != 0) element["last_seen_at_ms"] = ipad.lastSeenAtMs;
    if (ipad.certFingerprint) element["cert_fingerprint"] = ipad.certFingerprint->toStdString();
    return element;
}

} // namespace

PairingManager::PairingManager(fs::path homeFolder, std::shared_ptr<DeviceIdentity> identity,
                               std::function<void(const QString&)> startForget)
    : file_(std::move(homeFolder) / ".quillora" / "pairing.json"), identity_(std::move(identity)),
      identityState_(identity_ ? IdentityState::ready : IdentityState::failed), startForget_(std::move(startForget)) {
    const auto bytes = pairing::randomBytes(32);
    std::copy(bytes.begin(), bytes.end(), sessionKey_.bytes.begin());
    load();
}

PairingManager::PairingManager(fs::path homeFolder, IdentityMaker makeIdentity, std::function<void(const QString&)> startForget,
                               std::function<void(std::function<void()>)> mainQueue)
    : PairingManager(std::move(homeFolder), std::shared_ptr<DeviceIdentity>(), std::move(startForget)) {
    identityState_ = IdentityState::pending;
    makeIdentity_ = std::move(makeIdentity);
    mainQueue_ = std::move(mainQueue);
}

PairingManager::~PairingManager() {
    alive_.reset();
    if (identityCancellation_) identityCancellation_->cancel();
    if (identityWorker_.joinable()) identityWorker_.join();
}

void PairingManager::prepareIdentity() {
    if (!makeIdentity_) return;
    adoptIdentity();
    if (identityState_ == IdentityState::ready) return;
    if (identityState_ == IdentityState::failed) {
        // A later sheet tries again (a keyring that was not up may be now). The worker of the
        // failed attempt has already given its result, so it is only ending.
        if (identityWorker_.joinable()) identityWorker_.join();
        identityState_ = IdentityState::pending;
    }
    if (identityWorker_.joinable()) return;
    identityWork_ = std::make_shared<IdentityWork>();
    identityCancellation_ = std::make_shared<pairing::KeyringCancellation>();
    identityWorker_ = std::thread([work = identityWork_, cancellation = identityCancellation_, make = makeIdentity_,
                                   post = mainQueue_, alive = std::weak_ptr<bool>(alive_), this] {
        std::shared_ptr<DeviceIdentity> made;
        try {
            made = make(cancellation);
        } catch (const std::exception& error) {
            // Cancelled because the app (or the manager) is going: nothing went wrong.
            if (cancellation->cancelled()) logger_.debug(std::string("Device identity not made: ") + error.what());
            else logger_.error(std::string("Device identity unavailable: ") + error.what());
        }
        {
            std::lock_guard guard(work->lock);
            work->identity = std::move(made);
            work->done = true;
        }
        if (post)
            post([alive, this] {
                if (!alive.lock()) return;
                adoptIdentity();
                // Told even when a reader took the result up before this ran: a sheet that read
                // it in between must still hear that the identity settled.
                if (identityState_ != IdentityState::pending) identityChanged.notify();
            });
    });
}

void PairingManager::adoptIdentity() const {
    if (identityState_ != IdentityState::pending || !identityWork_) return;
    std::lock_guard guard(identityWork_->lock);
    if (!identityWork_->done) return;
    identity_ = identityWork_->identity;
    identityState_ = identity_ ? IdentityState::ready : IdentityState::failed;
}

PairingManager::IdentityState PairingManager::identityState() const {
    adoptIdentity();
    return identityState_;
}

std::shared_ptr<const DeviceIdentity> PairingManager::identity() const {
    adoptIdentity();
    return identity_;
}

void PairingManager::load() {
    try {
        const Json root = Json::parse(platform::readFile(file_), nullptr, false);
        if (root.is_discarded() || !root.is_object() || !root.contains("trusted_ipads") || !root["trusted_ipads"].is_array()) return;
        for (const auto& element : root["trusted_ipads"])
            if (auto ipad = fromDictionary(element)) trusted_.push_back(*ipad);
    } catch (...) {
    }
}

void PairingManager::save() {
    {
        // The identity's worker may rewrite the "desktop" section meanwhile: one read-modify-write
        // at a time, each from what the other wrote (the lock is never held across a keyring call).
        std::lock_guard guard(pairingFileLock());
        Json root;
        try {
            root = Json::parse(platform::readFile(file_), nullptr, false);
        } catch (...) {
            return;
        }
        if (root.is_discarded() || !root.is_object()) return;
        Json list = Json::array();
        for (const auto& ipad : trusted_) list.push_back(toDictionary(ipad));
        root["trusted_ipads"] = list;
        try {
            writePrivateFile(root.dump(2, ' ', false, Json::error_handler_t::replace), file_);
        } catch (...) {
        }
    }
    trustedIPadsChanged.notify();
}

QString PairingManager::uniqueDeviceName(const QString& name) const {
    auto taken = [&](const QString& candidate) {
        return std::any_of(trusted_.begin(), trusted_.end(), [&](const TrustedIPad& t) { return t.deviceName == candidate; });
    };
    if (!taken(name)) return name;
    for (int n = 2; n <= 6; ++n) {
        const QString candidate = QStringLiteral("%1 (%2)").arg(name).arg(n);
        if (!taken(candidate)) return candidate;
    }
    return name;
}

bool PairingManager::upsertTrustedIPad(const QString& deviceId, const QString& name, const QByteArray& publicKey,
                                       const std::optional<QString>& certFingerprint) {
    if (trusted_.size() > 4) return false;
    const auto it = std::find_if(trusted_.begin(), trusted_.end(), [&](const TrustedIPad& t) { return t.deviceId == deviceId; });
    if (it == trusted_.end()) {
        TrustedIPad ipad;
        ipad.deviceId = deviceId;
        ipad.deviceName = uniqueDeviceName(name);
        ipad.publicKey = publicKey;
        ipad.pairedAtMs = nowMs();
        ipad.certFingerprint = certFingerprint;
        trusted_.push_back(ipad);
    } else {
        it->deviceName = name;
        it->lastSeenAtMs = nowMs();
        if (certFingerprint) it->certFingerprint = certFingerprint;
    }
    save();
    return true;
}

void PairingManager::removeTrustedIPad(const QString& deviceId) {
    if (startForget_) startForget_(deviceId);
    trusted_.erase(std::remove_if(trusted_.begin(), trusted_.end(), [&](const TrustedIPad& t) { return t.deviceId == deviceId; }),
                   trusted_.end());
    if (activeSession_ && activeSession_->deviceId == deviceId) {
        activeSession_.reset();
        activeSessionChanged.notify();
    }
    save();
}

std::optional<QString> PairingManager::generatePairingToken() {
    if (trusted_.size() > 4) return std::nullopt;
    const auto nonce = pairing::PairingTokenCodec::generateNonce();
    const std::string token = pairing::PairingTokenCodec::mintToken(sessionKey_, nonce);
    pending_ = PendingPairingToken{nonce, std::chrono::system_clock::now()};
    logger_.info("Generated QR pairing token");
    return QString::fromStdString(token);
}

void PairingManager::invalidatePairingToken() {
    if (pending_) logger_.info("Invalidated QR pairing token");
    pending_.reset();
}

} // namespace quillora::ipad::link
