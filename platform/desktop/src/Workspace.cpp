#include "quillora/platform/desktop/Workspace.h"

#include <QSocketNotifier>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <xcb/xcb.h>

namespace quillora::platform::desktop {

struct WorkspaceObservers::X11 {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = XCB_WINDOW_NONE;
    xcb_atom_t activeAtom = XCB_ATOM_NONE;
    xcb_atom_t desktopAtom = XCB_ATOM_NONE;
    unsigned long active = 0;
    long desktop = -1;
    QSocketNotifier* notifier = nullptr;

    ~X11() {
        if (connection) xcb_disconnect(connection);
    }

    // The first 32-bit value of a root property of `type`; none when it is missing or malformed.
    std::optional<std::uint32_t> readRoot(xcb_atom_t atom, xcb_atom_t type) const {
        if (atom == XCB_ATOM_NONE) return std::nullopt;
        xcb_get_property_reply_t* reply =
            xcb_get_property_reply(connection, xcb_get_property(connection, 0, root, atom, type, 0, 1), nullptr);
        if (!reply) return std::nullopt;
        std::optional<std::uint32_t> value;
        if (reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
            std::uint32_t v = 0;
            std::memcpy(&v, xcb_get_property_value(reply), 4);
            value = v;
        }
        std::free(reply);
        return value;
    }
    unsigned long readActive() const { return readRoot(activeAtom, XCB_ATOM_WINDOW).value_or(0); }
    long readDesktop() const {
        const auto value = readRoot(desktopAtom, XCB_ATOM_CARDINAL);
        return value ? static_cast<long>(*value) : -1;
    }
};

WorkspaceObservers::WorkspaceObservers(Buses buses, const std::string& display, QObject* parent)
    : QObject(parent), x11_(std::make_unique<X11>()) {
    // Only logind's own name may say the computer sleeps or wakes.
    buses.system.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                         QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                         SLOT(prepareForSleep(bool)));
    // Screen savers publish the interface at either path.
    for (const QString& path : {QStringLiteral("/org/freedesktop/ScreenSaver"), QStringLiteral("/ScreenSaver")})
        buses.session.connect(QString(), path, QStringLiteral("org.freedesktop.ScreenSaver"),
                              QStringLiteral("ActiveChanged"), this, SLOT(screenSaverActiveChanged(bool)));

    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return;
    }
    x11_->connection = c;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return;
    x11_->root = it.data->root;
    const auto intern = [c](const char* name) {
        xcb_atom_t result = XCB_ATOM_NONE;
        if (auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr)) {
            result = atom->atom;
            std::free(atom);
        }
        return result;
    };
    x11_->activeAtom = intern("_NET_ACTIVE_WINDOW");
    x11_->desktopAtom = intern("_NET_CURRENT_DESKTOP");
    // Property changes on the root window come to this connection only because it asks for them.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, x11_->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    x11_->active = x11_->readActive();
    x11_->desktop = x11_->readDesktop();
    x11_->notifier = new QSocketNotifier(xcb_get_file_descriptor(c), QSocketNotifier::Read, this);
    connect(x11_->notifier, &QSocketNotifier::activated, this, [this] { readX11Events(); });
    // Events that came while the first values were read already sit in the queue.
    QMetaObject::invokeMethod(this, [this] { readX11Events(); }, Qt::QueuedConnection);
}

WorkspaceObservers::~WorkspaceObservers() = default;

unsigned long WorkspaceObservers::activeWindow() const { return x11_->active; }

long WorkspaceObservers::currentDesktop() const { return x11_->desktop; }

WorkspaceNotices& WorkspaceNotices::shared() {
    static WorkspaceNotices* notices = new WorkspaceNotices; // lives as long as the process
    return *notices;
}

void WorkspaceObservers::prepareForSleep(bool sleeping) {
    if (sleeping) {
        Q_EMIT willSleep();
        Q_EMIT WorkspaceNotices::shared().willSleep();
    } else {
        Q_EMIT didWake();
    }
}

void WorkspaceObservers::screenSaverActiveChanged(bool active) {
    Q_EMIT screenLockChanged(active);
    if (active) Q_EMIT WorkspaceNotices::shared().screensDidSleep();
}

void WorkspaceObservers::readX11Events() {
    if (!x11_->connection) return;
    if (xcb_connection_has_error(x11_->connection)) {
        x11_->notifier->setEnabled(false); // the server went away: no more events will come
        return;
    }
    // Reading a property waits for its reply, and events that arrive meanwhile wait in the
    // connection's queue without waking the socket notifier again: go round until none is left.
    for (;;) {
        bool activeTouched = false;
        bool desktopTouched = false;
        bool any = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(x11_->connection)) {
            any = true;
            if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
                auto* p = reinterpret_cast<xcb_property_notify_event_t*>(event);
                if (p->window == x11_->root && p->atom == x11_->activeAtom) activeTouched = true;
                if (p->window == x11_->root && p->atom == x11_->desktopAtom) desktopTouched = true;
            }
            std::free(event);
        }
        // Window managers rewrite these properties with unchanged values; only real changes count.
        if (desktopTouched) {
            const long now = x11_->readDesktop();
            if (now != x11_->desktop) {
                x11_->desktop = now;
                Q_EMIT currentDesktopChanged(now);
            }
        }
        if (activeTouched) {
            const unsigned long now = x11_->readActive();
            if (now != x11_->active) {
                x11_->active = now;
                Q_EMIT activeWindowChanged(now);
            }
        }
        if (!any || xcb_connection_has_error(x11_->connection)) return;
    }
}

} // namespace quillora::platform::desktop
