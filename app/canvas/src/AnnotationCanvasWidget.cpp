#include "quillora/canvas/AnnotationCanvasWidget.h"
#include "quillora/canvas/BubbleTextEdit.h"

#include "quillora/annotation/BundledFont.h"
#include "quillora/annotation/QtPainter.h"
#include "quillora/platform/RgbaImage.h"
#include "quillora/platform/desktop/DesktopPreferences.h"
#include "quillora/platform/desktop/Workspace.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QCoreApplication>
#include <QThreadPool>
#include <QWindow>

#include "quillora/canvas/CanvasAccessibility.h"
#include "quillora/canvas/CanvasCursors.h"
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QFontMetricsF>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFrame>
#include <QScrollBar>
#include <QTimer>
#include <QVariantAnimation>

#include <cmath>

namespace quillora::canvas {

using namespace editor;

ModifierFlags translateModifiers(Qt::KeyboardModifiers m) {
    std::uint32_t bits = 0;
    if (m & Qt::ShiftModifier) bits |= ModifierFlags::shift;
    if (m & Qt::ControlModifier) bits |= ModifierFlags::command;
    if (m & Qt::AltModifier) bits |= ModifierFlags::option;
    if (m & Qt::MetaModifier) bits |= ModifierFlags::control;
    if (m & Qt::KeypadModifier) bits |= ModifierFlags::numericPad;
    return ModifierFlags(bits);
}

bool capsLockHeld(const QKeyEvent& event) {
    constexpr quint32 x11LockMask = 0x2;
    return (event.nativeModifiers() & x11LockMask) != 0;
}

KeyEvent translateKey(int key, Qt::KeyboardModifiers modifiers, const QString& text, bool capsLock) {
    KeyEvent e;
    e.modifiers = translateModifiers(modifiers);
    if (capsLock) e.modifiers = e.modifiers.with(ModifierFlags::capsLock);
    switch (key) {
    case Qt::Key_Left: e.keyCode = KeyCode::leftArrow; e.modifiers = e.modifiers.with(ModifierFlags::function); break;
    case Qt::Key_Right: e.keyCode = KeyCode::rightArrow; e.modifiers = e.modifiers.with(ModifierFlags::function); break;
    case Qt::Key_Up: e.keyCode = KeyCode::upArrow; e.modifiers = e.modifiers.with(ModifierFlags::function); break;
    case Qt::Key_Down: e.keyCode = KeyCode::downArrow; e.modifiers = e.modifiers.with(ModifierFlags::function); break;
    case Qt::Key_Return: e.keyCode = KeyCode::returnKey; break;
    case Qt::Key_Enter: e.keyCode = KeyCode::keypadEnter; break;
    case Qt::Key_Backspace: e.keyCode = KeyCode::deleteKey; break;
    case Qt::Key_Delete: e.keyCode = KeyCode::forwardDelete; break;
    case Qt::Key_Escape: e.keyCode = KeyCode::escape; break;
    case Qt::Key_Tab: case Qt::Key_Backtab: e.keyCode = KeyCode::tab; break;
    case Qt::Key_Space: e.keyCode = KeyCode::space; break;
    default: break;
    }
    e.characters = text.toStdString();
    e.charactersIgnoringModifiers = e.characters;
    // The key's own character, whatever Ctrl, Alt or Meta made of the text (Ctrl+V types
    // U+0016): lower case unless Shift is held, as the editor's shortcut tables expect.
    if (key >= Qt::Key_Space && key <= Qt::Key_AsciiTilde) {
        char c = static_cast<char>(key);
        if (c >= 'A' && c <= 'Z' && !(modifiers & Qt::ShiftModifier)) c = static_cast<char>(std::tolower(c));
        e.charactersIgnoringModifiers = std::string(1, c);
    }
    return e;
}

// --- scheduler ------------------------------------------------------------------------------------

QtScheduler::QtScheduler() : owner_(std::make_unique<QObject>()) { clock_.start(); }

QtScheduler::~QtScheduler() { cancelAll(); }

double QtScheduler::now() const { return static_cast<double>(clock_.nsecsElapsed()) / 1e9; }

Scheduler::TimerID QtScheduler::schedule(double delay, std::function<void()> action) {
    TimerID id = ++next_;
    auto* timer = new QTimer(owner_.get());
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, timer, [this, id, timer, action = std::move(action)] {
        timers_.erase(id);
        // Out of the scheduler's hands before the action runs: the action may end the scheduler.
        timer->setParent(nullptr);
        timer->deleteLater();
        action();
    });
    timers_[id] = timer;
    timer->start(static_cast<int>(std::lround(std::max(delay, 0.0) * 1000)));
    return id;
}

