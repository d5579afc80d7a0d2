#include "quillora/shell/region/ScrollingSelection.h"

#include "quillora/capture/region/X11KeyTapSource.h"
#include "quillora/platform/OwnedThreads.h"
#include "quillora/platform/x11/DimmedScreen.h"
#include "quillora/platform/x11/ScreenGrabber.h"
#include "quillora/platform/x11/X11Connection.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <mutex>
#include <xcb/xcb.h>

namespace quillora::shell::region {

namespace {

namespace x11 = quillora::platform::x11;

// A grab as a picture that owns it: B, G, R, X is Qt's RGB32, so no copy and no conversion.
QImage pictureOf(std::shared_ptr<x11::Grab> grab, qreal dpr) {
    auto* keep = new std::shared_ptr<x11::Grab>(grab);
    QImage image(static_cast<const uchar*>(grab->data()), grab->width(), grab->height(), qsizetype(grab->stride()), QImage::Format_RGB32,
                 [](void* held) { delete static_cast<std::shared_ptr<x11::Grab>*>(held); }, keep);
    image.setDevicePixelRatio(dpr);
    return image;
}

// One connection for the process's pickers' reads, made on first use. The reads run on the GUI
// thread (a screen without the server's copy) and on the selectors' read threads: one at a time.
x11::X11Connection& grabConnection() {
    static x11::X11Connection* connection = new x11::X11Connection;
    return *connection;
}
std::mutex& grabLock() {
    static std::mutex lock;
    return lock;
}

// The screen as it is now, the picker's frozen background. The server writes the pixels straight
// into shared memory that becomes the picture's own; Qt's own grab, which reads the screen
// through the socket and converts it, is the fallback.
QImage frozenScreen(QScreen* screen) {
    try {
        const qreal dpr = screen->devicePixelRatio();
        const QRect g = screen->geometry();
        const x11::Rect area{int(g.x() * dpr), int(g.y() * dpr), int(g.width() * dpr), int(g.height() * dpr)};
        std::lock_guard guard(grabLock());
        auto grab = x11::ScreenGrabber(grabConnection()).grab(area);
        if (grab && grab->width() == area.width && grab->height() == area.height) return pictureOf(grab, dpr);
    } catch (const std::exception&) {
    }
    return screen->grabWindow(0).toImage();
}

// The server wrote the picture into shared memory through its own mapping: the first read of each
// page here is a fault. On a screen-sized picture the first paint of a picker paid for thousands
// of them on the GUI thread (about a quarter of a second at 3840x2160 on a busy machine); touching
// every page once here, on the reading thread, pays for them before the picture is handed over.
void mapInAhead(const x11::Grab& grab) {
    const std::size_t bytes = grab.stride() * std::size_t(grab.height());
    const volatile std::uint8_t* data = grab.data();
    std::uint8_t sink = 0;
    for (std::size_t at = 0; at < bytes; at += 4096) sink ^= data[at];
    (void)sink;
}

// The frozen screen read from the server's own undarkened copy of it (see serverFirstFrame), so
// that it can be read after the selector is up; none when that fails. Any thread: it waits on the
// display (a round trip on the connection the copy was made on, then the read), which on a
// starved display takes a quarter of a second or more.
QImage frozenScreenFromCopy(const x11::DimmedScreen& copy, QSize size, qreal dpr) {
    if (!copy.undimmed()) return {};
    try {
        copy.waitUntilMade();
        std::lock_guard guard(grabLock());
        auto grab = x11::ScreenGrabber(grabConnection()).grabDrawable(copy.undimmed(), x11::Rect{0, 0, size.width(), size.height()});
        if (grab && grab->width() == size.width() && grab->height() == size.height()) {
            mapInAhead(*grab);
            return pictureOf(grab, dpr);
        }
    } catch (const std::exception&) {
    }
    return {};
}

// Hands `f` to the GUI thread; nothing once the application is ending.
void toGuiThread(std::function<void()> f) {
    if (QCoreApplication* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(f), Qt::QueuedConnection);
}

// The windows the last read found (GUI thread only): a new pick offers them until its own read
// answers.
std::vector<cr::TargetWindow>& knownWindows() {
    static std::vector<cr::TargetWindow> windows;
    return windows;
}

// The connection Qt's windows are made on, or none off X11 (the offscreen platform).
xcb_connection_t* qtConnection() {
    auto* x = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x ? x->connection() : nullptr;
}

// The view's first frame, made by the X server from the screen as it is now: shown as the
// window's background the moment the window maps, it puts the dim on screen without waiting for
// the view's first paint (a screen-sized picture to fill and send, in a process that may be
// starting its first pick or sharing a busy machine). The view's own frames then follow it.
// The server also keeps the screen undarkened, which the view reads once it is up: reading the
// screen takes long enough on a busy machine to be worth keeping out of the time to the dim.
std::shared_ptr<x11::DimmedScreen> serverFirstFrame(const QScreen* screen, const PageSelectorView& view) {
    const int alpha = QColor::fromRgbF(0, 0, 0, float(view.firstFrameDim())).alpha();
    if (alpha <= 0) return nullptr;
    const qreal dpr = screen->devicePixelRatio();
    const QRect g = screen->geometry();
    auto made = x11::DimmedScreen::make(qtConnection(), x11::Rect{int(g.x() * dpr), int(g.y() * dpr), int(g.width() * dpr), int(g.height() * dpr)},
                                        alpha);
    return made ? std::make_shared<x11::DimmedScreen>(std::move(*made)) : nullptr;
}

// The selector views of finished picks, at most one per screen, kept for the next pick: a view
// made anew costs a native window and a fresh screen-sized picture that Qt paints into and the X
// server reads, and filling fresh memory page by page is most of what a first frame costs (about
// a third of a 4K pick's time). A view idle for `keepIdle` is deleted, so the memory goes back
// when the user is not picking.
class IdleViews {
public:
    static constexpr int keepIdleMs = 120'000;

