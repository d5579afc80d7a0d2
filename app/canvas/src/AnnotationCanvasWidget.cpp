#include "quillora/canvas/AnnotationCanvasWidget.h"
#include "quillora/canvas/BubbleTextEdit.h"

#include "quillora/annotation/BundledFont.h"
#include "quillora/annotation/QtPainter.h"
#include "quillora/platform/RgbaImage.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QMimeData>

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

KeyEvent translateKey(int key, Qt::KeyboardModifiers modifiers, const QString& text) {
    KeyEvent e;
    e.modifiers = translateModifiers(modifiers);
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

QtScheduler::QtScheduler() { clock_.start(); }

double QtScheduler::now() const { return static_cast<double>(clock_.nsecsElapsed()) / 1e9; }

Scheduler::TimerID QtScheduler::schedule(double delay, std::function<void()> action) {
    TimerID id = ++next_;
    auto* timer = new QTimer();
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, timer, [this, id, timer, action = std::move(action)] {
        timers_.erase(id);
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
    if (it->second) it->second->deleteLater();
    timers_.erase(it);
}

// --- widget ---------------------------------------------------------------------------------------

AnnotationCanvasWidget::AnnotationCanvasWidget(std::shared_ptr<AnnotationState> state, QWidget* parent,
                                               std::shared_ptr<tools::text::HighlightTextDetector> highlightDetector)
    : QAbstractScrollArea(parent), scheduler_(std::make_shared<QtScheduler>()),
      controller_(std::make_unique<CanvasController>(std::move(state), scheduler_, std::move(highlightDetector))) {
    annotation::installBundledTextLayout();
    installCanvasAccessibility();
    controller_->setHost(this);
    chrome_ = std::make_unique<CanvasChromeView>(*this);
    controller_->setChromeHost(chrome_.get());
    viewport()->setMouseTracking(true);
    // Fingers draw and navigate through the canvas's own recognisers; the scroll area's own
    // panning gesture would move the view a second time.
    viewport()->setAttribute(Qt::WA_AcceptTouchEvents);
    viewport()->ungrabGesture(Qt::PanGesture);
    controller_->setTouchHost(this);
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
    controller_->setTouchHost(nullptr);
    controller_->setChromeControlHitTest(nullptr);
    controller_->setChromeHost(nullptr);
    chrome_.reset();
    controller_->setHost(nullptr);
}

void AnnotationCanvasWidget::setImage(std::shared_ptr<const platform::RgbaImage> image, Size whiteboardSize) {
    image_ = std::move(image);
    if (image_) {
        background_ = QImage(image_->pixels.data(), image_->width, image_->height, image_->width * 4,
                             QImage::Format_RGBA8888)
                          .copy();
        Size size{double(image_->width), double(image_->height)};
        controller_->setImage(image_, size, Rect(Point{}, size));
        setAccessibleName(QString::fromStdString(controller_->accessibilityLabel()));
    } else {
        background_ = QImage();
        controller_->setImage(nullptr, whiteboardSize, Rect());
        setAccessibleName(QString::fromStdString(controller_->accessibilityLabel()));
    }
    updateScrollBars();
    updateMagnificationLimits();
    viewport()->update();
}

void AnnotationCanvasWidget::setMagnification(double m) {
    magnification_ = std::clamp(m, 0.05, 5.0);
    updateScrollBars();
    viewport()->update();
}

QPoint AnnotationCanvasWidget::canvasOrigin() const {
    // Along an axis where the canvas is smaller than the viewport there is nothing to scroll: the
    // canvas sits in the middle (whole pixels, so the image is not resampled by a half pixel).
    const Size s = controller_->canvasSize();
    const QSize v = viewport()->size();
    const int w = int(std::ceil(s.width * magnification_)), h = int(std::ceil(s.height * magnification_));
    const int x = w < v.width() ? -((v.width() - w) / 2) : horizontalScrollBar()->value();
    const int y = h < v.height() ? -((v.height() - h) / 2) : verticalScrollBar()->value();
    return {x, y};
}

Point AnnotationCanvasWidget::toCanvas(QPointF p) const {
    const QPoint o = canvasOrigin();
    return {(p.x() + o.x()) / magnification_, (p.y() + o.y()) / magnification_};
}

QPointF AnnotationCanvasWidget::toViewport(Point p) const {
    const QPoint o = canvasOrigin();
    return {p.x * magnification_ - o.x(), p.y * magnification_ - o.y()};
}

void AnnotationCanvasWidget::updateScrollBars() {
    Size s = controller_->canvasSize();
    QSize v = viewport()->size();
    horizontalScrollBar()->setRange(0, std::max(0, int(std::ceil(s.width * magnification_)) - v.width()));
    verticalScrollBar()->setRange(0, std::max(0, int(std::ceil(s.height * magnification_)) - v.height()));
    horizontalScrollBar()->setPageStep(v.width());
    verticalScrollBar()->setPageStep(v.height());
    reportViewport();
}

// Scrolls by the least amount that brings the rect into the viewport (its top left first when it
// does not fit).
void AnnotationCanvasWidget::scrollRectToVisible(const editor::Rect& rect) {
    const QRectF r(toViewport(Point{rect.minX(), rect.minY()}), toViewport(Point{rect.maxX(), rect.maxY()}));
    const QSize v = viewport()->size();
    auto shift = [](double low, double high, int extent) {
        if (low < 0) return low;
        if (high > extent) return std::min(high - extent, low);
        return 0.0;
    };
    const int dx = int(std::floor(shift(r.left(), r.right(), v.width())));
    const int dy = int(std::floor(shift(r.top(), r.bottom(), v.height())));
    if (dx) horizontalScrollBar()->setValue(horizontalScrollBar()->value() + dx);
    if (dy) verticalScrollBar()->setValue(verticalScrollBar()->value() + dy);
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

void AnnotationCanvasWidget::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    updateScrollBars();
    updateMagnificationLimits();
}

void AnnotationCanvasWidget::scrollContentsBy(int, int) {
    reportViewport();
    viewport()->update();
}

void AnnotationCanvasWidget::paintEvent(QPaintEvent*) {
    QSize size = viewport()->size();
    if (buffer_.size() != size) buffer_ = QImage(size, QImage::Format_ARGB32_Premultiplied);
    ViewportPaint view{canvasOrigin(), magnification_, background_.isNull() ? nullptr : &background_};
    paintCanvasViewport(*controller_, buffer_, view, &caches_);
    QPainter out(viewport());
    out.drawImage(0, 0, buffer_);
}

QImage AnnotationCanvasWidget::renderImage() const {
    Size s = controller_->canvasSize();
    QImage image(int(std::ceil(s.width)), int(std::ceil(s.height)), QImage::Format_ARGB32_Premultiplied);
    const auto& c = controller_->canvasColor;
    image.fill(QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha)));
    if (!background_.isNull()) {
        QPainter p(&image);
        Rect r = controller_->imageRect();
        p.drawImage(QRectF(r.minX(), r.minY(), r.width(), r.height()), background_);
    }
    annotation::QtPainter painter(image);
    controller_->drawAnnotations(painter, Rect::null(), true);
    return image;
}

