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
#include <unistd.h>

namespace quillora::shell::region {

namespace x11 = platform::x11;

std::vector<cr::TargetWindow> listOnScreenWindows(bool includeOwnWindows) {
    std::vector<cr::TargetWindow> out;
    try {
        x11::X11Connection connection;
        const int own = static_cast<int>(::getpid());
        for (const auto& w : x11::listWindows(connection)) {
            if (!w.mapped) continue;
            if (!includeOwnWindows && w.pid == own) continue;
            if (w.frame.width < 100 || w.frame.height < 100) continue;
            out.push_back({w.id, w.pid, {double(w.frame.x), double(w.frame.y), double(w.frame.width), double(w.frame.height)}});
        }
    } catch (const x11::X11Error&) {
    }
    return out;
}

// ---- view

PageSelectorView::PageSelectorView(QRect screenGeometry, std::vector<cr::TargetWindow> windows, QImage backdrop,
                                   std::shared_ptr<PickClick> click)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint),
      windows_(std::move(windows)), displayOrigin_(screenGeometry.topLeft()), backdrop_(std::move(backdrop)), click_(std::move(click)) {
    setGeometry(screenGeometry);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(selectorCrosshairCursor());
    setWindowTitle(QStringLiteral("Quillora picker"));
}

const cr::TargetWindow* PageSelectorView::windowAt(cr::GPoint g) const {
    for (const auto& w : windows_)
        if (w.frame.contains(g)) return &w;
    return nullptr;
}

void PageSelectorView::refreshHover() {
    if (!pointer_) return;
    const cr::GPoint g{pointer_->x() + displayOrigin_.x(), pointer_->y() + displayOrigin_.y()};
    const cr::TargetWindow* w = windowAt(g);
    if (!w) {
        target_.reset();
        shown_.reset();
        updateCursor();
        update();
        return;
    }
    std::optional<cr::CaptureTarget> t = known ? known(g, *w) : std::nullopt;
    if (!t) t = cr::CaptureTarget::ofWindow(*w);
    const auto& r = t->choice.rect;
    target_ = t;
    shown_ = QRectF(r.x - displayOrigin_.x(), r.y - displayOrigin_.y(), r.width, r.height);
    updateCursor();
    update();
}

void PageSelectorView::updateCursor() {
    // Hold to pick: the arrow over a target, the selector's crosshair everywhere else.
    if (holdToPick_ && target_) setCursor(Qt::ArrowCursor);
    else setCursor(selectorCrosshairCursor());
}

void PageSelectorView::spaceReleased() {
    if (chosen_ || !onBack) return;
    if (click_->isDown) {
        click_->spaceCameUp = true;
        return;
    }
    onBack();
}

void PageSelectorView::clickAt(QPointF p) {
    const cr::GPoint g{p.x() + displayOrigin_.x(), p.y() + displayOrigin_.y()};
    const cr::TargetWindow* w = windowAt(g);
    if (!w) return;
    std::optional<cr::CaptureTarget> answer;
    if (target_ && target_->windowID == w->id && target_->choice.rect.contains(g)) answer = target_;
    else if (known) answer = known(g, *w);
    if (!answer) answer = cr::CaptureTarget::ofWindow(*w);
    const auto& r = answer->choice.rect;
    const QRectF picked = QRectF(r.x - displayOrigin_.x(), r.y - displayOrigin_.y(), r.width, r.height).intersected(QRectF(rect()));
    if (picked.isEmpty()) return;
    chosenRadius_ = 0;
    if (answer->choice.kind == cr::ScrollTargetChoice::Kind::window && answer->windowID && cornerRadius)
        chosenRadius_ = cornerRadius(*answer->windowID).value_or(0);
    chosen_ = true;
    shown_ = picked;
    update();
    if (onSelected) onSelected({picked.x(), picked.y(), picked.width(), picked.height()}, answer);
}

void PageSelectorView::mouseMoveEvent(QMouseEvent* e) {
    pointer_ = e->position();
    refreshHover();
}

void PageSelectorView::mousePressEvent(QMouseEvent*) {
    if (chosen_) return;
    click_->isDown = true; // hold-to-pick: a press only starts a click
}

