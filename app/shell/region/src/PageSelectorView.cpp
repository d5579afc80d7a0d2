#include "quillora/shell/region/PageSelectorView.h"

#include "quillora/library/gallery/GalleryMotion.h"
#include "quillora/capture/region/AccessibilityReader.h"
#include "quillora/platform/OwnedThreads.h"
#include "scrolling/services/ScrollingServices.h"

#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QCoreApplication>
#include <QBackingStore>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace quillora::shell::region {

// The view's serial queue ("com.quillora.scroll-prototype.selector"): one thread running the slow
// look-ups in order. The view never waits for it: when the view goes, the queue drops what has
// not started and its thread ends after the look-up it is running; the thread belongs to
// `owner`, which joins it (and asks it to end when the owner itself goes).
class PageSelectorView::SerialQueue {
public:
    explicit SerialQueue(platform::OwnedThreads& owner) : state_(std::make_shared<State>()) {
        owner.start("quillora-select", [state = state_](std::stop_token token) {
            std::unique_lock guard(state->lock);
            for (;;) {
                state->wake.wait(guard, token, [&] { return state->stopped || !state->work.empty(); });
                if (state->stopped || token.stop_requested()) return;
                auto job = std::move(state->work.front());
                state->work.pop_front();
                guard.unlock();
                job();
                guard.lock();
            }
        });
    }
    ~SerialQueue() {
        std::lock_guard guard(state_->lock);
        state_->stopped = true;
        state_->work.clear();
        state_->wake.notify_all();
    }
    void async(std::function<void()> job) {
        std::lock_guard guard(state_->lock);
        state_->work.push_back(std::move(job));
        state_->wake.notify_one();
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable_any wake;
        std::deque<std::function<void()>> work;
        bool stopped = false;
    };
    std::shared_ptr<State> state_;
};

namespace {

QRectF toQ(const cr::GRect& r) { return QRectF(r.x, r.y, r.width, r.height); }
cr::GRect toG(const QRectF& r) { return {r.x(), r.y(), r.width(), r.height()}; }

std::uint64_t flagsOf(Qt::KeyboardModifiers m) {
    std::uint64_t f = 0;
    if (m & Qt::ShiftModifier) f |= PageSelectorView::shiftFlag;
    if (m & Qt::AltModifier) f |= PageSelectorView::optionFlag;
    if (m & Qt::ControlModifier) f |= PageSelectorView::commandFlag;
    return f;
}

// The flag a modifier key itself stands for (0 for other keys).
std::uint64_t flagOfKey(int key) {
    switch (key) {
    case Qt::Key_Shift: return PageSelectorView::shiftFlag;
    case Qt::Key_Alt: return PageSelectorView::optionFlag;
    case Qt::Key_Control: return PageSelectorView::commandFlag;
    default: return 0;
    }
}

int keyCodeOf(int key) {
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return 36;
    case Qt::Key_Space: return 49;
    case Qt::Key_Escape: return 53;
    default: return -1;
    }
}

constexpr int tickMs = 16; // 1/60 s

} // namespace

PageSelectorView::PageSelectorView(QRect screenGeometry, std::vector<cr::TargetWindow> windows, QImage backdrop,
                                   std::shared_ptr<PickClick> sharedClick, std::shared_ptr<platform::OwnedThreads> lookUps)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint),
      click(sharedClick ? std::move(sharedClick) : std::make_shared<PickClick>()), windows_(std::move(windows)),
      displayOrigin_(screenGeometry.topLeft()), backdrop_(std::move(backdrop)),
      lookUps_(lookUps ? std::move(lookUps) : std::make_shared<platform::OwnedThreads>()),
      queue_(std::make_shared<SerialQueue>(*lookUps_)) {
    setDefaultCallbacks();
    setGeometry(screenGeometry);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(selectorCrosshairCursor());
    setWindowTitle(QStringLiteral("Quillora picker"));
    // The frozen screen covers every pixel: Qt need not clear the window first.
    if (!backdrop_.isNull()) setAttribute(Qt::WA_OpaquePaintEvent);
    // One accent whether or not the panel is key, so becoming key repaints nothing.
    QPalette same = palette();
    for (int role = 0; role < QPalette::NColorRoles; ++role)
        same.setColor(QPalette::Inactive, QPalette::ColorRole(role), same.color(QPalette::Active, QPalette::ColorRole(role)));
    setPalette(same);
    animation_.setInterval(tickMs);
    connect(&animation_, &QTimer::timeout, this, &PageSelectorView::stepAnimation);
    dimFade_.setInterval(tickMs);
    connect(&dimFade_, &QTimer::timeout, this, &PageSelectorView::stepDimFade);
    pointerWatch_.setInterval(tickMs);
    connect(&pointerWatch_, &QTimer::timeout, this, [this] {
        const QPointF at = QPointF(QCursor::pos() - displayOrigin_);
        if (chosen_ || drag_ || !QRectF(rect()).contains(at)) return;
        if (!pointer_ || *pointer_ != at) mouseMoved(at);
    });
}