void AnnotationCanvasWidget::mousePressEvent(QMouseEvent* event) {
    if (isTouchMouseEvent(event)) return event->accept();
    if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(event);
    setFocus(Qt::MouseFocusReason);
    controller_->mouseDown(toCanvas(event->position()), translateModifiers(event->modifiers()), clickCount_);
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
    if (event->buttons() & Qt::LeftButton)
        controller_->mouseDragged(toCanvas(event->position()), translateModifiers(event->modifiers()));
    else
        controller_->mouseMoved(toCanvas(event->position()));
}

void AnnotationCanvasWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (isTouchMouseEvent(event)) return event->accept();
    if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mouseReleaseEvent(event);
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
        if (key->key() == Qt::Key_Escape ||
            ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && mods.has(ModifierFlags::command))) {
            controller_->commitTextEditing(1);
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
    // The text view's frame inside the bubble (Part 5.202), down to the bubble's lower edge so the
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
    // draws them (Part 5.202): the first line starts that much lower. Not an edit to undo.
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
    editor_->moveCursor(QTextCursor::End);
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

void AnnotationCanvasWidget::textEditorClosed() {
    if (!editor_) return;
    syncingEditor_ = true;
    editor_->hide();
    editor_->clear();
    syncingEditor_ = false;
    setFocus(Qt::OtherFocusReason);
}

} // namespace quillora::canvas
