#include "quillora/platform/desktop/DesktopPreferences.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QCoreApplication>
#include <QPointer>
#include <QDBusVariant>
#include <QVariant>

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace quillora::platform::desktop {

namespace {

constexpr const char* portalService = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* settingsInterface = "org.freedesktop.portal.Settings";

// A portal answer arrives as a variant, sometimes wrapped once more in a variant.
QVariant unwrap(QVariant value) {
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value;
}

} // namespace

PortalPreference::PortalPreference(QDBusConnection bus, std::vector<Source> sources, bool followChanges, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), sources_(std::move(sources)) {
    if (!followChanges || !bus_.isConnected()) return;
    // The slot's argument type is found by its name; until something else in the process used it,
    // the name is unknown and the subscription silently fails.
    qRegisterMetaType<QDBusVariant>();
    // Any sender of the portal's interface and path: naming the service would make Qt look its
    // owner up with a call that waits.
    bus_.connect(QString(), QString::fromLatin1(portalPath), QString::fromLatin1(settingsInterface),
                 QStringLiteral("SettingChanged"), this, SLOT(settingChanged(QString, QString, QDBusVariant)));
}

void PortalPreference::ask() {
    if (asking_) return;
    if (!bus_.isConnected()) {
        Q_EMIT answered();
        return;
    }
    asking_ = true;
    send(0, 0);
}

// For each source "ReadOne" first, the older "Read" when the portal does not have it; a key the
// portal does not know passes to the next source. Each is a call whose reply (or error, or
// time-out) arrives later on this object's thread.
void PortalPreference::send(int source, int method) {
    static const char* const methods[] = {"ReadOne", "Read"};
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(portalService), QString::fromLatin1(portalPath),
                                                       QString::fromLatin1(settingsInterface), QString::fromLatin1(methods[method]));
    call << QString::fromLatin1(sources_[source].group) << QString::fromLatin1(sources_[source].key);
    // A portal that is not running is not started for this.
    call.setAutoStartService(false);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, 1000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, source, method] {
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            answeredSource_ = source;
            return finish(sources_[source].read(unwrap(reply.arguments().first())));
        }
        const QString error = reply.errorName();
        if (error == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
            error == QLatin1String("org.freedesktop.DBus.Error.NoReply"))
            return finish(false); // no portal, or one that does not answer: off
        if (error == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod") && method == 0) return send(source, 1);
        if (source + 1 < static_cast<int>(sources_.size())) return send(source + 1, 0);
        finish(false);
    });
}

void PortalPreference::settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    for (int source = 0; source < static_cast<int>(sources_.size()); ++source) {
        if (group != QLatin1String(sources_[source].group) || key != QLatin1String(sources_[source].key)) continue;
        // A source before the one that answered now exists; one after it is overruled by it.
        if (answeredSource_ >= 0 && source > answeredSource_) return;
        answeredSource_ = source;
        const bool read = sources_[source].read(unwrap(value.variant()));
        if (read == value_) return;
        value_ = read;
        Q_EMIT changed(value_);
        return;
    }
}

void PortalPreference::finish(bool value) {
    asking_ = false;
    const bool changedValue = value != value_;
    value_ = value;
    if (changedValue) Q_EMIT changed(value_);
    Q_EMIT answered();
}

ContrastPreference::ContrastPreference(QDBusConnection bus, QObject* parent)
    : PortalPreference(std::move(bus),
                       {{"org.freedesktop.appearance", "contrast", [](const QVariant& v) { return v.toUInt() == 1; }}},
                       false, parent) {}

ContrastPreference& ContrastPreference::shared() {
    static QPointer<ContrastPreference> instance;
    if (!instance) instance = new ContrastPreference(QDBusConnection::sessionBus(), qApp);
    return *instance;
}

MotionPreference::MotionPreference(QDBusConnection bus, QObject* parent)
    : PortalPreference(std::move(bus),
                       {{"org.gnome.desktop.interface", "enable-animations", [](const QVariant& v) { return !v.toBool(); }},
                        // KDE keeps the factor as text in its configuration; the portal may hand either.
                        {"org.kde.kdeglobals.KDE", "AnimationDurationFactor",
                         [](const QVariant& v) {
                             bool ok = false;
                             const double factor = v.toString().toDouble(&ok);
                             return ok && factor <= 0.0;
                         }}},
                       true, parent) {}

MotionPreference& MotionPreference::shared() {
    static QPointer<MotionPreference> instance;
    if (!instance) instance = new MotionPreference(QDBusConnection::sessionBus(), qApp);
    return *instance;
}

bool touchScreenAttached() {
    int screen = 0;
    std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> c(xcb_connect(nullptr, &screen), xcb_disconnect);
    if (!c || xcb_connection_has_error(c.get())) return false;
    auto version = std::unique_ptr<xcb_input_xi_query_version_reply_t, void (*)(void*)>(
        xcb_input_xi_query_version_reply(c.get(), xcb_input_xi_query_version(c.get(), 2, 2), nullptr), std::free);
    if (!version || version->major_version < 2) return false;
    auto devices = std::unique_ptr<xcb_input_xi_query_device_reply_t, void (*)(void*)>(
        xcb_input_xi_query_device_reply(c.get(), xcb_input_xi_query_device(c.get(), XCB_INPUT_DEVICE_ALL), nullptr),
        std::free);
    if (!devices) return false;
    for (auto it = xcb_input_xi_query_device_infos_iterator(devices.get()); it.rem; xcb_input_xi_device_info_next(&it)) {
        for (auto cls = xcb_input_xi_device_info_classes_iterator(it.data); cls.rem; xcb_input_device_class_next(&cls)) {
            if (cls.data->type != XCB_INPUT_DEVICE_CLASS_TYPE_TOUCH) continue;
            auto* touch = reinterpret_cast<const xcb_input_touch_class_t*>(cls.data);
            if (touch->mode == XCB_INPUT_TOUCH_MODE_DIRECT) return true;
        }
    }
    return false;
}

} // namespace quillora::platform::desktop