void PageSelectorView::mouseReleaseEvent(QMouseEvent* e) {
    if (chosen_) return;
    QPointer<PageSelectorView> self(this);
    clickAt(e->position());
    if (!self) return;
    const bool goBack = click_->isDown && click_->spaceCameUp && !chosen_;
    click_->isDown = click_->spaceCameUp = false;
    if (goBack && onBack) onBack();
}

void PageSelectorView::keyPressEvent(QKeyEvent* e) {
    switch (e->key()) {
    case Qt::Key_Escape:
        if (onCancel) onCancel();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (pointer_) clickAt(*pointer_);
        return;
    case Qt::Key_Space:
        if (!e->isAutoRepeat()) spacePressed();
        return;
    default:
        QWidget::keyPressEvent(e);
    }
}

void PageSelectorView::keyReleaseEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Space) {
        if (!e->isAutoRepeat()) spaceReleased();
        return;
    }
    QWidget::keyReleaseEvent(e);
}

SelectorDrawState PageSelectorView::drawState() const {
    SelectorDrawState state;
    state.dim = dim_;
    state.chosen = chosen_;
    state.shown = shown_;
    state.chosenRadius = chosenRadius_;
    state.tinted = tinted_;
    state.target = target_;
    state.holdToPick = holdToPick_;
    state.onBack = static_cast<bool>(onBack);
    state.wholeWindow = false;
    state.backingScale = windowHandle() ? devicePixelRatioF() : 2;
    state.accent = palette().color(QPalette::Highlight);
    return state;
}

QImage PageSelectorView::renderOverlay() const {
    const qreal dpr = devicePixelRatioF();
    QImage layer(size() * dpr, QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(dpr);
    layer.fill(Qt::transparent);
    QPainter p(&layer);
    drawPageSelector(p, QRectF(rect()), drawState(), {labelFor, cornerRadius});
    return layer;
}

void PageSelectorView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // No compositing manager is needed: the frozen screen is the background, the overlay over it.
    if (!backdrop_.isNull()) p.drawImage(rect(), backdrop_);
    p.drawImage(QPointF(0, 0), renderOverlay());
}

// ---- picker

AreaSelection::AreaSelection(std::shared_ptr<cr::PickMap> map, std::filesystem::path pickerProgram) : map_(std::move(map)) {
    corners_ = std::make_unique<cr::WindowCornerReader>(
        pickerProgram.empty() ? cr::WindowCornerReader::Capture() : cr::WindowCornerReader::pickerCapture(pickerProgram),
        [](std::function<void()> f) { QMetaObject::invokeMethod(qApp, std::move(f), Qt::QueuedConnection); });
    modifierFlags = [] {
        std::uint64_t f = 0;
        const auto m = QGuiApplication::queryKeyboardModifiers();
        if (m & Qt::AltModifier) f |= 0x80000;
        if (m & Qt::ShiftModifier) f |= 0x20000;
        return f;
    };
    for (QScreen* screen : QGuiApplication::screens()) {
        QImage backdrop = screen->grabWindow(0).toImage();
        auto* view = new PageSelectorView(screen->geometry(), map_->windows(), backdrop, click_);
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

void AreaSelection::close(bool handOver) {
    corners_->cancel();
    if (space_) {
        if (handOver) space_->drain();
        else space_->stop();
        space_.reset();
    }
    for (auto& p : panels_)
        if (p) {
            p->hide();
            p->deleteLater();
        }
    panels_.clear();
}

void AreaSelection::select(std::optional<cr::CaptureTarget> target) {
    if (!target || !target->windowID) return;
    const AreaCapture capture = target->choice.kind == cr::ScrollTargetChoice::Kind::window
                                    ? AreaCapture{AreaCapture::Window{*target->windowID, (modifierFlags() & 0x80000) == 0}}
                                    : AreaCapture{AreaCapture::Pane{*target->windowID, target->choice.rect}};
    close(true);
    auto done = std::move(done_);
    done_ = nullptr;
    back_ = nullptr;
    if (done) done(capture);
}

void AreaSelection::goBack() {
    close(false);
    auto back = std::move(back_);
    back_ = nullptr;
    done_ = nullptr;
    if (back) back();
}

void AreaSelection::cancel() {
    close(true);
    auto done = std::move(done_);
    done_ = nullptr;
    back_ = nullptr;
    if (done) done(std::nullopt);
}

} // namespace quillora::shell::region
