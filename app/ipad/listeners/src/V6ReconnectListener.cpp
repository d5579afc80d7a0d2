#include "quillora/ipad/listeners/V6ReconnectListener.h"

#include <algorithm>
#include <deque>

#include "HandshakeWatchdog.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/session/ReconnectFlow.h"

namespace quillora::ipad::listeners {

using platform::Logger;
using platform::net::RegistrationChange;

namespace {

std::string seconds(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + ".0 seconds";
    return std::to_string(static_cast<double>(ms) / 1000.0) + " seconds";
}

// Registration reports of one attempt, kept until read: a confirmation that arrives before the
// attempt starts waiting still counts.
struct RegistrationEvents {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<bool> values;
    bool stopped = false;
    // Set once the attempt serves: a publication that fails after that ends the attempt.
    bool confirmed = false;
    void stop() {
        {
            std::lock_guard guard(lock);
            stopped = true;
        }
        changed.notify_all();
    }
    void yield(bool value) {
        {
            std::lock_guard guard(lock);
            values.push_back(value);
        }
        changed.notify_all();
    }
};

} // namespace

// One incoming connection in its handshake, on its own thread.
struct V6ReconnectListener::Handshake {
    std::shared_ptr<transport::NetworkConnectionAdapter> connection;
    std::thread thread;
    std::atomic<bool> done{false};
};

V6ReconnectListener::V6ReconnectListener(V6ListenerCoordinator& coordinator)
    : coordinator_(coordinator), watchdog_(std::make_unique<HandshakeWatchdog>()) {
    coordinator_.attachReconnectListener(this);
}

V6ReconnectListener::~V6ReconnectListener() {
    alive_.reset();
    std::shared_ptr<transport::NetworkListenerAdapter> adapter;
    std::function<void()> endRegistrationWait;
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        adapter = adapter_;
        endRegistrationWait = endRegistrationWait_;
    }
    changed_.notify_all();
    if (endRegistrationWait) endRegistrationWait();
    if (adapter) adapter->cancel();
    if (loop_.joinable()) loop_.join();
    reapHandshakes(true);
    std::shared_ptr<LiveSession> active;
    std::vector<std::shared_ptr<LiveSession>> retired;
    {
        std::lock_guard guard(lock_);
        active = std::move(active_);
        retired = std::move(retired_);
    }
    if (active) active->close();
    for (auto& live : retired) live->close();
    closing_.stopAndJoin();
    coordinator_.attachReconnectListener(nullptr);
}

void V6ReconnectListener::retire(std::shared_ptr<LiveSession> live) {
    // Closing joins the session's threads: never on the main thread, and always before this
    // listener (whose logger the session's threads use) goes.
    if (live) closing_.start("quillora-close", [live = std::move(live)] { live->close(); });
}

void V6ReconnectListener::post(std::function<void()> work) {
    std::weak_ptr<bool> alive = alive_;
    const auto& queue = coordinator_.environment().mainQueue;
    if (!queue) return;
    queue([alive, work = std::move(work)] {
        if (alive.lock()) work();
    });
}

bool V6ReconnectListener::hasActiveTransferSession() const {
    std::lock_guard guard(lock_);
    return active_ != nullptr;
}

std::optional<QString> V6ReconnectListener::activeTabletName() const {
    std::lock_guard guard(lock_);
    if (!active_) return std::nullopt;
    return QString::fromStdString(active_->record().iPadDisplayName);
}

std::shared_ptr<session::TransferSession> V6ReconnectListener::activeTransferSession() const {
    std::lock_guard guard(lock_);
    return active_ ? active_->session() : nullptr;
}

std::shared_ptr<LiveSession> V6ReconnectListener::activeLiveSession() const {
    std::lock_guard guard(lock_);
    return active_;
}

bool V6ReconnectListener::isRegistered() const {
    std::lock_guard guard(lock_);
    return isRegistered_;
}

std::size_t V6ReconnectListener::handshakesInProgress() const {
    std::lock_guard guard(lock_);
    std::size_t running = 0;
    for (const auto& handshake : handshakes_)
        if (!handshake->done) ++running;
    return running;
}

bool V6ReconnectListener::isRunning() const {
    std::lock_guard guard(lock_);
    return loop_.joinable();
}

void V6ReconnectListener::start() {
    std::lock_guard guard(lock_);
    if (stopping_ || loop_.joinable()) return;
    loop_ = std::thread([this] { runListenerLoop(); });
}

void V6ReconnectListener::restartAttempt() {
    std::shared_ptr<transport::NetworkListenerAdapter> adapter;
    {
        std::lock_guard guard(lock_);
        adapter = adapter_;
    }
    if (adapter) adapter->cancel();
}

void V6ReconnectListener::setRegistered(bool value) {
    {
        std::lock_guard guard(lock_);
        if (isRegistered_ == value) return;
        isRegistered_ = value;
    }
    registrationDidChange.notify();
}

bool V6ReconnectListener::sleepUnlessStopped(std::chrono::milliseconds duration) {
    std::unique_lock guard(lock_);
    return !changed_.wait_for(guard, duration, [&] { return stopping_; });
}