PageSelectorView::~PageSelectorView() = default;

void PageSelectorView::setDefaultCallbacks() {
    onSelected = nullptr;
    onCancel = nullptr;
    labelFor = [](const cr::CaptureTarget& t) { return t.label(); };
    cornerRadius = [](std::uint32_t) { return std::optional<double>(); };
    onWholeWindowChange = nullptr;
    onBack = nullptr;
    known = nullptr;
    ask = nullptr;
    resolve = [](const cr::TargetWindow& w, bool whole, cr::GPoint g) { return cr::resolveScrollTarget(w, whole, g).target; };
    reduceMotion = [] { return library::GalleryMotion::reduceMotion(); };
}

void PageSelectorView::restart(std::vector<cr::TargetWindow> windows, QImage backdrop) {
    // A fade-out of the last close that is still running would hide the view in the middle of
    // this pick.
    for (auto* fade : findChildren<QPropertyAnimation*>(Qt::FindDirectChildrenOnly)) delete fade;
    if (isVisible()) hide();
    setUpdatesEnabled(true);
    setWindowOpacity(1.0);
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    animation_.stop();
    dimFade_.stop();
    pointerWatch_.stop();
    ++epoch_;
    queue_ = std::make_shared<SerialQueue>(*lookUps_); // what the old queue has not started is dropped
    windows_ = std::move(windows);
    backdrop_ = std::move(backdrop);
    setAttribute(Qt::WA_OpaquePaintEvent, !backdrop_.isNull());
    setDefaultCallbacks();
    holdToPick = false;
    click = std::make_shared<PickClick>();
    tinted = false;
    target_.reset();
    shown_.reset();
    wholeWindow_ = false;
    pointer_.reset();
    drag_.reset();
    shiftWasDown_ = false;
    dragRect_.reset();
    ++request_;
    inFlight_ = false;
    pendingLookup_ = false;
    settled_ = false;
    clickInFlight_ = false;
    dim_ = 0;
    chosen_ = false;
    chosenRadius_ = 0;
    setCursor(selectorCrosshairCursor());
}

void PageSelectorView::setBackdrop(QImage backdrop) {
    backdrop_ = std::move(backdrop);
    setAttribute(Qt::WA_OpaquePaintEvent, !backdrop_.isNull());
    if (!updatesEnabled()) setUpdatesEnabled(true); // repaints the whole view
    else update();
}

void PageSelectorView::setWindows(std::vector<cr::TargetWindow> windows) {
    const auto frameOf = [](const std::vector<cr::TargetWindow>& list, std::optional<std::uint32_t> id) -> std::optional<cr::GRect> {
        if (!id) return std::nullopt;
        for (const auto& w : list)
            if (w.id == *id) return w.frame;
        return std::nullopt;
    };
    const std::optional<std::uint32_t> id = target_ ? target_->windowID : std::nullopt;
    const std::optional<cr::GRect> before = frameOf(windows_, id), after = frameOf(windows, id);
    windows_ = std::move(windows);
    if (chosen_ || dragRect_ || !pointer_) return;
    if (target_ && (!after || !before || !(*before == *after))) {
        // Found for a window that is gone or elsewhere now: its answer, and one still on its way,
        // no longer fit.
        ++request_;
        target_.reset();
        settled_ = false;
    }
    const cr::TargetWindow* under = windowAt(global(*pointer_));
    if (!target_ || !under || under->id != target_->windowID) refreshHover();
}

