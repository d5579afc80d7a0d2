#include "quillora/recording/session/FnLaser.h"

#include "quillora/platform/Logger.h"
#include "quillora/platform/desktop/OverlayWindows.h"
#include "quillora/platform/input/KeyState.h"
#include "quillora/platform/input/KeyWatch.h"
#include "quillora/recording/session/SessionPanels.h"
#include "quillora/recording/session/StrokeSurface.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QUuid>

namespace quillora::recording::session {

namespace rao = recordingcore::RecordingAnnotationOverlay;

namespace {
const platform::Logger& logger() {
    static const platform::Logger log("com.quillora.recording", "laser");
    return log;
}
} // namespace

LaserCanvas::LaserCanvas(QScreen* screen) {
    preparePanel(this, PanelLevel::laser, false);
    setObjectName(laserPanelName);
    setGeometry(screen->geometry());
    setMouseTracking(true);
    redraw_ = new QTimer(this);
    redraw_->setInterval(16);
    QObject::connect(redraw_, &QTimer::timeout, this, [this] { tick(); });
}

void LaserCanvas::wake() {
    if (!isVisible()) {
        show();
        raise();
    }
    reshape();
    if (!redraw_->isActive()) redraw_->start();
    update();
}

void LaserCanvas::reshape() {
    if (compositingAvailable()) return;
    std::optional<QPointF> dot;
    if (cursorShown()) dot = cursor_;
    const QRegion bounds = strokeRegion(*this, committed_, inProgress_, dot);
    shapeToContent(this, paintedShape(bounds, [this](QPainter& p) { paintContent(p); }));
}

// Without a compositing manager the canvas is shaped to the strokes and the dot: while the laser
// is on, the canvas of the screen the pointer is on holds the pointer, so its moves and presses
// draw the laser instead of reaching the window beneath (tried again each tick until it holds).
void LaserCanvas::holdPointerIfUnderIt() {
    if (active_ && !pointer_.held() && geometry().contains(QCursor::pos())) pointer_.tryHold();
}

void LaserCanvas::tick() {
    holdPointerIfUnderIt();
    rao::pruneStrokes(committed_, strokeNow(), fadeDuration);
    // Nothing left to animate: the timer stops and the panel leaves the screen until the next
    // press or activation.
    if (committed_.empty() && !inProgress_ && !active_) {
        redraw_->stop();
        hide();
        return;
    }
    reshape();
    update();
}

void LaserCanvas::setLaserCursorActive(bool active) {
    if (active == active_) return;
    active_ = active;
    if (active) {
        cursor_ = toView(mapFromGlobal(QCursor::pos()).toPointF());
        ramp_.arm(strokeNow());
    } else {
        cursor_.reset();
        ramp_.reset();
        pointer_.release();
    }
    wake();
    holdPointerIfUnderIt();
}

void LaserCanvas::finishInProgress() {
    if (!inProgress_) return;
    Stroke stroke = std::move(*inProgress_);
    inProgress_.reset();
    if (stroke.points.size() >= 2) {
        stroke.releaseTime = strokeNow();
        committed_.push_back(std::move(stroke));
    }
    wake();
}

void LaserCanvas::reset() {
    pointer_.release();
    redraw_->stop();
    hide();
    committed_.clear();
    inProgress_.reset();
    active_ = false;
    cursor_.reset();
}

void LaserCanvas::mouseMoveEvent(QMouseEvent* e) {
    const QPointF p = toView(e->position());
    if (inProgress_ && (e->buttons() & Qt::LeftButton)) {
        if (active_) cursor_ = p;
        inProgress_->points.push_back({p.x(), p.y()});
        inProgress_->pointTimes.push_back(strokeNow());
        wake();
        return;
    }
    if (!active_) return;
    cursor_ = p;
    const bool before = cursorShown();
    ramp_.registerPointerMove({p.x(), p.y()}, strokeNow());
    if (!before && cursorShown()) logger().info("laser_dot shown");
    wake();
}

void LaserCanvas::mousePressEvent(QMouseEvent* e) {
    const QPointF p = toView(e->position());
    if (active_) cursor_ = p;
    ramp_.registerClick();
    const double now = strokeNow();
    Stroke s;
    s.id = QUuid::createUuid();
    s.points = {{p.x(), p.y()}};
    s.pointTimes = {now};
    s.createdAt = now;
    inProgress_ = s;
    wake();
}

void LaserCanvas::mouseReleaseEvent(QMouseEvent*) {
    finishInProgress();
    update();
}

void LaserCanvas::paintEvent(QPaintEvent*) {
    QPainter p(this);
    fillBehindStrokes(p, *this);
    paintContent(p);
}

void LaserCanvas::paintContent(QPainter& p) {
    const double now = strokeNow();
    rao::pruneStrokes(committed_, now, fadeDuration);
    std::optional<QPointF> dot;
    if (active_ && cursor_) dot = cursor_;
    paintStrokeSurface(p, *this, committed_, inProgress_, fadeDuration, now, dot, ramp_.opacity(now), ramp_.scale(now));
}

// ---------------------------------------------------------------------------------- controller

FnLaser::FnLaser() = default;

FnLaser::~FnLaser() { stopLaser(); }

unsigned FnLaser::keysym() const {
    return trigger_ == LaserTrigger::leftControl ? platform::input::leftControlKeysym : platform::input::rightControlKeysym;
}

void FnLaser::setTrigger(LaserTrigger trigger) {
    if (trigger == trigger_) return;
    const bool wasOff = trigger_ == LaserTrigger::off;
    trigger_ = trigger;
    if (!wasOff && !paused_) stopLaser();
    if (trigger != LaserTrigger::off && !paused_) startLaser();
}

void FnLaser::reapplyActivation() {
    if (trigger_ == LaserTrigger::off || paused_) stopLaser();
    else startLaser();
}

void FnLaser::startLaser() {
    // Screen changes reach the laser through a context it owns and drops when it stops: a rebuild
    // already queued when the laser stops or goes is thrown away with it, so it can neither bring
    // the surfaces back (and hide the pointer) while the laser is off nor touch a freed laser.
    if (!screenContext_) screenContext_ = std::make_unique<QObject>();
    if (screenWatch_.empty() && qGuiApp) {
        QObject* context = screenContext_.get();
        screenWatch_.push_back(QObject::connect(qGuiApp, &QGuiApplication::screenAdded, context, [this] { rebuildSurfaces(); }));
        screenWatch_.push_back(QObject::connect(qGuiApp, &QGuiApplication::screenRemoved, context, [this] { rebuildSurfaces(); }));
    }
    rebuildSurfaces();
    if (watch_ || pollTimer_) return;
    keys_ = std::make_unique<platform::input::KeyState>();
    // Each press or release of the trigger makes the GUI thread read the key's state again; the
    // watch is stopped before its context goes, so a queued read never outlives this object.
    watchContext_ = std::make_unique<QObject>();
    QObject* context = watchContext_.get();
    watch_ = std::make_unique<platform::input::KeyWatch>(std::vector<unsigned>{keysym()}, [this, context](unsigned, bool) {
        QMetaObject::invokeMethod(context, [this] { pollTrigger(); }, Qt::QueuedConnection);
    });
    if (!watch_->start()) {
        watch_.reset();
        pollTimer_ = std::make_unique<QTimer>();
        pollTimer_->setInterval(1000 / 30);
        QObject::connect(pollTimer_.get(), &QTimer::timeout, [this] { pollTrigger(); });
        pollTimer_->start();
    }
    pollTrigger();
}

void FnLaser::stopLaser() {
    watch_.reset();
    watchContext_.reset();
    pollTimer_.reset();
    keys_.reset();
    if (held_) setLaserActive(false);
    for (auto& s : surfaces_)
        if (s) {
            s->reset();
            s->hide();
            s->deleteLater();
        }
    surfaces_.clear();
    for (auto& c : screenWatch_) QObject::disconnect(c);
    screenWatch_.clear();
    for (auto& c : geometryWatch_) QObject::disconnect(c);
    geometryWatch_.clear();
    screenContext_.reset();
}

void FnLaser::rebuildSurfaces() {
    for (auto& s : surfaces_)
        if (s) {
            s->reset();
            s->hide();
            s->deleteLater();
        }
    surfaces_.clear();
    for (auto& c : geometryWatch_) QObject::disconnect(c);
    geometryWatch_.clear();
    for (QScreen* screen : QGuiApplication::screens()) {
        // A screen that changes its resolution or its place changes the screens' parameters as
        // much as one added or removed: every surface is made again. (Queued: the signal may come
        // while the screen list itself is being brought up to date.)
        geometryWatch_.push_back(QObject::connect(screen, &QScreen::geometryChanged, screenContext_.get(), [this] { rebuildSurfaces(); },
                                                  Qt::QueuedConnection));
        // Made now, shown only while something is to be seen.
        auto* canvas = new LaserCanvas(screen);
        platform::desktop::setClickThrough(canvas, true);
        surfaces_.emplace_back(canvas);
    }
    if (held_) setLaserActive(true);
}

void FnLaser::pollTrigger() {
    if (!keys_) return;
    const bool held = keys_->isHeld(keysym());
    if (held == held_) return;
    held_ = held;
    setLaserActive(held);
    platform::desktop::syncWithServer();
    logger().info(std::string("laser_trigger held=") + (held ? "1" : "0"));
}

void FnLaser::setLaserActive(bool active) {
    for (auto& s : surfaces_) {
        if (!s) continue;
        platform::desktop::setClickThrough(s, !active);
        s->setLaserCursorActive(active);
    }
    // One hide per activation and one show per deactivation, for every screen at once.
    if (active != pointerHidden_) {
        platform::desktop::setPointerHidden(nullptr, active);
        pointerHidden_ = active;
    }
    if (!active)
        for (auto& s : surfaces_)
            if (s) s->finishInProgress();
}

} // namespace quillora::recording::session