void V6ReconnectListener::runListenerLoop() {
    auto stopped = [this] {
        std::lock_guard guard(lock_);
        return stopping_;
    };
    auto reportUnregistered = [this] { post([this] { setRegistered(false); }); };
    const ListenerTimings& timings = coordinator_.environment().timings;
    // The service stays up for the life of the app: every failed attempt is followed by another
    // after the same short pause, without limit, so a tablet finds the computer again whenever
    // the network (or its mDNS daemon) comes back. What a peer can start stays capped per attempt
    // (handshakes in progress, frame sizes); the attempts themselves are the app's own.
    int attempt = 0;
    while (!stopped()) {
        ++attempt;
        try {
            runListenerAttempt(attempt);
            reportUnregistered();
            if (stopped()) break;
            logger_.info("listener loop iteration ended cleanly — restarting (attempt " + std::to_string(attempt + 1) + ")");
        } catch (const std::exception& error) {
            reportUnregistered();
            logger_.error("listener attempt " + std::to_string(attempt) + " failed: " + Logger::redact({error.what()}) +
                          " — retrying in " + seconds(timings.retryPause));
            if (!sleepUnlessStopped(timings.retryPause)) break;
        }
        reapHandshakes(false);
    }
    reportUnregistered();
    logger_.info("listener loop cancelled — exiting");
}

void V6ReconnectListener::runListenerAttempt(int attempt) {
    const ListenerEnvironment& environment = coordinator_.environment();
    logger_.info("starting listener attempt " + std::to_string(attempt));
    // One snapshot serves the whole attempt: the identity the listener presents and the key text the
    // handshakes send always belong together.
    const auto snapshot = coordinator_.tlsIdentity()->snapshot();
    auto options = transport::TLSOptionsBuilder().makeOptions(*snapshot.source, std::make_shared<transport::QRPinnedCertVerifier>());
    post([this] { setRegistered(false); });
    auto adapter = std::make_shared<transport::NetworkListenerAdapter>(
        options, transport::MessageFramer(transport::handshakeFrameLimit), environment.listenAddress);
    // The stream is taken before the listener starts, so no connection arrives unseen.
    auto connections = adapter->incomingConnections();
    const std::uint16_t port = adapter->start();
    auto events = std::make_shared<RegistrationEvents>();
    {
        std::lock_guard guard(lock_);
        if (stopping_) {
            adapter->cancel();
            return;
        }
        adapter_ = adapter;
        endRegistrationWait_ = [events] { events->stop(); };
    }
    std::weak_ptr<transport::NetworkListenerAdapter> weakAdapter = adapter;
    auto publication = environment.publisher->publish(
        environment.macAppDeviceId, serviceType, port,
        [this, events, weakAdapter, alive = std::weak_ptr<bool>(alive_)](RegistrationChange change) {
            if (!alive.lock()) return;
            logger_.debug("mDNS update: " + Logger::redact({std::string(platform::net::describe(change))}));
            const bool added = change == RegistrationChange::added;
            post([this, added] { setRegistered(added); });
            events->yield(added);
            // A publication that can no longer come back (its daemon connection is gone for good)
            // ends a serving attempt, so the next one publishes anew. A daemon that merely
            // restarts is followed by the publication itself: the service is added again.
            if (change == RegistrationChange::failed) {
                bool serving = false;
                {
                    std::lock_guard guard(events->lock);
                    serving = events->confirmed;
                }
                if (serving)
                    if (auto served = weakAdapter.lock()) served->cancel();
            }
        });
    logger_.info("TCP listening on port " + Logger::redact({std::to_string(port)}) + " — awaiting mDNS registration");
    bool confirmed = false;
    bool stopped = false;
    {
        std::unique_lock guard(events->lock);
        const auto deadline = std::chrono::steady_clock::now() + environment.timings.registrationLimit;
        while (!confirmed && !events->stopped) {
            while (!events->values.empty()) {
                if (events->values.front()) confirmed = true;
                events->values.pop_front();
            }
            if (confirmed ||
                !events->changed.wait_until(guard, deadline, [&] { return !events->values.empty() || events->stopped; }))
                break;
        }
        stopped = events->stopped;
        events->confirmed = confirmed && !stopped;
    }
    {
        std::lock_guard guard(lock_);
        endRegistrationWait_ = nullptr;
    }
    if (stopped) {
        publication.reset();
        adapter->cancel();
        return;
    }
    if (!confirmed) {
        logger_.error("mDNS registration did not confirm within " + seconds(environment.timings.registrationLimit) +
                      " — tearing down for retry");
        adapter->cancel();
        throw V6ReconnectListenerError();
    }
    logger_.info("mDNS registration confirmed — now discoverable");
    while (auto connection = connections->next()) {
        {
            std::lock_guard guard(lock_);
            if (stopping_) {
                connection->cancel();
                break;
            }
        }
        reapHandshakes(false);
        if (handshakesInProgress() >= handshakeLimit) {
            logger_.error("refused connection: " + std::to_string(handshakeLimit) + " handshakes already in progress");
            connection->cancel();
            continue;
        }
        auto handshake = std::make_shared<Handshake>();
        handshake->connection = connection;
        {
            std::lock_guard guard(lock_);
            handshakes_.push_back(handshake);
        }
        handshake->thread = std::thread([this, handshake, snapshot] {
            handleIncoming(handshake->connection, snapshot);
            handshake->done = true;
        });
    }
    publication.reset();
    adapter->cancel();
}