void QtScheduler::cancel(TimerID id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    if (it->second) delete it->second.data(); // a stopped timer never fires; deleting it drops its action
    timers_.erase(it);
}

void QtScheduler::cancelAll() {
    auto timers = std::move(timers_);
    timers_.clear();
    for (auto& [id, timer] : timers) delete timer.data();
}

// --- background work --------------------------------------------------------------------------------

namespace {
// Runs `work` on the GUI thread's event loop (from any thread).
void onGuiThread(std::function<void()> work) {
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}
} // namespace

void QtBackgroundRunner::run(std::function<DetailImage()> work, std::function<void(DetailImage)> done) {
    QThreadPool::globalInstance()->start([work = std::move(work), done = std::move(done)]() mutable {
        // An exception must not leave the pool thread (it would end the program): a failed
        // decode is an image that did not load.
        DetailImage image;
        try {
            image = work();
        } catch (const std::exception&) {
            image = nullptr;
        } catch (...) {
            image = nullptr;
        }
        onGuiThread([done = std::move(done), image = std::move(image)]() mutable { done(std::move(image)); });
    });
}

// --- widget ---------------------------------------------------------------------------------------

AnnotationCanvasCore::AnnotationCanvasCore(std::shared_ptr<AnnotationState> state,
                                           std::shared_ptr<tools::text::HighlightTextDetector> highlightDetector)
    : scheduler_(std::make_shared<QtScheduler>()),
      controller_(std::make_unique<CanvasController>(std::move(state), scheduler_, std::move(highlightDetector))) {}

AnnotationCanvasWidget::AnnotationCanvasWidget(std::shared_ptr<AnnotationState> state, QWidget* parent,
                                               std::shared_ptr<tools::text::HighlightTextDetector> highlightDetector)
    : AnnotationCanvasCore(std::move(state), std::move(highlightDetector)), QAbstractScrollArea(parent) {
    annotation::installBundledTextLayout();
    installCanvasAccessibility();
    controller_->setHost(this);
    chrome_ = std::make_unique<CanvasChromeView>(*this);
    controller_->setChromeHost(chrome_.get());
    detail_ = std::make_unique<ImageDetailLoader>(*controller_, scheduler_, std::make_shared<QtBackgroundRunner>(),
                                                  [this](DetailImage image) { startTextDetection(std::move(image)); });
    viewport()->setMouseTracking(true);
    // Fingers draw and navigate through the canvas's own recognisers; the scroll area's own
    // panning gesture would move the view a second time.
    viewport()->setAttribute(Qt::WA_AcceptTouchEvents);
    viewport()->ungrabGesture(Qt::PanGesture);
    controller_->setTouchHost(this);
    // The machine going to sleep or the screen locking takes back a gesture in progress.
    auto& notices = platform::desktop::WorkspaceNotices::shared();
    connect(&notices, &platform::desktop::WorkspaceNotices::willSleep, this, [this] { cancelInteraction(); });
    connect(&notices, &platform::desktop::WorkspaceNotices::screensDidSleep, this, [this] { cancelInteraction(); });
    // Reduce motion turned on while something moves: it ends where it was going.
    connect(&platform::desktop::MotionPreference::shared(), &platform::desktop::MotionPreference::changed, this,
            [this](bool reduce) {
                if (!reduce) return;
                if (zoomAnimation_) zoomAnimation_->setCurrentTime(zoomAnimation_->duration());
                controller_->endMotion();
            });
    controller_->setChromeControlHitTest([this](Point p) {
        QWidget* child = viewport()->childAt(toViewport(p).toPoint());
        return child && child != editor_ && !editor_->isAncestorOf(child);
    });
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setFocusProxy(this);
    setObjectName("annotationCanvas");
    setAccessibleName(QString::fromStdString(controller_->accessibilityLabel()));
    editor_ = new BubbleTextEdit(viewport());
    editor_->setAcceptRichText(false);
    editor_->setObjectName("bubbleTextEditor");
    editor_->setAccessibleName("Note text");
    editor_->setFrameShape(QFrame::NoFrame);
    editor_->setStyleSheet("background: transparent;");
    editor_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    editor_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    editor_->hide();
    editor_->installEventFilter(this);
    connect(editor_, &QTextEdit::textChanged, this, [this] {
        if (syncingEditor_) return;
        editorModelText_ = editor_->toPlainText().toStdString();
        controller_->setEditorText(editorModelText_);
        placeEditor();
    });
}

