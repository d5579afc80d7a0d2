#include "quillora/capture/OutOfCaptures.h"

#include "quillora/capture/ScreenCaptureManager.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <xcb/xcb.h>

namespace quillora::capture {
namespace {

// Makes sure the X server has carried out our unmaps before another connection grabs pixels.
void syncWithServer() {
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb")) return;
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>(); x11 && x11->connection()) {
        xcb_connection_t* c = x11->connection();
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
}

} // namespace

OutOfCaptures& OutOfCaptures::shared() {
    static OutOfCaptures instance;
    return instance;
}

void OutOfCaptures::settleScreen() {
    syncWithServer();
    // Without a compositor the windows below repaint themselves after the unmap; give them a
    // moment so the picture shows them rather than their background or our window.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
}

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
            window->hide();
            hiddenByUs_.append(window);
        }
    } else if (hiddenByUs_.removeAll(window) > 0) {
        window->show();
    }
}

void OutOfCaptures::applyRuleToAll() {
    windows_.removeAll(nullptr);
    for (const auto& w : windows_) applyRule(w);
    hiddenByUs_.removeAll(nullptr);
}

void OutOfCaptures::setCapturing(bool capturing) {
    if (capturing) {
        if (++captures_ == 1) {
            const auto before = hiddenByUs_.size();
            applyRuleToAll();
            if (hiddenByUs_.size() != before) settleScreen();
        }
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