void V6ReconnectListener::reapHandshakes(bool all) {
    std::list<std::shared_ptr<Handshake>> finished;
    {
        std::lock_guard guard(lock_);
        for (auto it = handshakes_.begin(); it != handshakes_.end();) {
            if (all || (*it)->done) {
                finished.push_back(*it);
                it = handshakes_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& handshake : finished) {
        if (all) handshake->connection->cancel();
        if (handshake->thread.joinable()) handshake->thread.join();
    }
}

void V6ReconnectListener::handleIncoming(std::shared_ptr<transport::NetworkConnectionAdapter> connection,
                                         RotatingTLSIdentity::Snapshot snapshot) {
    const ListenerEnvironment& environment = coordinator_.environment();
    auto watch = watchdog_->watch(connection, environment.timings.handshakeDeadline);
    logger_.info("incoming connection — TLS");
    std::optional<session::ReconnectResult> result;
    try {
        connection->start(environment.timings.handshakeDeadline);
        logger_.info("TLS up — running ReconnectFlow.runResponder");
        auto store = coordinator_.trustStore();
        result = session::ReconnectFlow().runResponder<pairing::TrustedIPadV6>(
            [store](const pairing::Uuid& pairId) { return store->get(pairId); },
            [](const pairing::TrustedIPadV6& record) { return record.iPadSigningPublicKey; }, *coordinator_.identity(),
            *connection, environment.macAppDeviceId, snapshot.publicKeyBase64);
    } catch (const std::exception& error) {
        logger_.error("reconnect failed: " + Logger::redact({error.what()}));
        connection->cancel();
        return;
    }
    const auto record = coordinator_.trustStore()->get(result->pairId);
    if (!record) {
        logger_.error("trust record vanished after reconnect");
        connection->cancel();
        return;
    }
    watch.disarm();
    connection->setMaxFrameSize(transport::MessageFramer::defaultMaxFrameSize);
    logger_.info("re-established session with " + Logger::redact({record->iPadDisplayName}) + " (pairId " +
                 Logger::redact({result->pairId.toString()}) + ")");
    const auto incoming = environment.homeFolder / ".quillora" / "v6-incoming-temp";
    try {
        platform::createPrivateDirectory(incoming);
    } catch (const std::exception&) {
    }
    session::TransferSession::Configuration config;
    config.pairId = result->pairId;
    config.sessionId = pairing::Uuid::random();
    config.receiveDirectory = incoming;
    auto transfer = session::TransferSession::create(config, connection, result->sessionKey,
                                                     std::make_shared<session::ReceiverState>(300));
    auto live = std::make_shared<LiveSession>(transfer, connection, *record);
    std::shared_ptr<LiveSession> previous;
    {
        std::lock_guard guard(lock_);
        if (stopping_) {
            connection->cancel();
            return;
        }
        previous = std::move(active_);
        active_ = live;
    }
    logger_.info("session re-established for " + Logger::redact({record->iPadDisplayName}));
    const pairing::TrustedIPadV6 trusted = *record;
    post([this, trusted] {
        if (onReconnectSuccess) onReconnectSuccess(trusted);
    });
    std::weak_ptr<LiveSession> weak = live;
    V6ListenerCoordinator* coordinator = &coordinator_;
    live->start(
        logger_, {"reconnect-loop starting", "reconnect-loop ended: ", "reconnect-loop: got ", ""}, coordinator_.trustStore(),
        environment.now,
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
        [this, coordinator](const pairing::TrustedIPadV6& revoked) {
            post([coordinator, revoked] { coordinator->tearDownSessions(revoked.iPadAppDeviceId, {revoked.pairId}); });
        });
    if (previous) previous->close();
}

void V6ReconnectListener::sessionEnded(const std::shared_ptr<LiveSession>& live) {
    bool wasActive = false;
    {
        std::lock_guard guard(lock_);
        if (active_ == live) {
            active_.reset();
            wasActive = true;
        }
    }
    if (wasActive) {
        coordinator_.reportSessionLost();
        logger_.info("reconnect-loop: cleared stale activeTransferSession");
    }
    retire(live);
}

void V6ReconnectListener::tearDownAfterRevoke(const std::set<pairing::Uuid>& pairIds) {
    std::shared_ptr<LiveSession> mine;
    {
        std::lock_guard guard(lock_);
        if (active_ && (pairIds.empty() || pairIds.count(active_->record().pairId))) mine = std::move(active_);
    }
    retire(std::move(mine));
    logger_.info("forget: reconnect-listener session torn down after revoke");
}

} // namespace quillora::ipad::listeners
