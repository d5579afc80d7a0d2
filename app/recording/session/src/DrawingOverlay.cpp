#include "quillora/recording/session/DrawingOverlay.h"

#include "quillora/platform/Logger.h"
#include "quillora/platform/desktop/OverlayWindows.h"
#include "quillora/platform/input/KeyState.h"
#include "quillora/platform/input/KeyWatch.h"
#include "quillora/platform/input/RootKeyGrab.h"
#include "quillora/recording/session/SessionPanels.h"
#include "quillora/recording/session/StrokeSurface.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QUuid>
#include <QWidget>

#include <chrono>

namespace quillora::recording::session {

namespace rao = recordingcore::RecordingAnnotationOverlay;

namespace {
const quillora::platform::Logger& logger() {
    static const quillora::platform::Logger log("com.quillora.recording", "drawing");
    return log;
}
} // namespace

constexpr unsigned keysymP = 0x70, keysymA = 0x61, keysymR = 0x72;

class DrawingCanvas final : public QWidget {
public:
    DrawingOverlay& owner;
    std::vector<Stroke> committed;
    std::optional<Stroke> inProgress;
    bool cursorActive = false;
    // The left button went down on the canvas and has not come up there yet.
    bool buttonDown = false;
    PointerHold pointer{this};
    std::optional<QPointF> cursor;
    rao::Tool tool = rao::Tool::pen;
    QTimer redraw;

    DrawingCanvas(DrawingOverlay& o, QScreen* screen) : owner(o) {
        preparePanel(this, PanelLevel::drawing, false);
        setObjectName("quillora.recording.drawing");
        setGeometry(screen ? screen->geometry() : QRect());
        setMouseTracking(true);
        redraw.setInterval(16);
        QObject::connect(&redraw, &QTimer::timeout, this, [this] { tick(); });
    }

    // View coordinates: bottom-left of the main screen, y up.
    QPointF toView(QPointF local) const { return QPointF(local.x(), height() - local.y()); }

    void tick() {
        if (cursorActive) pointer.tryHold();
        const double now = DrawingOverlay::now();
        if (rao::pruneStrokes(committed, now, DrawingOverlay::fadeDuration) > 0) owner.publish();
        // Nothing to show: off the screen until the key goes down again.
        if (committed.empty() && !inProgress && !cursorActive) {
            redraw.stop();
            hide();
            return;
        }
        reshape();
        update();
    }
    void wake() {
        if (!isVisible()) {
            show();
            raise();
        }
        reshape();
        if (!redraw.isActive()) redraw.start();
        update();
    }
    void reshape() {
        if (compositingAvailable()) return;
        const QRegion bounds = strokeRegion(*this, committed, inProgress, cursorActive ? cursor : std::nullopt);
        shapeToContent(this, paintedShape(bounds, [this](QPainter& p) { paintContent(p); }));
    }
    void paintContent(QPainter& p) {
        paintStrokeSurface(p, *this, committed, inProgress, DrawingOverlay::fadeDuration, DrawingOverlay::now(),
                           cursorActive ? cursor : std::nullopt, 1, 1);
    }

    void setCursorActive(bool active) {
        if (active == cursorActive) return;
        cursorActive = active;
        // Balanced: one hide per activation, one show per deactivation.
        platform::desktop::setPointerHidden(this, active);
        cursor = active ? std::optional<QPointF>(toView(mapFromGlobal(QCursor::pos()).toPointF())) : std::nullopt;
        wake();
        // Without a compositing manager the canvas is shaped to the strokes and the dot: it holds
        // the pointer while the key is down, so a press anywhere draws instead of clicking the
        // window beneath (tried again each tick until it holds).
        if (active) pointer.tryHold();
        else pointer.release();
    }

    void finishInProgress() {
        if (!inProgress) return;
        Stroke stroke = std::move(*inProgress);
        inProgress.reset();
        if (stroke.points.size() > 1) {
            stroke.releaseTime = DrawingOverlay::now();
            committed.push_back(stroke);
            owner.publish();
            owner.strokeCommitted(stroke);
        } else {
            owner.publish();
        }
        wake();
    }

    void reset() {
        pointer.release();
        redraw.stop();
        hide();
        committed.clear();
        inProgress.reset();
        if (cursorActive) {
            cursorActive = false;
            cursor.reset();
            platform::desktop::setPointerHidden(this, false);
        }
    }

protected:
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton) buttonDown = true;
        const QPointF p = toView(e->position());
        const double now = DrawingOverlay::now();
        if (cursorActive) cursor = p;
        Stroke s;
        s.id = QUuid::createUuid();
        s.tool = tool;
        s.points = {recordingcore::ScreenPoint{p.x(), p.y()}};
        s.pointTimes = {now};
        s.createdAt = now;
        inProgress = s;
        owner.publish();
        wake();
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        const QPointF p = toView(e->position());
        if (cursorActive) cursor = p;
        if (inProgress && (e->buttons() & Qt::LeftButton) && !cursorActive && !(e->modifiers() & Qt::ControlModifier)) {
            // The first move made after the key came up ends the stroke where the key came up.
            finishInProgress();
        } else if (inProgress && (e->buttons() & Qt::LeftButton)) {
            // Moves made while the key was down may reach us after the poll saw it come up: they
            // carry the Control state they were made with, and belong to the stroke.
            inProgress->points.push_back(recordingcore::ScreenPoint{p.x(), p.y()});
            inProgress->pointTimes.push_back(DrawingOverlay::now());
            owner.publish();
        }
        wake();
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton) buttonDown = false;
        finishInProgress();
    }

    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        fillBehindStrokes(p, *this);
        paintContent(p);
    }
};

DrawingOverlay::DrawingOverlay() = default;

DrawingOverlay::~DrawingOverlay() { stop(); }

