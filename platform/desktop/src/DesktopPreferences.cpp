#include "quillora/platform/desktop/DesktopPreferences.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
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

std::optional<QVariant> readSetting(const QDBusConnection& bus, const QString& ns, const QString& key) {
    if (!bus.isConnected() || !bus.interface()) return std::nullopt;
    // Asking whether the portal runs first keeps an absent portal from costing a call timeout.
    if (!bus.interface()->isServiceRegistered(QString::fromLatin1(portalService)).value()) return std::nullopt;
    for (const char* method : {"ReadOne", "Read"}) {
        QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(portalService), QString::fromLatin1(portalPath),
                                                           QString::fromLatin1(settingsInterface), QString::fromLatin1(method));
        call << ns << key;
        const QDBusMessage reply = bus.call(call, QDBus::Block, 1000);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            return unwrap(reply.arguments().first());
    }
    return std::nullopt;
}

} // namespace

bool prefersIncreasedContrast() { return prefersIncreasedContrast(QDBusConnection::sessionBus()); }

bool prefersIncreasedContrast(const QDBusConnection& bus) {
    const auto value = readSetting(bus, QStringLiteral("org.freedesktop.appearance"), QStringLiteral("contrast"));
    return value && value->toUInt() == 1;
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