cr::GPoint PageSelectorView::global(QPointF p) const { return {p.x() + displayOrigin_.x(), p.y() + displayOrigin_.y()}; }

QRectF PageSelectorView::toView(const cr::GRect& r) const { return toQ(r).translated(-displayOrigin_); }

const cr::TargetWindow* PageSelectorView::windowAt(cr::GPoint g) const {
    for (const auto& w : windows_)
        if (w.frame.contains(g)) return &w;
    return nullptr;
}

// ---- hover and look-ups

void PageSelectorView::refreshHover() {
    if (!pointer_ || chosen_) return;
    settled_ = false;
    const cr::GPoint g = global(*pointer_);
    const cr::TargetWindow* w = windowAt(g);
    if (!w) {
        target_.reset();
        animation_.stop();
        shown_.reset();
        updateCursor();
        updateHighlight();
        return;
    }
    if (known && !dragRect_) {
        std::optional<cr::CaptureTarget> t = known(g, *w);
        setTarget(t ? *t : cr::CaptureTarget::ofWindow(*w));
    } else if (!dragRect_ && (!target_ || target_->windowID != w->id)) {
        // The window under the pointer shows at once: a look-up over the accessibility bus can
        // take seconds on a busy page, and its answer (the page, or a box inside it) refines this.
        setTarget(cr::CaptureTarget::ofWindow(*w));
    }
    if (inFlight_) {
        pendingLookup_ = true;
        return;
    }
    inFlight_ = true;
    const long number = ++request_;
    const bool whole = wholeWindow_;
    const cr::TargetWindow window = *w;
    QPointer<PageSelectorView> self(this);
    auto lookUp = ask ? std::function<cr::CaptureTarget()>([ask = ask, g, window] { return ask(g, window); })
                      : std::function<cr::CaptureTarget()>([resolve = resolve, g, window, whole] { return resolve(window, whole, g); });
    queue_->async([self, lookUp, window, number, epoch = epoch_] {
        const cr::CaptureTarget answer = lookUp();
        QCoreApplication* app = QCoreApplication::instance(); // none once the process is ending
        if (!app) return;
        QMetaObject::invokeMethod(
            app,
            [self, answer, window, number, epoch] {
                if (self && self->epoch_ == epoch) self->applyLookup(answer, window, number);
            },
            Qt::QueuedConnection);
    });
}

void PageSelectorView::applyLookup(const cr::CaptureTarget& answer, const cr::TargetWindow& window, long requestNumber) {
    inFlight_ = false;
    if (known) {
        if (!dragRect_ && pointer_) {
            const cr::GPoint g = global(*pointer_);
            const cr::TargetWindow* now = windowAt(g);
            if (now && now->id == window.id && answer.choice.rect.contains(g)) setTarget(answer);
        }
    } else if (requestNumber == request_ && !dragRect_) {
        target_ = answer;
        settled_ = !pendingLookup_;
        animateShown(toView(answer.choice.rect));
        updateCursor();
    }
    if (pendingLookup_) {
        pendingLookup_ = false;
        refreshHover();
    }
}

void PageSelectorView::setTarget(const cr::CaptureTarget& t) {
    if (target_ && target_->windowID == t.windowID && target_->choice.rect == t.choice.rect && shown_) return;
    target_ = t;
    animateShown(toView(t.choice.rect));
    updateCursor();
}

void PageSelectorView::animateShown(std::optional<QRectF> rect) {
    animation_.stop();
    if (rect && shown_ && !known && !reduceMotion()) {
        animationGoal_ = *rect;
        animation_.start();
        return;
    }
    shown_ = rect;
    updateHighlight();
}

void PageSelectorView::stepAnimation() {
    if (!shown_) return;
    const QRectF& s = *shown_;
    const QRectF& r = animationGoal_;
    const double distance = std::abs(s.x() - r.x()) + std::abs(s.y() - r.y()) + std::abs(s.width() - r.width()) +
                            std::abs(s.height() - r.height());
    if (distance < 2) {
        shown_ = r;
        animation_.stop();
    } else {
        const auto step = [](double from, double to) { return from + (to - from) * 0.35; };
        shown_ = QRectF(step(s.x(), r.x()), step(s.y(), r.y()), step(s.width(), r.width()), step(s.height(), r.height()));
    }
    updateHighlight();
}