AnnotationCanvasWidget::~AnnotationCanvasWidget() {
    // From here on nothing reaches this view: the controller's notices go to a host that ignores
    // them, its timers are stopped, a detail load or background reduction in flight is dropped,
    // and the text editor goes first so its focus-out cannot commit into a half-gone view. The
    // controller itself lives on (AnnotationCanvasCore) until Qt has finished tearing down.
    *alive_ = false;
    controller_->setTouchHost(nullptr);
    controller_->setChromeControlHitTest(nullptr);
    controller_->setChromeHost(nullptr);
    chrome_.reset();
    controller_->setHost(nullptr);
    detail_.reset();
    scheduler_->cancelAll();
    if (editor_) {
        editor_->removeEventFilter(this);
        disconnect(editor_, nullptr, this, nullptr);
        delete editor_;
        editor_ = nullptr;
    }
}

void AnnotationCanvasWidget::setBackground(const platform::RgbaImage* image) {
    const std::uint64_t generation = ++backgroundGeneration_;
    if (!image || image->empty()) {
        background_.reset();
        return;
    }
    // Level 0 now (a conversion the first paint needs anyway); the reductions off the GUI thread.
    auto pyramid = std::make_shared<BackgroundPyramid>(
        QImage(image->pixels.data(), image->width, image->height, qsizetype(image->stride()), QImage::Format_RGBA8888));
    background_ = pyramid;
    if (pyramid->hasLevels()) return;
    std::weak_ptr<bool> alive = alive_;
    QImage level0 = pyramid->image();
    QThreadPool::globalInstance()->start([this, alive, generation, level0] {
        auto full = std::make_shared<BackgroundPyramid>(level0, true);
        onGuiThread([this, alive, generation, full] {
            if (alive.expired() || generation != backgroundGeneration_) return; // gone, or another image
            background_ = full;
            viewport()->update();
        });
    });
}

void AnnotationCanvasWidget::setImage(std::shared_ptr<const platform::RgbaImage> image, Size whiteboardSize) {
    if (image) {
        const Size points{double(image->width), double(image->height)};
        return showImage(std::move(image), points);
    }
    image_.reset();
    setBackground(nullptr);
    controller_->setImage(nullptr, whiteboardSize, Rect());
    setAccessibleName(QString::fromStdString(controller_->accessibilityLabel()));
    updateScrollBars();
    // A new whiteboard starts at its top left, or centred along an axis where it fits the viewport.
    const Size s = controller_->canvasSize();
    const QSize v = viewport()->size();
    horizontalScrollBar()->setValue(canvasScrollRange(s.width * magnification_, v.width(), true).minimum);
    verticalScrollBar()->setValue(canvasScrollRange(s.height * magnification_, v.height(), true).minimum);
    updateMagnificationLimits();
    viewport()->update();
}