    // An idle view made for `geometry`, or none.
    static PageSelectorView* take(const QRect& geometry) {
        auto& views = list();
        for (auto it = views.begin(); it != views.end(); ++it) {
            if (!it->view || it->view->geometry() != geometry) continue;
            PageSelectorView* view = it->view;
            views.erase(it);
            return view;
        }
        return nullptr;
    }

    // Keeps `view` for the next pick on its screen once it is hidden (its close fade plays out),
    // without its frozen screen; a second view for the same screen is deleted.
    static void give(PageSelectorView* view) {
        auto& views = list();
        std::erase_if(views, [](const Entry& e) { return !e.view; });
        const bool full = std::any_of(views.begin(), views.end(), [&](const Entry& e) { return e.view->geometry() == view->geometry(); });
        if (full || !QCoreApplication::instance()) {
            view->deleteLater();
            return;
        }
        const long serial = ++counter();
        views.push_back({view, serial});
        QPointer<PageSelectorView> weak(view);
        const auto retire = [weak, serial] {
            if (!weak || !holds(weak, serial)) return;
            weak->restart({}, QImage()); // hides it and lets the frozen screen go
            // and the server's copy of it too
            if (weak->testAttribute(Qt::WA_WState_Created)) x11::clearBackground(qtConnection(), std::uint32_t(weak->winId()));
        };
        const bool fading = !view->findChildren<QPropertyAnimation*>(Qt::FindDirectChildrenOnly).isEmpty();
        if (!fading) view->hide();
        QTimer::singleShot(fading ? 300 : 0, view, retire);
        QTimer::singleShot(keepIdleMs, view, [weak, serial] {
            if (!weak || !holds(weak, serial)) return;
            std::erase_if(list(), [&](const Entry& e) { return e.view == weak; });
            weak->deleteLater();
        });
    }

private:
    struct Entry {
        QPointer<PageSelectorView> view;
        long serial;
    };
    static std::vector<Entry>& list() {
        static std::vector<Entry> views;
        return views;
    }
    static long& counter() {
        static long n = 0;
        return n;
    }
    static bool holds(const QPointer<PageSelectorView>& view, long serial) {
        const auto& views = list();
        return std::any_of(views.begin(), views.end(), [&](const Entry& e) { return e.view == view && e.serial == serial; });
    }
};

} // namespace

ScrollingSelection::ScrollingSelection(std::shared_ptr<scrolling::ScrollTargetReceiver> receiver, std::vector<cr::TargetWindow> windows,
                                       std::shared_ptr<platform::OwnedThreads> lookUps)
    : receiver_(receiver ? std::move(receiver) : std::make_shared<scrolling::NullScrollTargetReceiver>()),
      reads_(lookUps ? std::move(lookUps) : std::make_shared<platform::OwnedThreads>()) {
    makePanels(windows);
}

ScrollingSelection::ScrollingSelection(std::shared_ptr<scrolling::ScrollTargetReceiver> receiver, WindowReader readWindows,
                                       std::shared_ptr<platform::OwnedThreads> lookUps)
    : receiver_(receiver ? std::move(receiver) : std::make_shared<scrolling::NullScrollTargetReceiver>()),
      reads_(lookUps ? std::move(lookUps) : std::make_shared<platform::OwnedThreads>()), readWindows_(std::move(readWindows)) {
    makePanels(knownWindows());
}

void ScrollingSelection::makePanels(const std::vector<cr::TargetWindow>& windows) {
    for (QScreen* screen : QGuiApplication::screens()) {
        auto* view = IdleViews::take(screen->geometry());
        if (view) view->restart(windows, QImage());
        else view = new PageSelectorView(screen->geometry(), windows, QImage(), nullptr, reads_);
        // The screen is copied now, by the server where it can (read once the view is up, off
        // this thread), else read here.
        firstFrames_.push_back(serverFirstFrame(screen, *view));
        if (!firstFrames_.back() || !firstFrames_.back()->undimmed()) view->setBackdrop(frozenScreen(screen));
        screenSizes_.push_back({QSize(int(screen->geometry().width() * screen->devicePixelRatio()),
                                      int(screen->geometry().height() * screen->devicePixelRatio())),
                                screen->devicePixelRatio()});
        QPointer<ScrollingSelection> self(this);
        QPointer<PageSelectorView> weakView(view);
        view->onSelected = [self, weakView](cr::GRect rect, std::optional<cr::CaptureTarget> target) {
            if (self && weakView) self->chosen(weakView, rect, std::move(target));
        };
        view->onCancel = [self] {
            if (self) self->cancelled();
        };
        panels_.emplace_back(view);
    }
}

namespace {

// The server's kept copies of the screen go with the kept views: two idle minutes after a pick
// (or after being prepared) they are freed.
void releaseServerCopiesWhenIdle() {
    if (!QCoreApplication::instance()) return;
    QTimer::singleShot(IdleViews::keepIdleMs + 1000, qApp,
                       [] { x11::DimmedScreen::releaseIdle(qtConnection(), std::chrono::milliseconds(IdleViews::keepIdleMs)); });
}

} // namespace

void ScrollingSelection::prepareAhead() {
    for (QScreen* screen : QGuiApplication::screens()) {
        const qreal dpr = screen->devicePixelRatio();
        const QRect g = screen->geometry();
        x11::DimmedScreen::prepare(qtConnection(), x11::Rect{0, 0, int(g.width() * dpr), int(g.height() * dpr)});
    }
    releaseServerCopiesWhenIdle();
}

ScrollingSelection::~ScrollingSelection() {
    releaseServerCopiesWhenIdle();
    if (space_) space_->stop();
    for (auto& p : panels_)
        if (p) IdleViews::give(p.data());
}

void ScrollingSelection::show() {
    struct Read {
        std::size_t panel;
        std::shared_ptr<x11::DimmedScreen> copy;
        QSize size;
        qreal dpr;
    };
    std::vector<Read> reads;
    for (std::size_t i = 0; i < panels_.size(); ++i) {
        PageSelectorView* p = panels_[i];
        if (!p) continue;
        // Before the map (Qt sends it on the same connection, after this).
        if (firstFrames_[i] && !p->isVisible()) {
            firstFrames_[i]->becomeBackgroundOf(std::uint32_t(p->winId()));
            p->installEventFilter(this);
        }
        if (firstFrames_[i] && p->backdrop().isNull()) {
            // The view has nothing to paint until its frozen screen is read: it holds its paints
            // back, so the screen goes on showing the server's dimmed copy meanwhile.
            p->setUpdatesEnabled(false);
            reads.push_back({i, std::move(firstFrames_[i]), screenSizes_[i].first, screenSizes_[i].second});
        }
        firstFrames_[i].reset();
        // A kept view's window stays where it was in the stacking order while unmapped, under
        // every window made since: mapping alone would show it beneath them.
        if (p->testAttribute(Qt::WA_WState_Created)) p->raise();
        p->show();
    }
    // The panel under the pointer (else the first) takes the keyboard as it shows, so Escape
    // cancels at once, without the pointer having to move into a panel first.
    PageSelectorView* key = nullptr;
    for (PageSelectorView* p : panels_)
        if (p && !key) key = p;
    const QPoint pointer = QCursor::pos();
    for (PageSelectorView* p : panels_)
        if (p && QRect(p->displayOrigin(), p->size()).contains(pointer)) key = p;
    if (key) {
        // Activated once mapped: Qt holds the request until the server shows the window.
        key->activateWindow();
        key->setFocus();
    }
    // The maps are on their way and the server shows the dim by itself. The frozen screens the
    // views paint over and the window list are read on threads of their own: each is a wait on
    // the display, which this thread leaves to them.
    if (xcb_connection_t* c = qtConnection()) xcb_flush(c);
    QPointer<ScrollingSelection> self(this);
    if (!reads.empty()) {
        reads_->start("quillora-frozen", [self, reads = std::move(reads)] {
            for (const Read& r : reads) {
                QImage frozen = frozenScreenFromCopy(*r.copy, r.size, r.dpr);
                if (frozen.isNull()) {
                    // The copy could not be read (the screen would now show the view itself): a
                    // blank picture rather than none, so the view still covers its screen.
                    frozen = QImage(r.size, QImage::Format_RGB32);
                    frozen.fill(Qt::black);
                    frozen.setDevicePixelRatio(r.dpr);
                }
                toGuiThread([self, panel = r.panel, frozen = std::move(frozen)]() mutable {
                    if (!self || panel >= self->panels_.size()) return;
                    if (PageSelectorView* view = self->panels_[panel]) view->setBackdrop(std::move(frozen));
                });
            }
        });
    }
    if (readWindows_) {
        reads_->start("quillora-wlist", [self, read = std::move(readWindows_)] {
            std::vector<cr::TargetWindow> windows;
            try {
                windows = read();
            } catch (const std::exception&) {
            }
            toGuiThread([self, windows = std::move(windows)]() mutable {
                if (self) self->windowsRead(std::move(windows));
            });
        });
        readWindows_ = nullptr;
    }
    // The texts' fonts, loaded before the first paint that draws them.
    warmUpSelectorDrawing();
    if (space_) return;
    auto post = [self](std::function<void()> f) {
        QCoreApplication* app = QCoreApplication::instance(); // none once the process is ending
        if (!app) return;
        QMetaObject::invokeMethod(app, [self, f] {
            if (self) f();
        }, Qt::QueuedConnection);
    };
    auto schedule = [](double seconds, std::function<void()> f) { QTimer::singleShot(int(seconds * 1000), qApp, std::move(f)); };
    space_ = cr::SpaceKeyTap::make([](std::uint64_t flags, unsigned) { return (flags & PageSelectorView::commandFlag) != 0; },
                                   [self] {
                                       if (self)
                                           if (auto* v = self->activeSelectorView()) v->spacePressed();
                                   },
                                   [self] {
                                       if (self)
                                           if (auto* v = self->activeSelectorView()) v->spaceReleased();
                                   },
                                   spaceSource ? spaceSource : cr::X11KeyTapSource::grabbing(), post, schedule);
    space_->start();
}

bool ScrollingSelection::eventFilter(QObject* watched, QEvent* event) {
    // Once the view has painted itself, the server's first frame has served: it goes, so the
    // server holds no screen-sized copy for the rest of the pick (the view's paint reaches the
    // server first: both go over Qt's connection, in order).
    if (event->type() == QEvent::Paint) {
        watched->removeEventFilter(this);
        if (auto* view = qobject_cast<PageSelectorView*>(watched)) {
            const auto window = std::uint32_t(view->winId());
            QTimer::singleShot(0, view, [window] { x11::clearBackground(qtConnection(), window); });
        }
    }
    return false;
}

void ScrollingSelection::windowsRead(std::vector<cr::TargetWindow> windows) {
    knownWindows() = windows;
    if (closed_) return;
    for (auto& p : panels_)
        if (p) p->setWindows(windows);
}

void ScrollingSelection::close() {
    closed_ = true;
    if (space_) {
        space_->drain();
        space_.reset();
    }
    for (auto& p : panels_)
        if (p) closeSelectorPanelAnimated(p);
}

bool ScrollingSelection::isShowing() const {
    for (auto& p : panels_)
        if (p && p->isVisible()) return true;
    return false;
}

PageSelectorView* ScrollingSelection::activeSelectorView() const {
    for (auto& p : panels_)
        if (p && p->isActiveWindow()) return p;
    for (auto& p : panels_)
        if (p && p->isVisible()) return p;
    return nullptr;
}

void ScrollingSelection::chosen(PageSelectorView* view, cr::GRect rect, std::optional<cr::CaptureTarget> target) {
    if (closed_) return; // a choice that came after a cancel
    const QPoint origin = view->displayOrigin();
    const cr::GRect global{rect.x + origin.x(), rect.y + origin.y(), rect.width, rect.height};
    close();
    receiver_->targetChosen(global, target);
}

void ScrollingSelection::cancelled() {
    if (closed_) return;
    close();
    receiver_->selectionCancelled();
}

} // namespace quillora::shell::region