double PageSelectorView::dimGoal() const { return tinted ? 0 : scrolling::stageCoverColorInit().alphaF(); }

double PageSelectorView::fadeDim(double from, double goal, double elapsedMs) {
    const double step = goal / 7;
    if (step <= 0) return goal;
    // The steps the fade has made: the first at once, then one a tick of the time that has
    // passed, so a late tick catches up instead of adding to the fade's length.
    const double steps = 1 + std::max(0.0, std::round(elapsedMs / tickMs));
    const double left = std::abs(goal - from);
    if (left <= steps * step + 1e-9) return goal;
    return from + (goal > from ? steps * step : -steps * step);
}

double PageSelectorView::firstFrameDim() const { return reduceMotion() ? dimGoal() : fadeDim(dim_, dimGoal(), 0); }

void PageSelectorView::startDimFade() {
    dimFade_.stop();
    if (reduceMotion()) {
        dim_ = dimGoal();
        update();
        return;
    }
    fadeFrom_ = dim_;
    fadeClock_.start();
    // The first step now, so the panel's first frame is already dimmed.
    stepDimFade();
    if (dim_ != dimGoal()) dimFade_.start();
}

void PageSelectorView::stepDimFade() {
    const double goal = dimGoal();
    const double before = dim_;
    dim_ = fadeDim(fadeFrom_, goal, fadeClock_.isValid() ? double(fadeClock_.elapsed()) : 0);
    if (dim_ == goal) dimFade_.stop();
    if (dim_ != before) update(); // a tinted view's fade (to 0 from 0) changes nothing to draw
}

// ---- choosing

void PageSelectorView::clickAt(QPointF p) {
    if (chosen_) return;
    const cr::GPoint g = global(p);
    const cr::TargetWindow* w = windowAt(g);
    if (!w) return;
    cr::CaptureTarget answer;
    if (known) {
        if (target_ && target_->windowID == w->id && target_->choice.rect.contains(g)) answer = *target_;
        else if (auto quick = known(g, *w)) answer = *quick;
        else answer = cr::CaptureTarget::ofWindow(*w);
    } else if (settled_ && target_ && target_->windowID == w->id && target_->choice.rect.contains(g)) {
        answer = *target_;
    } else {
        // What lies here is not known yet: the look-up goes over the accessibility bus, which
        // may take seconds, so it runs on the view's queue and the click ends when it answers.
        // Meanwhile the window shows as chosen and the view takes no more picks.
        markChosen(toView(w->frame).intersected(QRectF(rect())));
        ++request_; // a hover look-up's answer no longer counts
        clickInFlight_ = true;
        QPointer<PageSelectorView> self(this);
        const cr::TargetWindow window = *w;
        queue_->async([self, resolve = resolve, window, whole = wholeWindow_, g, epoch = epoch_] {
            const cr::CaptureTarget found = resolve(window, whole, g);
            QCoreApplication* app = QCoreApplication::instance(); // none once the process is ending
            if (!app) return;
            QMetaObject::invokeMethod(
                app,
                [self, found, epoch] {
                    if (self && self->epoch_ == epoch && self->clickInFlight_) self->finishClick(found);
                },
                Qt::QueuedConnection);
        });
        return;
    }
    finishClick(answer);
}

void PageSelectorView::finishClick(const cr::CaptureTarget& answer) {
    clickInFlight_ = false;
    const QRectF picked = toView(answer.choice.rect).intersected(QRectF(rect()));
    if (picked.isEmpty()) {
        // Nothing of it on this screen: no pick, as if the click had missed.
        if (chosen_) {
            chosen_ = false;
            shown_.reset();
            target_.reset();
            update();
        }
        return;
    }
    chosenRadius_ = 0;
    if (answer.choice.kind == cr::ScrollTargetChoice::Kind::window && answer.windowID && cornerRadius)
        chosenRadius_ = cornerRadius(*answer.windowID).value_or(0);
    markChosen(picked);
    if (onSelected) onSelected(toG(picked), answer);
}

void PageSelectorView::markChosen(QRectF r) {
    animation_.stop();
    chosen_ = true;
    dragRect_.reset();
    shown_ = r;
    update();
}