void AnnotationCanvasWidget::showImage(std::shared_ptr<const platform::RgbaImage> image, Size points) {
    image_ = std::move(image);
    setBackground(image_.get());
    // The working area around the image: annotations may reach well past its edges.
    controller_->setImageSize(points);
    controller_->setImage(image_, controller_->canvasSize(), controller_->imageRect());
    setAccessibleName(QString::fromStdString(controller_->accessibilityLabel()));
    updateScrollBars();
    // A new image starts with its middle in the middle of the view.
    centreOn(controller_->imageRect().center());
    updateMagnificationLimits();
    viewport()->update();
}

void AnnotationCanvasWidget::cancelInteraction() {
    controller_->cancelTouchInput();
    viewport()->update();
}

void AnnotationCanvasWidget::startTextDetection(DetailImage image) {
    // The image rectangle stays: only the pixels that fill it change.
    image_ = image;
    setBackground(image_.get());
    controller_->setImage(image_, controller_->canvasSize(), controller_->imageRect());
    viewport()->update();
    if (image && onBackgroundImageChanged) onBackgroundImageChanged(image);
}

void AnnotationCanvasWidget::zoomDidChange() {
    // Magnified pixels are drawn nearest-neighbour above magnification 1, smoothed otherwise
    // (paintCanvasViewport); the sharper detail follows the new size.
    detail_->requestImageDetail(magnification_, windowBackingScale());
}

std::optional<double> AnnotationCanvasWidget::windowBackingScale() const {
    const QWidget* top = window();
    if (!top || !top->windowHandle()) return std::nullopt;
    return backingScale_;
}

void AnnotationCanvasWidget::viewDidChangeBackingProperties() {
    const QWidget* top = window();
    backingScale_ = top && top->windowHandle() ? viewport()->devicePixelRatioF() : 1.0;
    controller_->backingScale = backingScale_;
    viewport()->update();
    detail_->requestImageDetail(magnification_, windowBackingScale());
}

void AnnotationCanvasWidget::watchScreen() {
    QWindow* handle = window() ? window()->windowHandle() : nullptr;
    if (!handle || handle == watchedWindow_) return;
    if (watchedWindow_) disconnect(watchedWindow_, nullptr, this, nullptr);
    watchedWindow_ = handle;
    connect(handle, &QWindow::screenChanged, this, [this] { viewDidChangeBackingProperties(); });
}

bool AnnotationCanvasWidget::event(QEvent* event) {
    // Qt tells a widget that its window moved to another screen with this event; the window's
    // own signal (watchScreen) covers the rest.
    if (event->type() == QEvent::ScreenChangeInternal) viewDidChangeBackingProperties();
    return QAbstractScrollArea::event(event);
}

void AnnotationCanvasWidget::showEvent(QShowEvent* event) {
    QAbstractScrollArea::showEvent(event);
    watchScreen();
    if (viewport()->devicePixelRatioF() != backingScale_ || !watchedWindow_) viewDidChangeBackingProperties();
}

void AnnotationCanvasWidget::setMagnification(double m) {
    const double previous = magnification_;
    // The canvas point in the middle of the viewport stays there.
    const QSize v = viewport()->size();
    const Point centre = toCanvas(QPointF(v.width() / 2.0, v.height() / 2.0));
    magnification_ = std::clamp(m, 0.05, 5.0);
    updateScrollBars();
    if (magnification_ != previous) {
        centreOn(centre);
        zoomDidChange();
    }
}

Point AnnotationCanvasWidget::toCanvas(QPointF p) const {
    const QPoint o = canvasOrigin();
    return {(p.x() + o.x()) / magnification_, (p.y() + o.y()) / magnification_};
}

