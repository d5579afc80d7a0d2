#include "quillora/capture/OutOfCaptures.h"

#include "quillora/capture/ScreenCaptureManager.h"
#include "quillora/capture/ScreenSettle.h"
#include "quillora/platform/Logger.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <xcb/xcb.h>

namespace quillora::capture {
namespace {

bool onX11() { return qGuiApp && QGuiApplication::platformName() == QLatin1String("xcb"); }

// Makes sure the X server has carried out our unmaps before another connection grabs pixels.
void syncWithServer() {
    if (!onX11()) return;
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>(); x11 && x11->connection()) {
        xcb_connection_t* c = x11->connection();
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
}

// Asks the window manager to give the keyboard back to `window`. Qt's own request carries the
// time of the last event it saw, older than the window manager's own move of the focus while the
// window was hidden, and is refused as focus stealing; a pager's request is obeyed as it stands.
void giveFocusBack(QWidget* window) {
    window->activateWindow();
    if (!onX11() || !window->windowHandle() || !window->windowHandle()->handle()) return;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return;
    xcb_connection_t* c = x11->connection();
    const char name[] = "_NET_ACTIVE_WINDOW";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), nullptr);
    if (!atom) return;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(window->windowHandle()->winId());
    event.type = atom->atom;
    event.data.data32[0] = 2;
    event.data.data32[1] = XCB_CURRENT_TIME;
    std::free(atom);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(c);
}

void logSettle(ScreenSettle::Outcome outcome, std::chrono::steady_clock::time_point since, int hidden) {
    static const platform::Logger log("com.quillora.capture", "capture");
    char line[96];
    std::snprintf(line, sizeof line, "screen_settled how=%s ms=%.1f hidden=%d", toString(outcome),
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count(), hidden);
    log.info(line);
}

} // namespace

OutOfCaptures& OutOfCaptures::shared() {
    static OutOfCaptures instance;
    return instance;
}

ScreenSettle* OutOfCaptures::screenWatch() {
    if (!onX11()) return nullptr;
    if (!settle_) settle_ = std::make_unique<ScreenSettle>();
    return settle_->available() ? settle_.get() : nullptr;
}

void OutOfCaptures::settleScreen() {
    // The windows were hidden before this call: drawing anywhere on their screens counts from now.
    OutOfCaptures& self = shared();
    const auto since = std::chrono::steady_clock::now();
    ScreenSettle* watch = self.screenWatch();
    if (watch) {
        std::vector<QRect> areas;
        for (QScreen* s : QGuiApplication::screens()) {
            const QRect g = s->geometry();
            const qreal r = s->devicePixelRatio();
            areas.push_back(QRect(qRound(g.x() * r), qRound(g.y() * r), qRound(g.width() * r), qRound(g.height() * r)));
        }
        watch->armAfterUnmap(areas);
    }
    syncWithServer();
    self.lastSettle_ = watch ? watch->wait() : ScreenSettle::Outcome::unavailable;
    logSettle(self.lastSettle_, since, 0);
}

void OutOfCaptures::hideAndSettle() {
    // The windows about to be hidden are watched from before their unmap, so the first drawing
    // that follows it counts.
    const auto since = std::chrono::steady_clock::now();
    std::vector<std::uint32_t> shown;
    ScreenSettle* watch = nullptr;
    if (onX11()) {
        windows_.removeAll(nullptr);
        // The platform window's id: the widget's own can be left behind when the toolkit makes
        // the native window again (a translucent card needs another visual).
        for (const auto& w : windows_)
            if (w && w->isVisible() && w->windowHandle() && w->windowHandle()->handle())
                shown.push_back(static_cast<std::uint32_t>(w->windowHandle()->winId()));
        if (!shown.empty()) watch = screenWatch();
        if (watch) watch->arm(shown);
    }
    const auto before = hiddenByUs_.size();
    applyRuleToAll();
    if (hiddenByUs_.size() == before) {
        if (watch) watch->cancel();
        return;
    }
    syncWithServer();
    lastSettle_ = watch ? watch->wait() : ScreenSettle::Outcome::unavailable;
    logSettle(lastSettle_, since, static_cast<int>(hiddenByUs_.size() - before));
}

OutOfCaptures::OutOfCaptures() = default;
OutOfCaptures::~OutOfCaptures() = default;

void OutOfCaptures::registerWindow(QWidget* window) {
    if (!window) return;
    windows_.removeAll(nullptr);
    if (!windows_.contains(window)) windows_.append(window);
    applyRule(window);
}

bool OutOfCaptures::isExcluded(const QWidget* window) const {
    for (const auto& w : hiddenByUs_)
        if (w == window) return true;
    return captures_ > 0 && window && !window->isVisible();
}

void OutOfCaptures::showWhenAllowed(QWidget* window) {
    if (!window) return;
    if (captures_ > 0) {
        registerWindow(window);
        if (!hiddenByUs_.contains(window)) hiddenByUs_.append(window);
        return;
    }
    window->show();
}

void OutOfCaptures::applyRule(QWidget* window) {
    if (!window) return;
    if (captures_ > 0) {
        if (window->isVisible()) {
            if (window->isActiveWindow()) activeWhenHidden_ = window;
            window->hide();
            hiddenByUs_.append(window);
        }
    } else if (hiddenByUs_.removeAll(window) > 0) {
        window->show();
        // While it was hidden the window manager gave the keyboard to another window. Given back,
        // the window is where the user left it: a click elsewhere takes the focus from it again,
        // which is what closes the gallery panel.
        if (window == activeWhenHidden_) {
            activeWhenHidden_ = nullptr;
            giveFocusBack(window);
        }
    }
}

void OutOfCaptures::applyRuleToAll() {
    windows_.removeAll(nullptr);
    for (const auto& w : windows_) applyRule(w);
    hiddenByUs_.removeAll(nullptr);
}

void OutOfCaptures::setCapturing(bool capturing) {
    if (capturing) {
        if (++captures_ == 1) hideAndSettle();
    } else {
        if (captures_ <= 0) return;
        if (--captures_ == 0) applyRuleToAll();
    }
}

void OutOfCaptures::setCapturingOnMainActor(bool capturing) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        setCapturing(capturing);
        return;
    }
    QMetaObject::invokeMethod(app, [this, capturing] { setCapturing(capturing); }, Qt::QueuedConnection);
}

QImage OutOfCaptures::captureFullScreenHidden() {
    setCapturing(true);
    try {
        QImage image = ScreenCaptureManager::captureFullScreen(false);
        setCapturing(false);
        return image;
    } catch (...) {
        setCapturing(false);
        throw;
    }
}

} // namespace quillora::capture