// ---- mouse

void PageSelectorView::mouseEntered() {
    activateWindow();
    setFocus();
}

void PageSelectorView::mouseExited() {
    if (clickInFlight_) return; // the click's answer is what counts now
    ++request_; // a running default-mode look-up is dropped
    settled_ = false;
    target_.reset();
    pointer_.reset();
    shown_.reset();
    animation_.stop();
    updateCursor();
    updateHighlight();
}

void PageSelectorView::mouseMoved(QPointF p) {
    pointer_ = p;
    refreshHover();
}

void PageSelectorView::mouseDown(QPointF p, std::uint64_t flags) {
    if (chosen_) return;
    if (holdToPick) {
        click->isDown = true;
        return;
    }
    drag_.emplace(cr::GPoint{p.x(), p.y()}, (flags & optionFlag) != 0);
    shiftWasDown_ = (flags & shiftFlag) != 0;
}

void PageSelectorView::takeDragRect() {
    const cr::GRect r = drag_->rect();
    if (!dragRect_ && std::hypot(r.width, r.height) < 4) return;
    dragRect_ = toQ(r);
    update();
    updateCursor();
}

void PageSelectorView::mouseDragged(QPointF p) {
    if (chosen_ || !drag_) return;
    drag_->move({p.x(), p.y()});
    takeDragRect();
}

void PageSelectorView::flagsChanged(std::uint64_t flags) {
    if (chosen_ || !drag_) return;
    drag_->setFromCentre((flags & optionFlag) != 0);
    const bool shift = (flags & shiftFlag) != 0;
    if (shift != shiftWasDown_) {
        shiftWasDown_ = shift;
        drag_->setLocked(shift);
    }
    takeDragRect();
}

void PageSelectorView::mouseUp(QPointF p) {
    if (chosen_) return;
    drag_.reset();
    QPointer<PageSelectorView> self(this);
    if (!dragRect_) {
        clickAt(p);
        if (!self || !holdToPick) return;
        const bool goBack = click->isDown && click->spaceCameUp && !chosen_;
        click->isDown = click->spaceCameUp = false;
        if (goBack && onBack) onBack();
        return;
    }
    const QRectF area = dragRect_->intersected(QRectF(rect()));
    if (area.width() >= 2 && area.height() >= 2) {
        markChosen(area);
        if (onSelected) onSelected(toG(area), std::nullopt);
        return;
    }
    dragRect_.reset();
    updateCursor();
    update();
}

// ---- Space and keys

void PageSelectorView::spacePressed() {
    if (chosen_) return;
    if (drag_) {
        drag_->moving = true;
        return;
    }
    if (holdToPick) return;
    if (wholeWindow_ && onBack) {
        onBack();
        return;
    }
    if (onWholeWindowChange) {
        onWholeWindowChange(!wholeWindow_);
        return;
    }
    wholeWindow_ = !wholeWindow_;
    if (!pointer_) pointer_ = QPointF(mapFromGlobal(QCursor::pos()));
    refreshHover();
}

void PageSelectorView::spaceReleased() {
    if (drag_) drag_->moving = false;
    if (!holdToPick || chosen_ || !onBack) return;
    if (click->isDown) {
        click->spaceCameUp = true; // going back waits for the mouse-up
        return;
    }
    onBack();
}

bool PageSelectorView::keyDown(const cr::TapEvent& e) {
    switch (e.keyCode) {
    case 36:
        if (pointer_) clickAt(*pointer_);
        return true;
    case 49:
        if (!e.autorepeat) spacePressed();
        return true;
    case 53:
        if (e.userData != postedEscapeTag && onCancel) onCancel();
        return true;
    default:
        return false;
    }
}

bool PageSelectorView::keyUp(const cr::TapEvent& e) {
    if (e.keyCode != 49) return false;
    spaceReleased();
    return true;
}

// ---- Qt's events

void PageSelectorView::enterEvent(QEnterEvent*) { mouseEntered(); }

void PageSelectorView::leaveEvent(QEvent*) { mouseExited(); }

void PageSelectorView::mouseMoveEvent(QMouseEvent* e) {
    pointerWatch_.stop();
    if (e->buttons() & Qt::LeftButton) mouseDragged(e->position());
    else mouseMoved(e->position());
}