double DrawingOverlay::now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
           rao::referenceDateOffsetFromUnixEpoch;
}

QWidget* DrawingOverlay::panel() const { return canvas_.data(); }

void DrawingOverlay::start(double referenceTime) {
    if (canvas_) return;
    referenceTime_ = referenceTime;
    held_ = false;
    tool_ = rao::Tool::pen;
    // Made now, shown while the key is held and while strokes fade.
    auto* canvas = new DrawingCanvas(*this, QGuiApplication::primaryScreen());
    platform::desktop::setClickThrough(canvas, true);
    canvas_ = canvas;
    keys_ = std::make_unique<platform::input::KeyState>();
    pollTimer_ = std::make_unique<QTimer>();
    pollTimer_->setInterval(1000 / 60);
    QObject::connect(pollTimer_.get(), &QTimer::timeout, [this] { poll(); });
    pollTimer_->start();
    takeToolKeysWhileTheTriggerIsHeld();
}

void DrawingOverlay::chooseTool(rao::Tool tool) {
    if (!canvas_) return;
    tool_ = tool;
    canvas_->tool = tool;
    logger().info("drawing_overlay tool=" + std::string(rao::toString(tool)));
}

void DrawingOverlay::takeToolKeysWhileTheTriggerIsHeld() {
    toolContext_ = std::make_unique<QObject>();
    QObject* context = toolContext_.get();
    toolKeys_ = std::make_unique<platform::input::RootKeyGrab>(
        std::vector<unsigned>{keysymP, keysymA, keysymR}, true, [this, context](const platform::input::RootKeyGrab::KeyPress& press) {
            const rao::Tool tool = press.keysym == keysymA ? rao::Tool::arrow : press.keysym == keysymR ? rao::Tool::rectangle : rao::Tool::pen;
            QMetaObject::invokeMethod(context, [this, tool] { chooseTool(tool); }, Qt::QueuedConnection);
        });
    platform::input::RootKeyGrab* keys = toolKeys_.get();
    triggerWatch_ = std::make_unique<platform::input::KeyWatch>(
        std::vector<unsigned>{platform::input::rightControlKeysym}, [keys](unsigned, bool pressed) {
            if (pressed) keys->start();
            else keys->stop();
        });
    if (!triggerWatch_->start()) {
        // Without XInput 2.1 the keys are only watched by the poll, as before.
        triggerWatch_.reset();
        logger().notice("drawing_overlay tool keys are watched, not taken");
    }
}

void DrawingOverlay::poll() {
    if (!canvas_ || !keys_) return;
    const bool held = keys_->isHeld(platform::input::rightControlKeysym);
    if (held) {
        // A tool key's press is also seen here, where the keys could not be taken.
        const unsigned syms[3] = {keysymP, keysymA, keysymR};
        const rao::Tool tools[3] = {rao::Tool::pen, rao::Tool::arrow, rao::Tool::rectangle};
        for (int i = 0; i < 3; ++i) {
            const bool down = keys_->isHeld(syms[i]);
            if (down && !toolKeyDown_[i] && tool_ != tools[i]) chooseTool(tools[i]);
            toolKeyDown_[i] = down;
        }
    }
    if (held == held_) {
        // A stroke still open after the key came up: the moves and the release made before it came
        // up were queued behind the poll that saw it, and are handled by now. Its release may
        // never come here (the pointer was let go), so it ends after a few polls at the latest.
        if (!held && canvas_->inProgress && ++keyUpPolls_ >= 3) {
            canvas_->buttonDown = false;
            canvas_->finishInProgress();
        }
        return;
    }
    held_ = held;
    keyUpPolls_ = 0;
    platform::desktop::setClickThrough(canvas_, !held);
    canvas_->setCursorActive(held);
    // On a busy machine this poll can come between the stroke's press and its moves, all made
    // with the key down: the stroke stays open for them while the button is down.
    if (!held && !canvas_->buttonDown) canvas_->finishInProgress();
    platform::desktop::syncWithServer();
    logger().info(std::string("drawing_overlay held=") + (held ? "1" : "0"));
}

void DrawingOverlay::stop() {
    pollTimer_.reset();
    keys_.reset();
    // The watch first: its thread is the one that takes and lets go of the keys.
    triggerWatch_.reset();
    if (toolKeys_) toolKeys_->stop();
    toolKeys_.reset();
    toolContext_.reset();
    if (canvas_) {
        canvas_->reset();
        canvas_->hide();
        canvas_->deleteLater();
        canvas_ = nullptr;
    }
    referenceTime_.reset();
    held_ = false;
    tool_ = rao::Tool::pen;
    std::lock_guard lock(snapshotLock_);
    snapshot_.clear();
}

void DrawingOverlay::setReferenceTime(double referenceTime) { referenceTime_ = referenceTime; }

QRectF DrawingOverlay::screenFrame() const {
    if (canvas_) return QRectF(canvas_->geometry());
    QScreen* primary = QGuiApplication::primaryScreen();
    return primary ? QRectF(primary->geometry()) : QRectF();
}

std::vector<Stroke> DrawingOverlay::strokesSnapshot() const {
    std::lock_guard lock(snapshotLock_);
    return snapshot_;
}

void DrawingOverlay::publish() {
    if (!canvas_) return;
    std::vector<Stroke> next = canvas_->committed;
    if (canvas_->inProgress) next.push_back(*canvas_->inProgress);
    std::lock_guard lock(snapshotLock_);
    snapshot_ = std::move(next);
}

void DrawingOverlay::strokeCommitted(const Stroke& stroke) {
    if (!referenceTime_) return;
    const double t = now() - *referenceTime_;
    if (onStrokeCompleted) onStrokeCompleted(stroke, t);
}

} // namespace quillora::recording::session
