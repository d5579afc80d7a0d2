#include "quillora/ipad/listeners/V6ListenerCoordinator.h"

#include <iostream>

#include "HandshakeWatchdog.h"
#include "quillora/ipad/listeners/V6ReconnectListener.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/session/RevokeNotices.h"

namespace quillora::ipad::listeners {

using platform::Logger;
using platform::net::RegistrationChange;

struct V6ListenerCoordinator::Window {
    std::uint64_t generation = 0;
    pairing::PairSession session;
    pairing::QRPairingPayloadV6 payload;
    std::shared_ptr<PairingResponderServiceV6> service;
    std::mutex lock;
    // The listener thread is to end (the window closed, or its listener restarts).
    bool stopped = false;
    // The window is closed for good: its listener is never started again.
    bool closed = false;
    std::shared_ptr<transport::NetworkListenerAdapter> listener;
    std::shared_ptr<transport::NetworkConnectionAdapter> current;
    // The window's advertisement: withdrawn the moment the window closes, so no tablet finds a
    // listener that is going away.
    std::unique_ptr<platform::net::ServicePublication> publication;
    std::mutex threadLock;
    std::thread thread;
    // The window this one replaced: its listener thread ends (and withdraws its service, which
    // has the same name) before this one's listens, on this one's thread.
    std::shared_ptr<Window> previous;

    // Ends the listener thread's work without waiting for it: its listener and the connection in
    // its handshake are cancelled, so it ends on its own soon after.
    void cancel(bool forGood) {
        std::shared_ptr<transport::NetworkListenerAdapter> l;
        std::shared_ptr<transport::NetworkConnectionAdapter> c;
        std::unique_ptr<platform::net::ServicePublication> p;
        {
            std::lock_guard guard(lock);
            stopped = true;
            closed = closed || forGood;
            l = listener;
            c = current;
            p = std::move(publication);
        }
        p.reset();
        if (l) l->cancel();
        if (c) c->cancel();
    }