void PageSelectorView::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) mouseDown(e->position(), flagsOf(e->modifiers()));
}

void PageSelectorView::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) mouseUp(e->position());
}

void PageSelectorView::keyPressEvent(QKeyEvent* e) {
    if (const auto flag = flagOfKey(e->key())) {
        flagsChanged(flagsOf(e->modifiers()) | flag);
        return;
    }
    const int code = keyCodeOf(e->key());
    if (code < 0 || !keyDown(cr::TapEvent{cr::TapEvent::Type::keyDown, code, e->isAutoRepeat(), flagsOf(e->modifiers())}))
        QWidget::keyPressEvent(e);
}

void PageSelectorView::keyReleaseEvent(QKeyEvent* e) {
    if (const auto flag = flagOfKey(e->key())) {
        flagsChanged(flagsOf(e->modifiers()) & ~flag);
        return;
    }
    if (e->key() == Qt::Key_Space) {
        // X11 reports held keys as release and press pairs; only the last release counts.
        if (!e->isAutoRepeat()) keyUp(cr::TapEvent{cr::TapEvent::Type::keyUp, 49});
        return;
    }
    QWidget::keyReleaseEvent(e);
}

void PageSelectorView::showEvent(QShowEvent*) {
    startDimFade();
    // Qt passes on no move to the point where it last saw the pointer, so a pointer that went
    // elsewhere while no window of ours was under it and came back would never be looked up. Until
    // Qt's first move arrives, the view reads the pointer itself; what lies under a pointer that
    // rests on the screen is looked up at once.
    pointerWatch_.start();
    const QPointF at = QPointF(QCursor::pos() - displayOrigin_);
    if (QRectF(rect()).contains(at) && !pointer_) mouseMoved(at);
}

void PageSelectorView::hideEvent(QHideEvent*) {
    dimFade_.stop();
    pointerWatch_.stop();
    animation_.stop();
}

void PageSelectorView::updateCursor() {
    // Hold to pick: the arrow over a target, the selector's crosshair everywhere else.
    if (holdToPick && !dragRect_ && target_) setCursor(Qt::ArrowCursor);
    else setCursor(selectorCrosshairCursor());
}

// ---- drawing

SelectorDrawState PageSelectorView::drawState() const {
    SelectorDrawState state;
    state.dim = dim_;
    state.chosen = chosen_;
    state.shown = shown_;
    state.chosenRadius = chosenRadius_;
    state.tinted = tinted;
    state.dragRect = dragRect_;
    state.target = target_;
    state.holdToPick = holdToPick;
    state.onBack = static_cast<bool>(onBack);
    state.wholeWindow = wholeWindow_;
    state.backingScale = windowHandle() ? devicePixelRatioF() : 2;
    state.accent = palette().color(QPalette::Highlight);
    return state;
}

QRegion PageSelectorView::highlightRegion() const {
    if (!shown_) return {};
    // The outline lies inside the hole's edge; a point around it takes its smoothing.
    QRegion region(shown_->toAlignedRect().adjusted(-2, -2, 2, 2));
    if (const auto label = hoverLabel(drawState(), {labelFor, cornerRadius}, QRectF(rect())))
        region += label->box.toAlignedRect().adjusted(-2, -2, 2, 2);
    return region.intersected(rect());
}

void PageSelectorView::updateHighlight() {
    const QRegion now = highlightRegion();
    // A full repaint of a 4K screen takes 15 to 60 ms on the GUI thread, and a glide to a new
    // target is several of them: with the dim settled over the frozen screen, everything outside
    // the old and the new highlight stays as it is.
    if (backdrop_.isNull() || dimFade_.isActive() || chosen_ || dragRect_) update();
    else update(now.united(lastHighlight_));
    lastHighlight_ = now;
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

namespace {

// Writes `from`'s pixels of `area` (device pixels) into `to`, each colour channel times
// (255 - alpha) / 255 as black at `alpha` painted over them would leave it (the same rounding as
// the painter's), in one pass instead of a copy and a blend.
void copyDarkened(const QImage& from, QImage& to, const QRect& area, int alpha) {
    const std::uint32_t keep = std::uint32_t(255 - alpha);
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const auto* s = reinterpret_cast<const std::uint32_t*>(from.constScanLine(y)) + area.left();
        auto* d = reinterpret_cast<std::uint32_t*>(to.scanLine(y)) + area.left();
        for (int x = 0; x < area.width(); ++x) {
            const std::uint32_t v = s[x];
            std::uint32_t rb = (v & 0x00ff00ffu) * keep;
            rb = ((rb + ((rb >> 8) & 0x00ff00ffu) + 0x00800080u) >> 8) & 0x00ff00ffu;
            std::uint32_t g = ((v >> 8) & 0xffu) * keep;
            g = ((g + (g >> 8) + 0x80u) >> 8) & 0xffu;
            d[x] = 0xff000000u | rb | (g << 8);
        }
    }
}

bool plainRgb32(const QImage& image) {
    return image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32_Premultiplied;
}

} // namespace

