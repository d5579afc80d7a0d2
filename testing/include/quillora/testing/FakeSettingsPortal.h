#pragma once
// A stand-in for the desktop portal's settings (org.freedesktop.portal.Settings) on a test's bus:
// it answers ReadOne and Read for the keys it is given, NotFound for the rest, and sends the
// portal's SettingChanged signal when a test changes a key; a silent one takes every question and
// never answers, as a hung portal does. Served from a thread of its own, as a real portal is
// another process. Header only: the tests that use it link Qt's D-Bus module.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMap>
#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <mutex>

namespace quillora::testing {

class FakeSettingsPortal final : public QDBusVirtualObject {
public:
    static constexpr const char* path = "/org/freedesktop/portal/desktop";
    static constexpr const char* interface = "org.freedesktop.portal.Settings";

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QLatin1String(interface)) return false;
        if (message.member() != QLatin1String("ReadOne") && message.member() != QLatin1String("Read")) return false;
        ++questions;
        if (silent) return true;
        QVariant value;
        {
            std::lock_guard guard(lock_);
            value = values_.value(keyOf(message.arguments().value(0).toString(), message.arguments().value(1).toString()));
        }
        if (!value.isValid()) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("no such key")));
            return true;
        }
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
        return true;
    }

    void set(const QString& group, const QString& key, const QVariant& value) {
        std::lock_guard guard(lock_);
        values_[keyOf(group, key)] = value;
    }
    // Sets the key and tells the bus, as the portal does when the desktop's setting changes.
    void change(QDBusConnection& connection, const QString& group, const QString& key, const QVariant& value) {
        set(group, key, value);
        connection.send(QDBusMessage::createSignal(QLatin1String(path), QLatin1String(interface), QStringLiteral("SettingChanged"))
                        << group << key << QVariant::fromValue(QDBusVariant(value)));
    }

    std::atomic<int> questions{0};
    std::atomic<bool> silent{false};

private:
    static QString keyOf(const QString& group, const QString& key) { return group + QLatin1Char('\n') + key; }
    std::mutex lock_;
    QMap<QString, QVariant> values_;
};

// The stand-in portal under the portal's name on the bus at `address`, for as long as it lives.
struct ServedSettingsPortal {
    ServedSettingsPortal(const QString& address, const QString& connectionName) : name(connectionName) {
        portal = new FakeSettingsPortal;
        portal->moveToThread(&thread);
        thread.start();
        connection = QDBusConnection::connectToBus(address, name);
        registered = connection.registerVirtualObject(QLatin1String(FakeSettingsPortal::path), portal) &&
                     connection.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
    }
    ~ServedSettingsPortal() {
        connection.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
        connection.unregisterObject(QLatin1String(FakeSettingsPortal::path));
        QDBusConnection::disconnectFromBus(name);
        thread.quit();
        thread.wait();
        delete portal;
    }
    void change(const QString& group, const QString& key, const QVariant& value) { portal->change(connection, group, key, value); }

    QString name;
    QThread thread;
    FakeSettingsPortal* portal = nullptr;
    QDBusConnection connection{QString()};
    bool registered = false;
};

} // namespace quillora::testing
