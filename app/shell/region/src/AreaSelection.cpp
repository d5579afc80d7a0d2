#include "quillora/shell/region/AreaSelection.h"

#include "quillora/capture/region/X11KeyTapSource.h"
#include "quillora/platform/x11/WindowList.h"
#include "quillora/platform/x11/X11Connection.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <unistd.h>

namespace quillora::shell::region {

namespace x11 = platform::x11;

namespace {

// Where a window's kind puts it among the desktop's layers. Ordinary windows and dialogs share the
// normal layer; tool palettes, torn-off menus and splash screens float above it; the desktop window
// (a file manager's icons) lies beneath everything; docks and panels, notifications, pop-up menus,
// tooltips and drag icons sit at the panels' level or higher. Only the first two are pickable.
enum class PickLayer { beneath, normal, floating, panels };

PickLayer pickLayer(x11::WindowType type) {
    using T = x11::WindowType;
    switch (type) {
    case T::normal:
    case T::dialog: return PickLayer::normal;
    case T::toolbar:
    case T::menu:
    case T::utility:
    case T::splash: return PickLayer::floating;
    case T::desktop: return PickLayer::beneath;
    case T::dock:
    case T::notification:
    case T::dropdownMenu:
    case T::popupMenu:
    case T::combo:
    case T::tooltip:
    case T::dnd: return PickLayer::panels;
    }
    return PickLayer::normal;
}

} // namespace

bool pickableWindow(const x11::WindowInfo& w, int ownPid, bool includeOwnWindows, const std::vector<x11::Rect>& displays) {
    if (!w.mapped) return false;
    if (!includeOwnWindows && w.pid == ownPid) return false;
    const PickLayer layer = pickLayer(w.type);
    if (layer == PickLayer::beneath || layer == PickLayer::panels) return false;
    if (w.frame.width < 100 || w.frame.height < 100) return false;
    // Our own panels, toasts and overlays are never offered; our ordinary windows may be.
    if (w.pid == ownPid && layer != PickLayer::normal) return false;
    // A floating window of another program that covers most of a display is an overlay over it
    // (a screen dimmer, a presenter's drawing layer), not something to capture.
    if (layer == PickLayer::floating) {
        for (const auto& d : displays) {
            const int left = std::max(w.frame.x, d.x), top = std::max(w.frame.y, d.y);
            const int right = std::min(w.frame.x + w.frame.width, d.x + d.width);
            const int bottom = std::min(w.frame.y + w.frame.height, d.y + d.height);
            const bool meets = right > left && bottom > top;
            if (meets && double(w.frame.width) * w.frame.height >= 0.9 * double(d.width) * d.height) return false;
        }
    }
    return true;
}

std::vector<cr::TargetWindow> listOnScreenWindows(bool includeOwnWindows) {
    std::vector<cr::TargetWindow> out;
    try {
        x11::X11Connection connection;
        const int own = static_cast<int>(::getpid());
        std::vector<x11::Rect> displays;
        for (const auto& d : x11::activeDisplays(connection)) displays.push_back(d.frame);
        for (const auto& w : x11::listWindows(connection)) {
            if (!pickableWindow(w, own, includeOwnWindows, displays)) continue;
            out.push_back({w.id, w.pid, {double(w.frame.x), double(w.frame.y), double(w.frame.width), double(w.frame.height)}});
        }
    } catch (const x11::X11Error&) {
    }
    return out;
}

// ---- picker

AreaSelection::AreaSelection(std::shared_ptr<cr::PickMap> map, std::filesystem::path pickerProgram,
                             std::shared_ptr<platform::OwnedThreads> lookUps)
    : map_(std::move(map)), lookUps_(std::move(lookUps)) {
    warmUpSelectorDrawing();
    corners_ = std::make_unique<cr::WindowCornerReader>(
        pickerProgram.empty() ? cr::WindowCornerReader::Capture() : cr::WindowCornerReader::pickerCapture(pickerProgram),
        [](std::function<void()> f) { QMetaObject::invokeMethod(qApp, std::move(f), Qt::QueuedConnection); }, lookUps_);
    modifierFlags = [] {
        std::uint64_t f = 0;
        const auto m = QGuiApplication::queryKeyboardModifiers();
        if (m & Qt::AltModifier) f |= 0x80000;
        if (m & Qt::ShiftModifier) f |= 0x20000;
        return f;
    };
    for (QScreen* screen : QGuiApplication::screens()) {
        QImage backdrop = screen->grabWindow(0).toImage();
        auto* view = new PageSelectorView(screen->geometry(), map_->windows(), backdrop, click_, lookUps_);
        view->holdToPick = true;
        view->tinted = true;
        view->labelFor = [](const cr::CaptureTarget& t) {
            return t.choice.kind == cr::ScrollTargetChoice::Kind::window ? std::string("Window") : std::string("This area");
        };
        QPointer<AreaSelection> corners(this);
        view->cornerRadius = [corners](std::uint32_t id) -> std::optional<double> {
            if (!corners) return std::nullopt;
            return corners->corners_->radius(id);
        };
        std::weak_ptr<cr::PickMap> weakMap = map_;
        view->known = [weakMap](cr::GPoint g, const cr::TargetWindow& w) -> std::optional<cr::CaptureTarget> {
            auto m = weakMap.lock();
            if (!m) return std::nullopt;
            std::lock_guard guard(m->lock());
            return m->knownPane(w.id, g);
        };
        view->ask = [weakMap](cr::GPoint g, const cr::TargetWindow& w) {
            auto m = weakMap.lock();
            return m ? m->ask(g, w) : cr::CaptureTarget::ofWindow(w);
        };
        QPointer<AreaSelection> self(this);
        view->onBack = [self] {
            if (self) self->goBack();
        };
        view->onCancel = [self] {
            if (self) self->cancel();
        };
        view->onSelected = [self](cr::GRect, std::optional<cr::CaptureTarget> t) {
            if (self) self->select(t);
        };
        panels_.emplace_back(view);
    }
}

AreaSelection::~AreaSelection() {
    corners_->cancel();
    if (space_) space_->stop();
    for (auto& p : panels_)
        if (p) delete p.data();
}

void AreaSelection::show(std::function<void()> back, std::function<void(std::optional<AreaCapture>)> done) {
    back_ = std::move(back);
    done_ = std::move(done);
    for (auto& p : panels_)
        if (p) p->show();
    focusPanelUnderPointer();
    QPointer<AreaSelection> self(this);
    auto post = [self](std::function<void()> f) {
        QMetaObject::invokeMethod(qApp, [self, f] {
            if (self) f();
        }, Qt::QueuedConnection);
    };
    auto schedule = [](double seconds, std::function<void()> f) {
        QTimer::singleShot(int(seconds * 1000), qApp, std::move(f));
    };
    space_ = cr::SpaceKeyTap::make([](std::uint64_t, unsigned) { return true; },
                                   [self] {
                                       if (self)
                                           if (auto* v = self->keyPanel()) v->spacePressed();
                                   },
                                   [self] {
                                       if (self)
                                           if (auto* v = self->keyPanel()) v->spaceReleased();
                                   },
                                   cr::X11KeyTapSource::grabbing(), post, schedule);
    space_->start();
    const QPoint mouse = QCursor::pos();
    for (auto& p : panels_)
        if (p && p->geometry().contains(mouse)) {
            p->setPointer(QPointF(p->mapFromGlobal(mouse)));
            p->refreshHover();
        }
    // The listed windows' corner radii round the highlights of whole windows once measured.
    corners_->onRead = [self] {
        if (self) self->redrawPanels();
    };
    if (!panels_.empty()) corners_->read(map_->windows());
}

void AreaSelection::redrawPanels() {
    for (auto& p : panels_)
        if (p) p->update();
}

void AreaSelection::focusPanelUnderPointer() {
    PageSelectorView* chosen = nullptr;
    for (auto& p : panels_)
        if (p && p->geometry().contains(QCursor::pos())) {
            chosen = p;
            break;
        }
    if (!chosen && !panels_.empty()) chosen = panels_.front();
    if (!chosen) return;
    chosen->raise();
    chosen->activateWindow();
    chosen->setFocus();
}

PageSelectorView* AreaSelection::keyPanel() const {
    for (auto& p : panels_)
        if (p && p->isActiveWindow()) return p;
    for (auto& p : panels_)
        if (p && p->geometry().contains(QCursor::pos())) return p;
    return nullptr;
}

bool AreaSelection::isShowing() const {
    for (auto& p : panels_)
        if (p && p->isVisible()) return true;
    return false;
}

// The region flow closes the picker when its capture ends as lost or replaced; a replacing
// capture reads the screen next, so the panels go at once.
void AreaSelection::close(bool handOver) { closePanels(handOver, false); }

void AreaSelection::closePanels(bool handOver, bool fade) {
    corners_->cancel();
    if (space_) {
        if (handOver) space_->drain();
        else space_->stop();
        space_.reset();
    }
    // Only Escape fades the panels out (0.2 s): every other end reads the screen next (a picked
    // window, the area drag again, a capture that replaces this one), and X11 has no way to keep a
    // fading panel out of that picture, so there they go at once.
    for (auto& p : panels_)
        if (p) {
            if (fade) {
                closeSelectorPanelAnimated(p, true);
            } else {
                p->hide();
                p->deleteLater();
            }
        }
    panels_.clear();
}

void AreaSelection::select(std::optional<cr::CaptureTarget> target) {
    if (!target || !target->windowID) return;
    const AreaCapture capture = target->choice.kind == cr::ScrollTargetChoice::Kind::window
                                    ? AreaCapture{AreaCapture::Window{*target->windowID, (modifierFlags() & 0x80000) == 0}}
                                    : AreaCapture{AreaCapture::Pane{*target->windowID, target->choice.rect}};
    closePanels(true, false);
    auto done = std::move(done_);
    done_ = nullptr;
    back_ = nullptr;
    if (done) done(capture);
}

void AreaSelection::goBack() {
    closePanels(false, false);
    auto back = std::move(back_);
    back_ = nullptr;
    done_ = nullptr;
    if (back) back();
}

void AreaSelection::cancel() {
    closePanels(true, true);
    auto done = std::move(done_);
    done_ = nullptr;
    back_ = nullptr;
    if (done) done(std::nullopt);
}

} // namespace quillora::shell::region