QPointF AnnotationCanvasWidget::toViewport(Point p) const {
    const QPoint o = canvasOrigin();
    return {p.x * magnification_ - o.x(), p.y * magnification_ - o.y()};
}

void AnnotationCanvasWidget::reportViewport() {
    Point o = toCanvas(QPointF(0, 0));
    controller_->setViewport(magnification_, Rect(o, Size{viewport()->width() / magnification_,
                                                          viewport()->height() / magnification_}));
    placeEditor();
    // Scrolling, zooming and resizing move the floating chrome with the canvas.
    if (chrome_) {
        chrome_->viewportResized();
        controller_->layoutSelectionChrome();
    }
}

void AnnotationCanvasWidget::scrollContentsBy(int, int) {
    reportViewport();
    viewport()->update();
}

void AnnotationCanvasWidget::paintEvent(QPaintEvent*) {
    // The canvas is painted in device pixels: one buffer pixel per screen pixel on a dense screen.
    const double ratio = viewport()->devicePixelRatioF();
    if (ratio != backingScale_ && window() && window()->windowHandle()) {
        // The ratio changed without a screen change (the screen's own scale): follow it.
        QTimer::singleShot(0, this, [this] { viewDidChangeBackingProperties(); });
    }
    const QSize logical = viewport()->size();
    const QSize size(int(std::ceil(logical.width() * ratio)), int(std::ceil(logical.height() * ratio)));
    if (buffer_.size() != size) buffer_ = QImage(size, QImage::Format_ARGB32_Premultiplied);
    const QPoint origin = canvasOrigin();
    ViewportPaint view{QPoint(int(std::lround(origin.x() * ratio)), int(std::lround(origin.y() * ratio))), magnification_,
                       background_.get(), ratio};
    paintCanvasViewport(*controller_, buffer_, view, &caches_);
    QPainter out(viewport());
    if (ratio == 1) out.drawImage(0, 0, buffer_);
    else out.drawImage(QRectF(QPointF(0, 0), QSizeF(size) / ratio), buffer_);
}

QImage AnnotationCanvasWidget::renderImage() const {
    Size s = controller_->canvasSize();
    QImage image(int(std::ceil(s.width)), int(std::ceil(s.height)), QImage::Format_ARGB32_Premultiplied);
    const auto& c = controller_->canvasColor;
    image.fill(QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha)));
    if (background_ && !background_->isNull()) {
        QPainter p(&image);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        Rect r = controller_->imageRect();
        p.drawImage(QRectF(r.minX(), r.minY(), r.width(), r.height()), background_->image());
    }
    annotation::QtPainter painter(image);
    controller_->drawAnnotations(painter, Rect::null(), true);
    return image;
}

bool AnnotationCanvasWidget::pressBringsWindowForward() const {
    // The window is not active yet (the press activates it), or the window manager activated it
    // for this very click: nothing else reached the window between the activation and the press.
    if (!isActiveWindow()) return true;
    return activatedForPress_.isValid() && activatedForPress_.elapsed() < 500;
}

void AnnotationCanvasWidget::mousePressEvent(QMouseEvent* event) {
    if (isTouchMouseEvent(event)) return event->accept();
    if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(event);
    const bool firstMouse = pressBringsWindowForward();
    activatedForPress_.invalidate();
    // The text and counter tools do not take the click that brings the window forward: it places
    // no note and no counter. The rest of that click goes nowhere either.
    const ToolType tool = controller_->state().currentToolType();
    if (firstMouse && (tool == ToolType::text || tool == ToolType::counter)) {
        swallowingClick_ = true;
        setFocus(Qt::MouseFocusReason);
        return event->accept();
    }
    swallowingClick_ = false;
    setFocus(Qt::MouseFocusReason);
    controller_->mouseDown(toCanvas(event->position()), translateModifiers(event->modifiers()), clickCount_, firstMouse);
    clickCount_ = 1;
    viewport()->update();
}