    void join() {
        std::lock_guard guard(threadLock);
        if (thread.joinable()) thread.join();
    }
};

namespace {

std::string text(std::uint64_t value) { return std::to_string(value); }

ReceiveLoopTexts coordinatorTexts() {
    return {"receive: starting receive loop", "receive: loop ended: ", "receive: got ", "receive: failed to read "};
}

} // namespace

V6ListenerCoordinator::V6ListenerCoordinator(ListenerEnvironment environment) : environment_(std::move(environment)) {
    try {
        platform::createPrivateDirectory(environment_.supportFolder);
    } catch (const std::exception&) {
        // The key file and the store report the real problem when the folder is unusable.
    }
    // The signing key and the TLS identity are made when a pairing or a paired tablet first needs
    // them (they load the crypto library and generate keys); a key file that cannot hold a key
    // is refused now, as a key that does not load would have been.
    const auto keyFile = environment_.supportFolder / "v6-identity-mac.key";
    std::error_code ec;
    if (std::filesystem::exists(keyFile, ec)) {
        const auto size = std::filesystem::file_size(keyFile, ec);
        if (ec || size != 32)
            throw V6ListenerCoordinatorError("V6 identity init failed: signing identity error");
    }
    try {
        trustStore_ = std::make_shared<pairing::TrustStore<pairing::TrustedIPadV6>>(
            std::make_shared<pairing::JSONFilePersistence<pairing::TrustedIPadV6>>(
                environment_.supportFolder / "pairing-v6.json",
                [](const std::exception& error) {
                    std::cerr << "[JSONFilePersistence] corrupt store, starting empty: " << error.what() << "\n";
                }));
    } catch (const std::exception& error) {
        throw V6ListenerCoordinatorError(std::string("V6 trust store init failed: ") + error.what());
    }
}

std::shared_ptr<pairing::SigningIdentity> V6ListenerCoordinator::identity() {
    std::lock_guard guard(madeLock_);
    if (identity_) return identity_;
    try {
        auto blobs = std::make_shared<pairing::FileKeyBlobStore>(environment_.supportFolder / "v6-identity-mac.key");
        identity_ = pairing::IdentityFactory::makeProductionIdentity(blobs, false, [this](const std::string& message) {
            logger_.debug(Logger::redact({message}));
        });
    } catch (const std::exception& error) {
        logger_.error("V6 identity init failed: " + Logger::redact({error.what()}));
        throw V6ListenerCoordinatorError(std::string("V6 identity init failed: ") + error.what());
    }
    logger_.info("signing identity backed by software keychain");
    return identity_;
}

std::shared_ptr<RotatingTLSIdentity> V6ListenerCoordinator::tlsIdentity() {
    std::lock_guard guard(madeLock_);
    if (tls_) return tls_;
    tls_ = std::make_shared<RotatingTLSIdentity>(environment_.now);
    tls_->onRotated = [this] {
        post([this] {
            // Both listeners serve the new identity: the window's listener starts again with the
            // same pairing session, the reconnect listener begins a new attempt. The old listener
            // thread is waited for on a thread of the coordinator's own, never the main thread.
            std::shared_ptr<Window> window;
            {
                std::lock_guard guard(lock_);
                window = window_;
            }
            if (window) {
                window->cancel(false);
                background_.start("quillora-relisten", [this, window] {
                    window->join();
                    {
                        std::lock_guard guard(window->lock);
                        if (window->closed) return;
                        window->stopped = false;
                        window->listener.reset();
                        window->current.reset();
                    }
                    startWindowThread(window);
                });
            }
            if (reconnect_) reconnect_->restartAttempt();
        });
    };
    return tls_;
}

bool V6ListenerCoordinator::hasMadeKeys() const {
    std::lock_guard guard(madeLock_);
    return identity_ || tls_;
}

V6ListenerCoordinator::~V6ListenerCoordinator() {
    alive_.reset();
    std::shared_ptr<Window> window;
    std::shared_ptr<LiveSession> active;
    std::vector<std::shared_ptr<LiveSession>> retired;
    {
        std::lock_guard guard(lock_);
        window = std::move(window_);
        active = std::move(active_);
        retired = std::move(retired_);
    }
    if (window) window->cancel(true);
    if (active) active->close();
    for (auto& live : retired) live->close();
    // A forget still telling its tablet finds its connection cancelled now and ends; closed
    // windows' listener threads are joined with the rest.
    background_.stopAndJoin();
    if (window) window->join();
}

void V6ListenerCoordinator::retire(std::shared_ptr<LiveSession> live) {
    if (!live) return;
    background_.start("quillora-close", [live = std::move(live)] { live->close(); });
}

void V6ListenerCoordinator::post(std::function<void()> work) {
    std::weak_ptr<bool> alive = alive_;
    if (!environment_.mainQueue) return;
    environment_.mainQueue([alive, work = std::move(work)] {
        if (alive.lock()) work();
    });
}

bool V6ListenerCoordinator::hasActiveTransferSession() const {
    std::lock_guard guard(lock_);
    return active_ != nullptr;
}

std::optional<QString> V6ListenerCoordinator::activeTabletName() const {
    std::lock_guard guard(lock_);
    if (!active_) return std::nullopt;
    return QString::fromStdString(active_->record().iPadDisplayName);
}

std::shared_ptr<session::TransferSession> V6ListenerCoordinator::activeTransferSession() const {
    std::lock_guard guard(lock_);
    return active_ ? active_->session() : nullptr;
}

std::shared_ptr<LiveSession> V6ListenerCoordinator::activeLiveSession() const {
    std::lock_guard guard(lock_);
    return active_;
}

std::optional<pairing::QRPairingPayloadV6> V6ListenerCoordinator::currentQR() const {
    std::lock_guard guard(lock_);
    if (!window_) return std::nullopt;
    return window_->payload;
}

bool V6ListenerCoordinator::isRegistered() const {
    std::lock_guard guard(lock_);
    return isRegistered_;
}

int V6ListenerCoordinator::pairAttemptCount() const {
    std::lock_guard guard(lock_);
    return pairAttemptCount_;
}

std::uint64_t V6ListenerCoordinator::registrationGeneration() const {
    std::lock_guard guard(lock_);
    return generation_;
}

bool V6ListenerCoordinator::isHandshakeInProgress() const {
    std::shared_ptr<Window> window;
    {
        std::lock_guard guard(lock_);
        window = window_;
    }
    if (!window) return false;
    std::lock_guard guard(window->lock);
    return window->current != nullptr;
}

void V6ListenerCoordinator::attachReconnectListener(V6ReconnectListener* listener) { reconnect_ = listener; }

void V6ListenerCoordinator::setRegistered(bool value, std::optional<std::uint64_t> generation) {
    {
        std::lock_guard guard(lock_);
        // A late report of a window that has been closed since changes nothing.
        if (generation && *generation != generation_) return;
        if (isRegistered_ == value) return;
        isRegistered_ = value;
    }
    registrationDidChange.notify();
}

pairing::QRPairingPayloadV6 V6ListenerCoordinator::startPairing() {
    std::shared_ptr<Window> previous;
    {
        std::lock_guard guard(lock_);
        previous = window_;
    }
    stopPairing();
    setRegistered(false, std::nullopt);
    const double lifetime = std::chrono::duration<double>(environment_.timings.pairingWindowLifetime).count();
    auto window = std::make_shared<Window>();
    std::shared_ptr<pairing::SigningIdentity> signing;
    try {
        signing = identity();
    } catch (const V6ListenerCoordinatorError&) {
        // Logged where it failed; no window opens, so the sheet shows no code.
        return {};
    }
    window->session = pairing::PairSession::create(environment_.now(), lifetime);
    window->payload = makePairingPayload(window->session, pairingServiceType, environment_.macAppDeviceId,
                                         environment_.macDisplayName, signing->publicKeyBase64());
    window->service = std::make_shared<PairingResponderServiceV6>(signing, trustStore_, environment_.macAppDeviceId,
                                                                  environment_.macDisplayName, pairingServiceType);
    window->previous = std::move(previous);
    {
        std::lock_guard guard(lock_);
        pairAttemptCount_ = 0;
        window->generation = generation_;
        window_ = window;
    }
    startWindowThread(window);
    return window->payload;
}

void V6ListenerCoordinator::stopPairing() {
    std::shared_ptr<Window> window;
    {
        std::lock_guard guard(lock_);
        ++generation_;
        window = std::move(window_);
    }
    if (window) {
        // The listener thread may be finishing a pairing that completed just now (setting up its
        // session, closing the one it replaces): it is waited for on a thread of the
        // coordinator's own, so closing the sheet never holds the main thread.
        window->cancel(true);
        background_.start("quillora-window", [window] { window->join(); });
    }
    setRegistered(false, std::nullopt);
}

void V6ListenerCoordinator::startWindowThread(const std::shared_ptr<Window>& window) {
    std::lock_guard guard(window->threadLock);
    window->thread = std::thread([this, window] { runPairingListener(window); });
}

void V6ListenerCoordinator::runPairingListener(std::shared_ptr<Window> window) {
    if (auto previous = std::exchange(window->previous, nullptr)) previous->join();
    const std::uint64_t generation = window->generation;
    const auto snapshot = tlsIdentity()->snapshot();
    auto options = transport::TLSOptionsBuilder().makeOptions(*snapshot.source, std::make_shared<transport::QRPinnedCertVerifier>());
    auto adapter = std::make_shared<transport::NetworkListenerAdapter>(
        options, transport::MessageFramer(transport::handshakeFrameLimit), environment_.listenAddress);
    auto connections = adapter->incomingConnections();
    std::uint16_t port = 0;
    try {
        port = adapter->start();
    } catch (const std::exception& error) {
        post([this, generation] { setRegistered(false, generation); });
        logger_.error("listener failed to start: " + Logger::redact({error.what()}));
        return;
    }
    {
        std::lock_guard guard(window->lock);
        window->listener = adapter;
        if (window->stopped) {
            adapter->cancel();
            return;
        }
    }
    logger_.info("listening on port " + Logger::redact({text(port)}));
    auto publication = environment_.publisher->publish(
        environment_.macAppDeviceId, pairingServiceType, port, [this, generation, alive = std::weak_ptr<bool>(alive_)](RegistrationChange change) {
            if (!alive.lock()) return;
            logger_.debug("pair mDNS update: " + Logger::redact({std::string(platform::net::describe(change))}));
            post([this, generation, change] { setRegistered(change == RegistrationChange::added, generation); });
        });
    {
        // A window closed while it was being published is withdrawn at once.
        std::lock_guard guard(window->lock);
        if (!window->stopped) window->publication = std::move(publication);
    }
    publication.reset();
    HandshakeWatchdog watchdog;
    while (auto connection = connections->next()) {
        {
            std::lock_guard guard(window->lock);
            if (window->stopped) {
                connection->cancel();
                break;
            }
            window->current = connection;
        }
        int attempt = 0;
        {
            std::lock_guard guard(lock_);
            attempt = ++pairAttemptCount_;
        }
        auto finishAttempt = [&] {
            connection->cancel();
            std::lock_guard guard(window->lock);
            window->current.reset();
        };
        if (attempt > attemptLimit) {
            logger_.error("rate limit hit (" + std::to_string(attempt) + " attempts on this QR) — closing connection");
            finishAttempt();
            continue;
        }
        logger_.info("incoming connection (attempt " + std::to_string(attempt) + "/" + std::to_string(attemptLimit) +
                     ") — starting TLS");
        auto watch = watchdog.watch(connection, environment_.timings.handshakeDeadline);
        try {
            connection->start(environment_.timings.handshakeDeadline);
        } catch (const std::exception& error) {
            logger_.error("pair attempt failed: " + Logger::redact({error.what()}));
            finishAttempt();
            continue;
        }
        logger_.info("TLS up — running 4-message handshake");
        std::optional<AcceptPairResult> result;
        try {
            result = window->service->accept(window->session, connection, snapshot.publicKeyBase64);
        } catch (const std::exception& error) {
            logger_.error("pair attempt failed: " + Logger::redact({error.what()}));
            finishAttempt();
            continue;
        }
        watch.disarm();
        // The tablet has proved who it is: whole file chunks may follow.
        connection->setMaxFrameSize(transport::MessageFramer::defaultMaxFrameSize);
        {
            std::lock_guard guard(window->lock);
            window->current.reset();
        }
        setUpSession(window, std::move(*result));
        break;
    }
    {
        std::lock_guard guard(window->lock);
        publication = std::move(window->publication);
    }
    publication.reset();
    adapter->cancel();
}

void V6ListenerCoordinator::setUpSession(const std::shared_ptr<Window>&, AcceptPairResult result) {
    const pairing::TrustedIPadV6 record = result.trustedIPad;
    logger_.info("paired iPad: " + Logger::redact({record.iPadDisplayName}) + " (" + Logger::redact({record.pairId.toString()}) + ")");
    const auto incoming = environment_.homeFolder / ".quillora" / "v6-incoming-temp";
    try {
        platform::createPrivateDirectory(incoming);
    } catch (const std::exception&) {
    }
    session::TransferSession::Configuration config;
    config.pairId = record.pairId;
    config.sessionId = pairing::Uuid::random();
    config.receiveDirectory = incoming;
    auto transfer = session::TransferSession::create(config, result.connection, result.sessionKey,
                                                     std::make_shared<session::ReceiverState>(300));
    auto live = std::make_shared<LiveSession>(transfer, result.connection, record);
    std::shared_ptr<LiveSession> previous;
    {
        std::lock_guard guard(lock_);
        previous = std::move(active_);
        active_ = live;
    }
    logger_.info("session established for " + Logger::redact({record.iPadDisplayName}) + " (pairId " +
                 Logger::redact({record.pairId.toString()}) + ")");
    post([this, record] {
        if (onPairSuccess) onPairSuccess(record);
    });
    std::weak_ptr<LiveSession> weak = live;
    live->start(
        logger_, coordinatorTexts(), trustStore_, environment_.now,
        [this](std::string bytes) {
            post([this, bytes = std::move(bytes)] {
                if (onTransferReceived) onTransferReceived(QByteArray::fromStdString(bytes));
            });
        },
        [this, weak] {
            post([this, weak] {
                if (auto ended = weak.lock()) sessionEnded(ended);
            });
        },
        [this](const pairing::TrustedIPadV6& revoked) {
            post([this, revoked] { tearDownSessions(revoked.iPadAppDeviceId, {revoked.pairId}); });
        });
    // The session it replaces is closed, so its threads end now rather than with its tablet.
    if (previous) previous->close();
}

void V6ListenerCoordinator::sessionEnded(const std::shared_ptr<LiveSession>& live) {
    bool wasActive = false;
    {
        std::lock_guard guard(lock_);
        if (active_ == live) {
            active_.reset();
            wasActive = true;
        }
    }
    if (wasActive) {
        reportSessionLost();
        logger_.info("receive: cleared stale activeTransferSession after channel drop");
    }
    logger_.info("receive: loop exited");
    retire(live);
}

void V6ListenerCoordinator::reportSessionLost() {
    if (onSessionLost) onSessionLost();
}

void V6ListenerCoordinator::tearDownSessions(const std::string& deviceId, const std::set<pairing::Uuid>& pairIds) {
    std::shared_ptr<LiveSession> mine;
    {
        std::lock_guard guard(lock_);
        if (active_ && pairIds.count(active_->record().pairId)) mine = std::move(active_);
    }
    retire(std::move(mine));
    if (reconnect_) reconnect_->tearDownAfterRevoke(pairIds);
    if (onPairRevoked) onPairRevoked(QString::fromStdString(deviceId));
}

void V6ListenerCoordinator::forget(const std::string& iPadAppDeviceId) {
    // Only an active pairing is forgotten: a stale or pending record cannot reconnect, and is left
    // as it is. Every active record of the tablet goes, not only the first: a tablet paired twice
    // would otherwise still be trusted after the user forgot it.
    std::set<pairing::Uuid> pairIds;
    for (const auto& record : trustStore_->list())
        if (record.iPadAppDeviceId == iPadAppDeviceId && record.state == pairing::PairState::pairedActive)
            pairIds.insert(record.pairId);
    if (pairIds.empty()) {
        logger_.info("forget: no pairedActive v6 record for iPadAppDeviceId=" + Logger::redact({iPadAppDeviceId}));
        return;
    }
    // Only the sessions of this tablet's pairings are told and ended; another tablet's stays.
    std::vector<std::shared_ptr<LiveSession>> sessions;
    if (auto mine = activeLiveSession(); mine && pairIds.count(mine->record().pairId)) sessions.push_back(mine);
    if (reconnect_)
        if (auto theirs = reconnect_->activeLiveSession(); theirs && pairIds.count(theirs->record().pairId))
            sessions.push_back(theirs);
    // The notice goes over the network and the records are written: none of it on the caller's
    // (the main) thread. The sessions end and the revocation is reported back on the main thread.
    background_.start("quillora-forget", [this, iPadAppDeviceId, pairIds, sessions] {
        // A tablet that takes no more bytes must not hold the notice (and the revocation) for ever.
        HandshakeWatchdog watchdog;
        for (const auto& live : sessions) {
            const auto pairId = live->record().pairId;
            try {
                auto watch = watchdog.watch(live->connection(), environment_.timings.revokeNoticeLimit);
                live->session()->sendRevokeNotice(session::RevokeNoticeSigner::build(pairId, environment_.now(), *identity()));
                logger_.info("forget: RevokeNotice sent for pairId=" + Logger::redact({pairId.toString()}));
            } catch (const std::exception& error) {
                logger_.error("forget: failed to send RevokeNotice: " + Logger::redact({error.what()}) +
                              " — proceeding with local revocation");
            }
        }
        for (const auto& pairId : pairIds) {
            try {
                trustStore_->markRevoked(pairId, environment_.now());
                logger_.info("forget: local v6 record marked .revoked");
            } catch (const std::exception& error) {
                logger_.error("forget: failed to mark .revoked: " + Logger::redact({error.what()}));
            }
        }
        post([this, iPadAppDeviceId, pairIds] { tearDownSessions(iPadAppDeviceId, pairIds); });
    });
}

} // namespace quillora::ipad::listeners
