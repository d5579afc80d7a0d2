#include "quillora/updates/UserPresence.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusInterface>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

namespace quillora::updates {

namespace {

constexpr char service[] = "org.freedesktop.ScreenSaver";
constexpr char path[] = "/org/freedesktop/ScreenSaver";

class DesktopUserPresence final : public QObject, public UserPresence {
    Q_OBJECT
public:
    DesktopUserPresence() {
        // Only the owner of the service name is listened to: QtDBus matches the signal's sender
        // against the name's current owner, so another client cannot fake a lock.
        QDBusConnection::sessionBus().connect(QString::fromLatin1(service), QString(), QString::fromLatin1(service),
                                              QStringLiteral("ActiveChanged"), this, SLOT(activeChanged(bool)));
    }
    ~DesktopUserPresence() override {
        if (connection_) xcb_disconnect(connection_);
    }

    double idleSeconds() override {
        if (!connection_) {
            connection_ = xcb_connect(nullptr, nullptr);
            if (xcb_connection_has_error(connection_)) {
                xcb_disconnect(connection_);
                connection_ = nullptr;
                return 0;
            }
        }
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
        if (!it.rem) return 0;
        xcb_screensaver_query_info_reply_t* reply = xcb_screensaver_query_info_reply(
            connection_, xcb_screensaver_query_info(connection_, it.data->root), nullptr);
        if (!reply) return 0;
        const double seconds = reply->ms_since_user_input / 1000.0;
        free(reply);
        return seconds;
    }

    bool isScreenLocked() override {
        QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
                                                           QString::fromLatin1(service), QStringLiteral("GetActive"));
        call.setAutoStartService(false);
        const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 500);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
        return reply.arguments().first().toBool();
    }

public Q_SLOTS:
    void activeChanged(bool active) {
        if (active && onScreenLocked) onScreenLocked();
    }

private:
    xcb_connection_t* connection_ = nullptr;
};

} // namespace

std::unique_ptr<UserPresence> makeDesktopUserPresence() { return std::make_unique<DesktopUserPresence>(); }

} // namespace quillora::updates

#include "DesktopUserPresence.moc"