void AnnotationCanvasWidget::mouseDoubleClickEvent(QMouseEvent* event) {
    if (isTouchMouseEvent(event)) return event->accept();
    clickCount_ = 2;
    mousePressEvent(event);
}

void AnnotationCanvasWidget::mouseMoveEvent(QMouseEvent* event) {
    if (isTouchMouseEvent(event)) return event->accept();
    if (swallowingClick_) return event->accept();
    if (!(event->buttons() & Qt::LeftButton)) activatedForPress_.invalidate();
    if (event->buttons() & Qt::LeftButton)
        controller_->mouseDragged(toCanvas(event->position()), translateModifiers(event->modifiers()));
    else
        controller_->mouseMoved(toCanvas(event->position()));
}

void AnnotationCanvasWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (isTouchMouseEvent(event)) return event->accept();
    if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mouseReleaseEvent(event);
    if (swallowingClick_) {
        swallowingClick_ = false;
        return event->accept();
    }
    controller_->mouseUp(toCanvas(event->position()));
    viewport()->update();
}

void AnnotationCanvasWidget::enterEvent(QEnterEvent* event) {
    applyCursorRect();
    QAbstractScrollArea::enterEvent(event);
}

void AnnotationCanvasWidget::applyCursorRect() {
    if (auto cursor = controller_->cursorRectCursor()) cursorChanged(*cursor);
}

void AnnotationCanvasWidget::leaveEvent(QEvent* event) {
    controller_->mouseExited(toCanvas(viewport()->mapFromGlobal(QCursor::pos())));
    QAbstractScrollArea::leaveEvent(event);
}

void AnnotationCanvasWidget::keyPressEvent(QKeyEvent* event) {
    activatedForPress_.invalidate();
    if (event->key() == Qt::Key_Shift || event->key() == Qt::Key_Alt || event->key() == Qt::Key_Control ||
        event->key() == Qt::Key_Meta) {
        controller_->flagsChanged(translateModifiers(event->modifiers()));
        return;
    }
    auto mods = translateModifiers(event->modifiers());
    if (mods.has(ModifierFlags::command) && event->key() == Qt::Key_Z) {
        if (mods.has(ModifierFlags::shift)) controller_->redo();
        else controller_->undo();
        viewport()->update();
        return;
    }
    if (mods.has(ModifierFlags::command) && event->key() == Qt::Key_A) return controller_->selectAll();
    if (mods.has(ModifierFlags::command) && event->key() == Qt::Key_D) return controller_->duplicateActionTargets();
    if (!controller_->keyDown(translateKey(event->key(), event->modifiers(), event->text())))
        QAbstractScrollArea::keyPressEvent(event);
    viewport()->update();
}

void AnnotationCanvasWidget::keyReleaseEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Shift || event->key() == Qt::Key_Alt || event->key() == Qt::Key_Control ||
        event->key() == Qt::Key_Meta)
        controller_->flagsChanged(translateModifiers(event->modifiers()));
    QAbstractScrollArea::keyReleaseEvent(event);
}

void AnnotationCanvasWidget::contextMenuEvent(QContextMenuEvent* event) {
    auto items = controller_->contextMenuItems(toCanvas(event->pos()));
    // Away from a converted shape there is nothing to offer: a Qt widget has no standard menu of
    // its own to fall back on (no Cut/Copy/Paste or services a view inherits), so no menu opens.
    if (items.empty()) return;
    QMenu menu(this);
    menu.addAction(QString::fromStdString(items.front()), this, [this] {
        controller_->keepAsDrawing();
        viewport()->update();
    });
    menu.exec(event->globalPos());
}