void PageSelectorView::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    if (backdrop_.isNull()) {
        p.drawImage(QPointF(0, 0), renderOverlay());
        return;
    }
    // Straight over the frozen screen: no screen-sized layer to fill and blend at every frame.
    SelectorDrawState state = drawState();
    state.overBackdrop = true;
    // Every frame of the fade changes every pixel. The frozen screen is written into the picture
    // Qt sends to the server already darkened, in one pass; only around the undimmed hole does the
    // painter copy and dim it (with its smooth edges and corners).
    auto* store = backingStore() ? dynamic_cast<QImage*>(backingStore()->paintDevice()) : nullptr;
    const qreal dpr = devicePixelRatioF();
    const auto toDevice = [dpr](const QRect& r) {
        return r.isEmpty() ? QRect()
                           : QRect(QPoint(int(r.left() * dpr), int(r.top() * dpr)),
                                   QPoint(int(std::ceil((r.right() + 1) * dpr)) - 1, int(std::ceil((r.bottom() + 1) * dpr)) - 1));
    };
    // The pixels are written straight into the store, past the painter's clip: only those of the
    // region being repainted, which the painter then finishes; the rest of the store is on screen.
    const QRegion region = event->region();
    const QRect device = toDevice(event->rect());
    const int alpha = QColor::fromRgbF(0, 0, 0, float(state.dim)).alpha();
    lastHighlight_ = highlightRegion();
    if (store && state.dim > 0.004 && plainRgb32(*store) && plainRgb32(backdrop_) && store->size() == backdrop_.size() &&
        store->rect().contains(device) && !device.isEmpty()) {
        for (const QRect& part : region) copyDarkened(backdrop_, *store, toDevice(part), alpha);
        QRectF box;
        if (const auto hole = selectorHole(state, {labelFor, cornerRadius})) {
            const QRectF b = hole->boundingRect();
            box = QRectF(QPointF(std::floor(b.left()) - 1, std::floor(b.top()) - 1), QPointF(std::ceil(b.right()) + 1, std::ceil(b.bottom()) + 1))
                      .intersected(QRectF(rect()));
            if (!box.isEmpty()) p.drawImage(box, backdrop_, QRectF(box.topLeft() * dpr, box.size() * dpr));
        }
        state.dimOnlyWithin = box;
    } else {
        p.drawImage(rect(), backdrop_);
    }
    drawPageSelector(p, QRectF(rect()), state, {labelFor, cornerRadius});
}

void closeSelectorPanelAnimated(PageSelectorView* panel, bool deleteWhenHidden) {
    if (!panel) return;
    panel->setAttribute(Qt::WA_TransparentForMouseEvents);
    const auto finish = [deleteWhenHidden](PageSelectorView* p) {
        p->hide();
        if (deleteWhenHidden) p->deleteLater();
    };
    // With reduce motion, or a panel that is not on screen, there is nothing to fade.
    if ((panel->reduceMotion && panel->reduceMotion()) || !panel->isVisible()) {
        finish(panel);
        return;
    }
    auto* fade = new QPropertyAnimation(panel, "windowOpacity", panel);
    fade->setDuration(200);
    fade->setEndValue(0.0);
    QPointer<PageSelectorView> self(panel);
    QObject::connect(fade, &QPropertyAnimation::finished, panel, [self, finish] {
        if (self) finish(self);
    });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

} // namespace quillora::shell::region
