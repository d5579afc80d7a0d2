#include "quillora/viewer/ScreenSaverInhibitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace quillora::viewer {

namespace {
QDBusMessage call(const QString& method) {
    return QDBusMessage::createMethodCall("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                          "org.freedesktop.ScreenSaver", method);
}
} // namespace

ScreenSaverInhibitor::ScreenSaverInhibitor() = default;

ScreenSaverInhibitor::~ScreenSaverInhibitor() {
    if (cookie_) {
        QDBusMessage m = call("UnInhibit");
        m << *cookie_;
        QDBusConnection::sessionBus().asyncCall(m);
    }
}

void ScreenSaverInhibitor::setActive(bool active) {
    wanted_ = active;
    sync();
}

void ScreenSaverInhibitor::sync() {
    if (pending_) return; // the answer in flight brings the state up to date
    if (wanted_ && !cookie_) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return;
        QDBusMessage m = call("Inhibit");
        m << QStringLiteral("Quillora") << QStringLiteral("Playing a recording");
        pending_ = true;
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(m), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
            QDBusPendingReply<quint32> reply = *w;
            pending_ = false;
            if (!reply.isError()) cookie_ = reply.value();
            w->deleteLater();
            if (!reply.isError()) sync();
        });
    } else if (!wanted_ && cookie_) {
        QDBusMessage m = call("UnInhibit");
        m << *cookie_;
        cookie_.reset();
        QDBusConnection::sessionBus().asyncCall(m);
    }
}

} // namespace quillora::viewer