bool AnnotationCanvasWidget::eventFilter(QObject* watched, QEvent* event) {
    if (watched == editor_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        auto mods = translateModifiers(key->modifiers());
        // Escape keeps the typed text (never a cancel): the editor's own commit.
        if (key->key() == Qt::Key_Escape ||
            ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && mods.has(ModifierFlags::command))) {
            controller_->commitTextEditing(2);
            viewport()->update();
            return true;
        }
    }
    if (watched == editor_ && event->type() == QEvent::FocusOut && controller_->isTextEditing()) {
        auto* focus = static_cast<QFocusEvent*>(event);
        if (focus->reason() != Qt::PopupFocusReason) {
            controller_->commitTextEditing(2);
            viewport()->update();
        }
    }
    return QAbstractScrollArea::eventFilter(watched, event);
}

// --- host -----------------------------------------------------------------------------------------

void AnnotationCanvasWidget::needsDisplay() {
    viewport()->update();
    syncEditorFromModel();
}

void AnnotationCanvasWidget::syncEditorFromModel() {
    // Text the canvas put into the editor itself (the first key typed onto an arrow, its own undo)
    // reaches the text field.
    const auto& model = controller_->textEditor();
    if (!model || !editor_ || syncingEditor_ || editor_->isHidden() || model->text == editorModelText_) return;
    editorModelText_ = model->text;
    syncingEditor_ = true;
    editor_->setPlainText(QString::fromStdString(model->text));
    styleEditorText(true);
    editor_->moveCursor(QTextCursor::End);
    syncingEditor_ = false;
    placeEditor();
}

void AnnotationCanvasWidget::cursorChanged(const ToolCursor& cursor) {
    viewport()->setCursor(qtCursor(cursor, devicePixelRatioF()));
}

void AnnotationCanvasWidget::becomeFirstResponder() {
    if (!controller_->isTextEditing()) setFocus(Qt::OtherFocusReason);
}

void AnnotationCanvasWidget::placeEditor() {
    const auto& model = controller_->textEditor();
    if (!model || !editor_) return;
    // The text view's frame inside the bubble, down to the bubble's lower edge so the
    // last line is never clipped by the text field's own line spacing.
    const Rect text = model->geometry.textViewFrame;
    const Point top{model->origin.x + text.minX(), model->origin.y + text.minY()};
    const double height = std::max(text.height(), model->origin.y + model->size.height - top.y);
    const QPointF origin = toViewport(top);
    if (!syncingEditor_) {
        syncingEditor_ = true;
        styleEditorText(false);
        syncingEditor_ = false;
    }
    editor_->setGeometry(QRectF(origin.x(), origin.y(), text.width() * magnification_, height * magnification_)
                             .toAlignedRect());
}

void AnnotationCanvasWidget::styleEditorText(bool opening) {
    const auto& model = controller_->textEditor();
    if (!model || !editor_) return;
    const double size = model->fontSize * magnification_;
    if (!opening && size == editorTextSize_) return;
    editorTextSize_ = size;
    // Canvas points are pixels at 100 %, whatever the screen's dots per inch.
    QFont font = annotation::bundledFont(Font{size, FontWeight::medium});
    font.setPointSizeF(size * 72.0 / std::max(1, editor_->logicalDpiY()));
    if (editor_->font() != font) editor_->setFont(font);
    // Lines 1.15 times the font's height apart with the extra space above each line, as the note
    // draws them: the first line starts that much lower. Not an edit to undo.
    auto* document = editor_->document();
    document->setUndoRedoEnabled(false);
    const QFontMetricsF metrics(font, editor_);
    QTextFrameFormat frame = document->rootFrame()->frameFormat();
    frame.setMargin(0);
    frame.setTopMargin(0.15 * (metrics.ascent() + metrics.descent()));
    document->rootFrame()->setFrameFormat(frame);
    // The field puts each baseline one ascent below its line's top; the caret spans the capitals.
    editor_->setCaretMetrics(metrics.ascent(), model->geometry.caretCapHeight * magnification_, 2 * magnification_);
    if (opening) {
        QTextCursor all(document);
        all.select(QTextCursor::Document);
        QTextBlockFormat block;
        block.setLineHeight(115, QTextBlockFormat::ProportionalHeight);
        all.mergeBlockFormat(block);
    }
    document->setUndoRedoEnabled(true);
}

