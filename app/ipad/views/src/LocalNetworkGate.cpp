#include "quillora/ipad/views/LocalNetworkGate.h"

#include <QMetaObject>
#include <QTcpSocket>

#include "quillora/pairing/Uuid.h"

namespace quillora::ipad::views {

using platform::Logger;

namespace {
const Logger& logger() {
    static const Logger instance("com.quillora.mac", "V6QR");
    return instance;
}
constexpr const char* probeType = "_qlora-probe._tcp";
} // namespace

QString toString(LocalNetworkGateState state) {
    switch (state) {
    case LocalNetworkGateState::checking: return QStringLiteral("checking");
    case LocalNetworkGateState::granted: return QStringLiteral("granted");
    case LocalNetworkGateState::denied: return QStringLiteral("denied");
    }
    return {};
}

std::optional<LocalNetworkGateState> gateStateFromString(const QString& text) {
    if (text == "checking") return LocalNetworkGateState::checking;
    if (text == "granted") return LocalNetworkGateState::granted;
    if (text == "denied") return LocalNetworkGateState::denied;
    return std::nullopt;
}

ProbeBackends ProbeBackends::avahi() {
    return {platform::net::makeAvahiServicePublisher(),
            [](std::string type) { return platform::net::makeAvahiServiceBrowser(std::move(type)); },
            std::make_shared<platform::OwnedThreads>()};
}

ProbePair::ProbePair(ProbeBackends backends, std::function<void(bool)> onResolved, QObject* parent)
    : QObject(parent), backends_(std::move(backends)), onResolved_(std::move(onResolved)),
      instanceName_(QStringLiteral("qlora-probe-") + QString::fromStdString(pairing::Uuid::random().toString().substr(0, 8))) {
    reach_->probe = this;
    // The probe talks to nobody: every connection is closed as it arrives.
    connect(&listener_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = listener_.nextPendingConnection()) {
            socket->abort();
            socket->deleteLater();
        }
    });
}

ProbePair::~ProbePair() {
    {
        // Waits for a report under way; none reaches this probe after.
        std::lock_guard guard(reach_->lock);
        reach_->probe = nullptr;
    }
    // Stopping the browser waits for the daemon: it happens on the backends' own threads, never
    // here. The publication withdraws itself the same way.
    if (browser_) {
        if (backends_.work) backends_.work->start("probe-stop", [browser = std::move(browser_)] { browser->cancel(); });
        else browser_->cancel();
    }
    browser_.reset();
    publication_.reset();
}

bool ProbePair::fired() const {
    std::lock_guard guard(lock_);
    return fired_;
}

void ProbePair::resolve(bool granted, const char* source) {
    {
        std::lock_guard guard(lock_);
        if (fired_) return;
        fired_ = true;
    }
    logger().info(std::string("probe resolved: granted=") + (granted ? "1" : "0") + " source=" + source);
    QPointer<ProbePair> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, granted] {
            if (self && self->onResolved_) self->onResolved_(granted);
        },
        Qt::QueuedConnection);
}

void ProbePair::start() {
    if (!listener_.listen(QHostAddress::Any, 0)) throw std::runtime_error(listener_.errorString().toStdString());
    const std::string name = instanceName_.toStdString();
    const std::shared_ptr<Reach> reach = reach_;
    // Reports come on the network's threads; they reach the probe only while it lives.
    auto resolveIfHere = [reach](bool granted, const char* source) {
        std::lock_guard guard(reach->lock);
        if (reach->probe) reach->probe->resolve(granted, source);
    };
    auto sawAdd = std::make_shared<bool>(false);
    publication_ = backends_.publisher->publish(name, probeType, listener_.serverPort(),
                                                [resolveIfHere, sawAdd](platform::net::RegistrationChange change) {
        logger().info("probe listener registration: " + Logger::redact({std::string(platform::net::describe(change))}));
        if (change == platform::net::RegistrationChange::added) {
            *sawAdd = true;
            resolveIfHere(true, "listener.add");
        } else if (!*sawAdd) {
            // Without a running daemon nothing can be advertised or found: denied at once.
            resolveIfHere(false, "daemon.unavailable");
        }
    });
    browser_ = std::shared_ptr<platform::net::ServiceBrowserBackend>(backends_.makeBrowser(probeType));
    platform::net::ServiceBrowserBackend::Handlers handlers{
        [resolveIfHere](platform::net::BrowserState state, const std::string& error) {
            logger().info("probe browser state: " + Logger::redact({std::string(platform::net::describe(state))}));
            if (state == platform::net::BrowserState::failed) {
                logger().info("probe browser error: " + Logger::redact({error}));
                resolveIfHere(false, "browser.failed");
            }
        },
        [resolveIfHere, name](const std::vector<platform::net::BrowseEndpoint>& results) {
            logger().info("probe browser results: " + std::to_string(results.size()));
            for (const auto& result : results)
                if (const auto* service = std::get_if<platform::net::ServiceEndpoint>(&result); service && service->name == name)
                    return resolveIfHere(true, "browser.foundSelf");
        }};
    // Starting a browser talks to the daemon and may wait for it: not on the caller's thread.
    if (backends_.work) backends_.work->start("probe-browse", [browser = browser_, handlers] { browser->start(handlers); });
    else browser_->start(handlers);
}

LocalNetworkGate::LocalNetworkGate(platform::Settings& settings, ProbeBackends backends, Timings timings, QObject* parent)
    : QObject(parent), settings_(settings), backends_(std::move(backends)), timings_(timings) {
    state_ = gateStateFromString(settings_.stringValue(QStringLiteral("quillora.qr.lastGateState")))
                 .value_or(LocalNetworkGateState::checking);
    budget_.setSingleShot(true);
    connect(&budget_, &QTimer::timeout, this, [this] {
        // The probe keeps running: a later success still grants.
        if (probe_ && !probe_->fired()) setGate(LocalNetworkGateState::denied);
    });
}

LocalNetworkGate::~LocalNetworkGate() { stopProbe(); }

void LocalNetworkGate::appear() {
    QPointer<LocalNetworkGate> self(this);
    QTimer::singleShot(timings_.firstProbeDelay, this, [self] {
        if (!self) return;
        self->lastProbeAt_ = std::chrono::steady_clock::now();
        self->startProbe();
    });
}

void LocalNetworkGate::recheck(bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && lastProbeAt_ && now - *lastProbeAt_ < timings_.recheckSpacing) return;
    lastProbeAt_ = now;
    startProbe();
}

void LocalNetworkGate::startProbe() {
    probe_.reset();
    budget_.stop();
    auto probe = std::make_unique<ProbePair>(backends_, [this](bool granted) {
        setGate(granted ? LocalNetworkGateState::granted : LocalNetworkGateState::denied);
    });
    try {
        probe->start();
    } catch (const std::exception& error) {
        logger().error("probe construction failed: " + Logger::redact({error.what()}));
        return;
    }
    probe_ = std::move(probe);
    budget_.start(timings_.budget);
}

void LocalNetworkGate::stopProbe() {
    budget_.stop();
    probe_.reset();
}

void LocalNetworkGate::handleListenerRegistration(bool isRegistered) {
    if (isRegistered) setGate(LocalNetworkGateState::granted);
}

void LocalNetworkGate::setGate(LocalNetworkGateState state) {
    if (state == state_) return;
    state_ = state;
    if (state != LocalNetworkGateState::checking) {
        settings_.setValue(QStringLiteral("quillora.qr.lastGateState"), toString(state));
        settings_.sync();
    }
    Q_EMIT stateChanged(state);
}

} // namespace quillora::ipad::views
