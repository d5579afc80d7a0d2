#include "quillora/onboarding/Authorizers.h"

// GIO names a member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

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

bool AtspiAccessibilityAuthorizer::isTrusted() { return platform::atspi::trusted(); }

void AtspiAccessibilityAuthorizer::openSettings() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        g_clear_error(&error);
        return;
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus) {
        g_clear_error(&error);
        return;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 100, nullptr, &error);
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

// ------------------------------------------------------------------ local network

AvahiLocalNetworkAuthorizer::AvahiLocalNetworkAuthorizer() = default;

AvahiLocalNetworkAuthorizer::~AvahiLocalNetworkAuthorizer() {
    *alive_ = false;
    if (browser_) browser_->cancel();
}

bool AvahiLocalNetworkAuthorizer::isGranted() {
    std::lock_guard guard(lock_);
    return granted_;
}

void AvahiLocalNetworkAuthorizer::requestAccess() {
    if (browser_) browser_->cancel();
    browser_ = platform::net::makeAvahiServiceBrowser("_qlora-pair._tcp");
    std::weak_ptr<bool> alive = alive_;
    platform::net::ServiceBrowserBackend::Handlers handlers;
    handlers.onState = [this, alive](platform::net::BrowserState state, const std::string&) {
        auto token = alive.lock();
        if (!token || !*token) return;
        std::lock_guard guard(lock_);
        if (state == platform::net::BrowserState::ready) granted_ = true;
        if (state == platform::net::BrowserState::failed) granted_ = false;
    };
    browser_->start(std::move(handlers));
}

} // namespace quillora::onboarding