void AnnotationCanvasWidget::textEditorOpened() {
    const auto& model = controller_->textEditor();
    syncingEditor_ = true;
    QPalette palette = editor_->palette();
    palette.setColor(QPalette::Text, QColor::fromRgbF(float(model->textColor.red), float(model->textColor.green),
                                                      float(model->textColor.blue)));
    editor_->setPalette(palette);
    editor_->document()->setDocumentMargin(0);
    QTextOption option = editor_->document()->defaultTextOption();
    switch (model->geometry.alignment) {
    case NoteAlignment::left: option.setAlignment(Qt::AlignLeft); break;
    case NoteAlignment::center: option.setAlignment(Qt::AlignHCenter); break;
    case NoteAlignment::right: option.setAlignment(Qt::AlignRight); break;
    }
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    editor_->document()->setDefaultTextOption(option);
    editor_->setPlainText(QString::fromStdString(model->text));
    editorModelText_ = model->text;
    styleEditorText(true);
    syncingEditor_ = false;
    placeEditor();
    editor_->show();
    editor_->setFocus(Qt::OtherFocusReason);
    placeCaret();
}

void AnnotationCanvasWidget::placeCaret() {
    const auto& model = controller_->textEditor();
    if (!model || !editor_) return;
    if (!model->caretPoint) {
        editor_->moveCursor(QTextCursor::End);
        return;
    }
    // The insertion point nearest the click, limited to the text.
    const QPointF inEditor = toViewport(*model->caretPoint) - QPointF(editor_->geometry().topLeft());
    QTextCursor cursor = editor_->cursorForPosition(inEditor.toPoint());
    cursor.clearSelection();
    editor_->setTextCursor(cursor);
    editor_->ensureCursorVisible();
}

std::optional<std::string> AnnotationCanvasWidget::pasteboardString() const {
    const QMimeData* data = QGuiApplication::clipboard() ? QGuiApplication::clipboard()->mimeData() : nullptr;
    if (!data || !data->hasText()) return std::nullopt;
    return data->text().toStdString();
}

bool AnnotationCanvasWidget::isFirstResponder() const {
    const QWidget* focus = QApplication::focusWidget();
    return !focus || focus == this || focus == viewport();
}

bool AnnotationCanvasWidget::hasAttachedSheet() const {
    const QWidget* modal = QApplication::activeModalWidget();
    return modal && modal != window();
}

void AnnotationCanvasWidget::textEditorTextInserted() {
    const auto& model = controller_->textEditor();
    if (!model || !editor_) return;
    syncingEditor_ = true;
    editor_->setPlainText(QString::fromStdString(model->text));
    syncingEditor_ = false;
    editor_->moveCursor(QTextCursor::End);
    placeEditor();
}

void AnnotationCanvasWidget::cropApplied() {
    if (onApplyCrop) onApplyCrop();
}

void AnnotationCanvasWidget::showWholeImage() {
    if (onShowWholeImage) onShowWholeImage();
}

void AnnotationCanvasWidget::toolbarNeedsValidation() {
    if (onValidateToolbar) onValidateToolbar();
}

std::optional<double> AnnotationCanvasWidget::sourcePixelsPerPoint() const {
    if (!detail_) return std::nullopt;
    return detail_->sourcePixelsPerPoint(controller_->savedDocumentPixelScale(), windowBackingScale());
}

void AnnotationCanvasWidget::textEditorClosed() {
    if (!editor_) return;
    syncingEditor_ = true;
    editor_->hide();
    editor_->clear();
    syncingEditor_ = false;
    setFocus(Qt::OtherFocusReason);
}

} // namespace quillora::canvas
