#pragma once
// Whether the local network works for the pairing sheet, found out by trying: a probe advertises a
// throw-away "_qlora-probe._tcp" service through Avahi and browses for it. Registration or sighting
// grants; no daemon denies at once; silence past the probe's budget denies (a later success still
// grants). A registration report of either listener grants too. The last decision is kept under
// "quillora.qr.lastGateState" so the next sheet opens in it.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "quillora/platform/Logger.h"
#include "quillora/platform/OwnedThreads.h"
#include "quillora/platform/Settings.h"
#include "quillora/platform/net/ServiceBrowser.h"
#include "quillora/platform/net/ServicePublisher.h"

namespace quillora::ipad::views {

enum class LocalNetworkGateState { checking, granted, denied };
QString toString(LocalNetworkGateState state);
std::optional<LocalNetworkGateState> gateStateFromString(const QString& text);

struct ProbeBackends {
    std::shared_ptr<platform::net::ServicePublisher> publisher;
    std::function<std::unique_ptr<platform::net::ServiceBrowserBackend>(std::string type)> makeBrowser;
    // Where browsers are started and stopped when that waits on a daemon (Avahi talks to it over
    // D-Bus): never the caller's (the main) thread. Unset: on the caller's thread. Joined when
    // the last copy of these backends goes, so their owner keeps one for as long as it runs.
    std::shared_ptr<platform::OwnedThreads> work;
    // Avahi through the system bus.
    static ProbeBackends avahi();
};

// One probe run: its plain TCP listener (which closes every connection), its publication and its
// browser. Resolves at most once, always on the main thread.
class ProbePair : public QObject {
    Q_OBJECT
public:
    ProbePair(ProbeBackends backends, std::function<void(bool granted)> onResolved, QObject* parent = nullptr);
    ~ProbePair() override;
    // Throws std::runtime_error when the listener cannot be made.
    void start();
    bool fired() const;
    const QString& instanceName() const { return instanceName_; }

private:
    // What the network's threads reach the probe through: cleared (under its lock) when the probe
    // goes, so a report that comes later finds nobody.
    struct Reach {
        std::mutex lock;
        ProbePair* probe = nullptr;
    };
    void resolve(bool granted, const char* source);
    ProbeBackends backends_;
    std::function<void(bool)> onResolved_;
    QString instanceName_;
    QTcpServer listener_;
    std::shared_ptr<Reach> reach_ = std::make_shared<Reach>();
    std::unique_ptr<platform::net::ServicePublication> publication_;
    std::shared_ptr<platform::net::ServiceBrowserBackend> browser_;
    mutable std::mutex lock_;
    bool fired_ = false;
};

class LocalNetworkGate : public QObject {
    Q_OBJECT
public:
    struct Timings {
        std::chrono::milliseconds firstProbeDelay{400};
        std::chrono::milliseconds budget{1500};
        std::chrono::milliseconds recheckSpacing{750};
    };
    LocalNetworkGate(platform::Settings& settings, ProbeBackends backends, Timings timings, QObject* parent = nullptr);
    ~LocalNetworkGate() override;

    LocalNetworkGateState state() const { return state_; }
    void appear();
    void recheck(bool force);
    void handleListenerRegistration(bool isRegistered);
    void stopProbe();
    void setGate(LocalNetworkGateState state);
    ProbePair* probe() const { return probe_.get(); }

Q_SIGNALS:
    void stateChanged(quillora::ipad::views::LocalNetworkGateState state);

private:
    void startProbe();
    platform::Settings& settings_;
    ProbeBackends backends_;
    Timings timings_;
    LocalNetworkGateState state_ = LocalNetworkGateState::checking;
    std::unique_ptr<ProbePair> probe_;
    QTimer budget_;
    std::optional<std::chrono::steady_clock::time_point> lastProbeAt_;
};

} // namespace quillora::ipad::views
