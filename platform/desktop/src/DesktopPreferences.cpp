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

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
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
                       true, parent) {}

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

QStringList outputsTakingTouch(const std::vector<TouchMatrix>& devices, const std::vector<DisplayOutput>& outputs,
                               QSize root) {
    QStringList taking;
    if (root.isEmpty()) return taking;
    constexpr double tolerance = 1.5;
    for (const TouchMatrix& m : devices) {
        // The device's corners on the root window; a rotated mapping turns the surface, so the
        // area is the box around them.
        double left = 0, top = 0, right = 0, bottom = 0;
        bool first = true, valid = true;
        for (const auto& [u, v] : {std::pair{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}}) {
            const double w = m[6] * u + m[7] * v + m[8];
            if (!std::isfinite(w) || std::abs(w) < 1e-9) {
                valid = false;
                break;
            }
            const double x = (m[0] * u + m[1] * v + m[2]) / w * root.width();
            const double y = (m[3] * u + m[4] * v + m[5]) / w * root.height();
            if (!std::isfinite(x) || !std::isfinite(y)) {
                valid = false;
                break;
            }
            left = first ? x : std::min(left, x);
            right = first ? x : std::max(right, x);
            top = first ? y : std::min(top, y);
            bottom = first ? y : std::max(bottom, y);
            first = false;
        }
        if (!valid) continue;
        for (const DisplayOutput& output : outputs) {
            const QRect g = output.geometry;
            if (g.isEmpty() || taking.contains(output.name)) continue;
            if (std::abs(left - g.x()) <= tolerance && std::abs(top - g.y()) <= tolerance &&
                std::abs(right - (g.x() + g.width())) <= tolerance && std::abs(bottom - (g.y() + g.height())) <= tolerance)
                taking.push_back(output.name);
        }
    }
    return taking;
}

namespace {

template <typename T>
using Reply = std::unique_ptr<T, void (*)(void*)>;

template <typename T>
Reply<T> reply(T* raw) {
    return Reply<T>(raw, std::free);
}

// The matrix the X server applies to a device: its "Coordinate Transformation Matrix" property,
// the identity when it has none.
TouchMatrix deviceMatrix(xcb_connection_t* c, xcb_atom_t property, xcb_atom_t floatType, xcb_input_device_id_t device) {
    TouchMatrix identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
    if (property == XCB_ATOM_NONE || floatType == XCB_ATOM_NONE) return identity;
    auto value = reply(xcb_input_xi_get_property_reply(
        c, xcb_input_xi_get_property(c, device, 0, property, floatType, 0, 9), nullptr));
    if (!value || value->type != floatType || value->format != 32 || value->num_items != 9) return identity;
    const auto* items = static_cast<const float*>(xcb_input_xi_get_property_items(value.get()));
    TouchMatrix matrix;
    for (int i = 0; i < 9; ++i) matrix[i] = items[i];
    return matrix;
}

xcb_atom_t existingAtom(xcb_connection_t* c, const char* name) {
    auto atom = reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, std::strlen(name), name), nullptr));
    return atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
}

} // namespace

QStringList touchOutputs() {
    int screenNumber = 0;
    std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> owned(xcb_connect(nullptr, &screenNumber),
                                                                         xcb_disconnect);
    xcb_connection_t* c = owned.get();
    if (!c || xcb_connection_has_error(c)) return {};
    xcb_screen_t* screen = nullptr;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; --screenNumber, xcb_screen_next(&it))
        if (screenNumber == 0) {
            screen = it.data;
            break;
        }
    if (!screen) return {};
    auto version = reply(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    if (!version || version->major_version < 2) return {};
    auto devices = reply(xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr));
    if (!devices) return {};
    const xcb_atom_t matrixProperty = existingAtom(c, "Coordinate Transformation Matrix");
    const xcb_atom_t floatType = existingAtom(c, "FLOAT");
    std::vector<TouchMatrix> touch;
    for (auto it = xcb_input_xi_query_device_infos_iterator(devices.get()); it.rem; xcb_input_xi_device_info_next(&it)) {
        // Masters copy the classes of the device last used through them: the slave is the device.
        if (it.data->type != XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER || !it.data->enabled) continue;
        for (auto cls = xcb_input_xi_device_info_classes_iterator(it.data); cls.rem; xcb_input_device_class_next(&cls)) {
            if (cls.data->type != XCB_INPUT_DEVICE_CLASS_TYPE_TOUCH) continue;
            if (reinterpret_cast<const xcb_input_touch_class_t*>(cls.data)->mode != XCB_INPUT_TOUCH_MODE_DIRECT) continue;
            touch.push_back(deviceMatrix(c, matrixProperty, floatType, it.data->deviceid));
            break;
        }
    }
    if (touch.empty()) return {};

    auto randr = reply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 3), nullptr));
    if (!randr || (randr->major_version == 1 && randr->minor_version < 3)) return {};
    auto resources = reply(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, screen->root), nullptr));
    if (!resources) return {};
    std::vector<DisplayOutput> outputs;
    const xcb_randr_output_t* ids = xcb_randr_get_screen_resources_current_outputs(resources.get());
    for (int i = 0; i < xcb_randr_get_screen_resources_current_outputs_length(resources.get()); ++i) {
        auto info = reply(xcb_randr_get_output_info_reply(
            c, xcb_randr_get_output_info(c, ids[i], resources->config_timestamp), nullptr));
        if (!info || info->crtc == XCB_NONE || info->connection != XCB_RANDR_CONNECTION_CONNECTED) continue;
        auto crtc = reply(xcb_randr_get_crtc_info_reply(
            c, xcb_randr_get_crtc_info(c, info->crtc, resources->config_timestamp), nullptr));
        if (!crtc || crtc->width == 0 || crtc->height == 0) continue;
        const auto* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get()));
        outputs.push_back({QString::fromUtf8(name, xcb_randr_get_output_info_name_length(info.get())),
                           QRect(crtc->x, crtc->y, crtc->width, crtc->height)});
    }
    return outputsTakingTouch(touch, outputs, QSize(screen->width_in_pixels, screen->height_in_pixels));
}

} // namespace quillora::platform::desktop
