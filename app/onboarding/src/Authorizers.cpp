#include "quillora/onboarding/Authorizers.h"

#include "quillora/platform/atspi/Accessibility.h"
#include "quillora/platform/net/ServiceBrowser.h"
#include "quillora/platform/x11/ScreenGrabber.h"
#include "quillora/platform/x11/X11Connection.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <xcb/xcb.h>

namespace quillora::onboarding {

namespace {

const QElapsedTimer& monotonic() {
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer;
}

} // namespace

double QtScheduler::now() const { return static_cast<double>(monotonic().nsecsElapsed()) / 1e9; }

void QtScheduler::after(double seconds, std::function<void()> work) {
    QTimer::singleShot(static_cast<int>(std::max(0.0, seconds) * 1000), Qt::PreciseTimer, qApp, std::move(work));
}

// ------------------------------------------------------------------ screen

X11ScreenRecordingAuthorizer::X11ScreenRecordingAuthorizer(policies::KeyValueStore& defaults, std::string key)
    : flag_{defaults, std::move(key)} {}

bool X11ScreenRecordingAuthorizer::isGranted() {
    // Asked on the GUI thread each time the app becomes active (a page selector shown does that):
    // the app's own display connection answers without asking the server, where a new connection
    // to find out would be a wait on the display.
    if (auto* x = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr; x && x->connection())
        return xcb_connection_has_error(x->connection()) == 0;
    return platform::x11::displayAvailable();
}

bool X11ScreenRecordingAuthorizer::requestAccess() { return isGranted(); }

void X11ScreenRecordingAuthorizer::probeCapture(std::function<void(bool)> done) {
    bool ok = false;
    try {
        platform::x11::X11Connection connection;
        platform::x11::ScreenGrabber grabber(connection);
        auto grab = grabber.grab(platform::x11::Rect{0, 0, 1, 1});
        ok = grab != nullptr;
    } catch (...) {
        ok = false;
    }
    // The answer comes on a later turn of the event loop, like any asynchronous probe.
    QTimer::singleShot(0, qApp, [done = std::move(done), ok] { done(ok); });
}

bool X11ScreenRecordingAuthorizer::hasAsked() { return flag_.value(); }
void X11ScreenRecordingAuthorizer::markAsked() { flag_.markAsked(); }
void X11ScreenRecordingAuthorizer::openSettings() {}

void X11ScreenRecordingAuthorizer::relaunch() {
    if (releaseInstance) releaseInstance();
    const QString program = QCoreApplication::applicationFilePath();
    if (startDetached)
        startDetached(program, {});
    else
        QProcess::startDetached(program, {});
    QTimer::singleShot(0, qApp, [quit = quit] {
        if (quit)
            quit();
        else
            QCoreApplication::quit();
    });
}

// ------------------------------------------------------------------ accessibility

AtspiAccessibilityAuthorizer::AtspiAccessibilityAuthorizer() = default;
AtspiAccessibilityAuthorizer::~AtspiAccessibilityAuthorizer() = default;

namespace {

// Runs `work` through the application's event loop, dropped when `guard`'s object has gone by
// then: the accessibility thread's answer may outlive the authorizer, whose member the object is.
// The guard is made on the owning thread, where the object lives, and read there only.
void backTo(QPointer<QObject> guard, std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app, [guard = std::move(guard), work = std::move(work)] {
            if (guard) work();
        },
        Qt::QueuedConnection);
}

} // namespace

bool AtspiAccessibilityAuthorizer::isTrusted() {
    // Every question starts a reading unless one is on its way (a switch turned off by another
    // program shows on the next question, however soon), and the answer reaches whenChanged's
    // callbacks when it differs from what was said.
    const std::optional<bool> known = platform::atspi::knownTrust(
        [this, guard = QPointer<QObject>(&owner_)](bool trusted) { backTo(guard, [this, trusted] { answered(trusted); }); },
        std::chrono::milliseconds(0));
    // Only a question asked before any reading has answered or given up waits, for the platform's
    // limit at most; the launch asks through whenKnown, so in the app nothing waits here. A later
    // answer still reaches whenChanged's callbacks.
    shown_ = known ? *known : platform::atspi::lastKnownTrust();
    return *shown_;
}

void AtspiAccessibilityAuthorizer::answered(bool trusted) {
    if (shown_ && *shown_ == trusted) return;
    shown_ = trusted;
    // A callback may register another one: walk a copy.
    const auto callbacks = changed_;
    for (const auto& changed : callbacks) changed();
}

void AtspiAccessibilityAuthorizer::whenKnown(std::function<void()> known) {
    if (!known) return;
    // Whichever comes first, the answer or the time limit, tells `known`; the other finds it gone.
    auto once = std::make_shared<std::function<void()>>(std::move(known));
    auto tell = [once] {
        if (!*once) return;
        auto run = std::move(*once);
        *once = nullptr;
        run();
    };
    const std::optional<bool> now = platform::atspi::knownTrust(
        [this, guard = QPointer<QObject>(&owner_), tell](bool trusted) {
            backTo(guard, [this, trusted, tell] {
                answered(trusted);
                tell();
            });
        },
        std::chrono::milliseconds(0));
    if (now) {
        shown_ = *now;
        tell();
        return;
    }
    // A bus that takes the connection and never answers: after the platform's limit the reading
    // counts as given up, and the questions after it answer false without waiting.
    QTimer::singleShot(platform::atspi::firstTrustLimit, &owner_, [tell] {
        platform::atspi::giveUpFirstTrust();
        tell();
    });
}

void AtspiAccessibilityAuthorizer::openSettings() { turnOn({}); }

void AtspiAccessibilityAuthorizer::turnOn(std::function<void()> done) {
    platform::atspi::enableAccessibilityLater([this, guard = QPointer<QObject>(&owner_), done = std::move(done)](bool trusted) mutable {
        backTo(guard, [this, trusted, done = std::move(done)] {
            answered(trusted);
            if (done) done();
        });
    });
}

void AtspiAccessibilityAuthorizer::whenChanged(std::function<void()> changed) {
    if (changed) changed_.push_back(std::move(changed));
}

// ------------------------------------------------------------------ local network

AvahiLocalNetworkAuthorizer::AvahiLocalNetworkAuthorizer() = default;

AvahiLocalNetworkAuthorizer::~AvahiLocalNetworkAuthorizer() {
    if (browser_) work_.start("lan-browse-stop", [browser = std::move(browser_)] { browser->cancel(); });
    work_.stopAndJoin();
}

bool AvahiLocalNetworkAuthorizer::isGranted() {
    std::lock_guard guard(outcome_->lock);
    return outcome_->granted;
}

void AvahiLocalNetworkAuthorizer::requestAccess() {
    if (browser_) work_.start("lan-browse-stop", [browser = std::move(browser_)] { browser->cancel(); });
    browser_ = platform::net::makeAvahiServiceBrowser("_qlora-pair._tcp");
    platform::net::ServiceBrowserBackend::Handlers handlers;
    handlers.onState = [outcome = outcome_](platform::net::BrowserState state, const std::string&) {
        std::lock_guard guard(outcome->lock);
        if (state == platform::net::BrowserState::ready) outcome->granted = true;
        if (state == platform::net::BrowserState::failed) outcome->granted = false;
    };
    work_.start("lan-browse", [browser = browser_, handlers = std::move(handlers)]() mutable { browser->start(std::move(handlers)); });
}

} // namespace quillora::onboarding
