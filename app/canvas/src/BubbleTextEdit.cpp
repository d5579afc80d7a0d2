#include "quillora/canvas/BubbleTextEdit.h"
#include "quillora/editorcontrols/ChromeOverlay.h"
#include "quillora/platform/desktop/DesktopPreferences.h"

#include <QAbstractTextDocumentLayout>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimerEvent>

#include <algorithm>
#include <cmath>

namespace quillora::canvas {

BubbleTextEdit::BubbleTextEdit(QWidget* parent) : QTextEdit(parent) {
    // The field's own caret stays invisible; this one is drawn over it in paintEvent.
    setCursorWidth(0);
    connect(this, &QTextEdit::cursorPositionChanged, this, [this] { restartBlink(); });
    connect(this, &QTextEdit::textChanged, this, [this] { restartBlink(); });
    // The desktop's reduce-motion switch reaches an open note at once: its caret stops blinking
    // and stands, or starts blinking again.
    connect(&platform::desktop::MotionPreference::shared(), &platform::desktop::PortalPreference::changed, this,
            [this] { restartBlink(); });
}

bool BubbleTextEdit::reducesMotion() {
    return editorcontrols::ConnectionHandleButton::reduceMotion() ||
           platform::desktop::MotionPreference::shared().reducesMotion();
}

bool BubbleTextEdit::hasComposingText() const {
    const QTextLayout* layout = textCursor().block().layout();
    return layout && !layout->preeditAreaText().isEmpty();
}

void BubbleTextEdit::inputMethodEvent(QInputMethodEvent* event) {
    QTextEdit::inputMethodEvent(event);
    const bool composing = hasComposingText();
    if (composing == watchingKeys_) return;
    watchingKeys_ = composing;
    // The application's filters see keys before the field does, the windows' key handling among
    // them; the filter installed last runs first, so this one goes ahead of theirs while the
    // composition lasts.
    if (composing) qApp->installEventFilter(this);
    else qApp->removeEventFilter(this);
}

bool BubbleTextEdit::eventFilter(QObject* watched, QEvent* event) {
    if (watched != this || deliveringKey_) return QTextEdit::eventFilter(watched, event);
    const auto type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride)
        return QTextEdit::eventFilter(watched, event);
    if (!hasComposingText()) return QTextEdit::eventFilter(watched, event);
    if (type == QEvent::ShortcutOverride) {
        // The key belongs to the composition, not to a shortcut of the window.
        event->accept();
        return true;
    }
    deliveringKey_ = true;
    QTextEdit::event(event);
    deliveringKey_ = false;
    // Taken by the field even when it does nothing with it: a key the field ignores would
    // otherwise travel on to the canvas, which would close the note.
    event->accept();
    return true;
}

void BubbleTextEdit::setCaretMetrics(double baselineOffset, double capHeight, double width) {
    if (baselineOffset == caretBaselineOffset_ && capHeight == caretCapHeight_ && width == caretWidth_) return;
    caretBaselineOffset_ = baselineOffset;
    caretCapHeight_ = capHeight;
    caretWidth_ = width;
    restartBlink();
}

QRectF BubbleTextEdit::caretRect() const {
    const QTextCursor cursor = textCursor();
    const QTextBlock block = cursor.block();
    const QTextLayout* layout = block.layout();
    const int position = cursor.position() - block.position();
    const QTextLine line = layout ? layout->lineForTextPosition(position) : QTextLine();
    QRectF lineRect;
    if (line.isValid()) {
        const QPointF blockTop = document()->documentLayout()->blockBoundingRect(block).topLeft();
        lineRect = QRectF(blockTop.x() + line.cursorToX(position), blockTop.y() + line.y(), 0, line.height());
    } else {
        lineRect = cursorRect(cursor);
        lineRect.setWidth(0);
        lineRect.translate(horizontalScrollBar()->value(), verticalScrollBar()->value());
    }
    lineRect.translate(-horizontalScrollBar()->value(), -verticalScrollBar()->value());
    return caretRectForLine(lineRect);
}

QRectF BubbleTextEdit::caretRectForLine(const QRectF& line) const {
    double scale = devicePixelRatioF();
    if (scale <= 0) scale = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->devicePixelRatio() : 2;
    if (scale <= 0) scale = 2;
    const double cap = caretCapHeight_ > 0 ? caretCapHeight_ : line.height();
    const double baseline = caretBaselineOffset_ > 0 ? caretBaselineOffset_ : line.height();
    // On whole device pixels of the window, so the bar is crisp wherever the field sits. The text
    // is drawn on a baseline rounded to a whole pixel; the bar stands on that same row.
    const QWidget* top = window();
    const QPointF offset = viewport()->mapTo(top, QPointF(0, 0));
    auto snapped = [scale](double v, double (*round)(double)) { return round(std::round(v * scale * 1e6) / 1e6) / scale; };
    const double base = snapped(line.top() + baseline + offset.y(), std::round);
    const double x = snapped(line.left() + offset.x(), std::floor);
    const double y = snapped(base - cap, std::floor);
    const double w = std::max(snapped(caretWidth_, std::ceil), 2 / scale);
    const double h = std::max(snapped(cap, std::ceil), 1 / scale);
    return QRectF(x, y, w, h).translated(-offset);
}

void BubbleTextEdit::paintEvent(QPaintEvent* event) {
    QTextEdit::paintEvent(event);
    if (!caretShown_) return;
    const QRectF caret = caretRect();
    QPainter painter(viewport());
    painter.fillRect(caret, palette().color(QPalette::Text));
    lastCaret_ = caret;
}

void BubbleTextEdit::timerEvent(QTimerEvent* event) {
    if (event->timerId() != blink_.timerId()) {
        QTextEdit::timerEvent(event);
        return;
    }
    setCaretShown(!caretShown_);
}

void BubbleTextEdit::focusInEvent(QFocusEvent* event) {
    QTextEdit::focusInEvent(event);
    restartBlink();
}

void BubbleTextEdit::focusOutEvent(QFocusEvent* event) {
    QTextEdit::focusOutEvent(event);
    blink_.stop();
    setCaretShown(false);
}

// Typing or moving the caret shows it at once and starts the blink over.
void BubbleTextEdit::restartBlink() {
    blink_.stop();
    if (!hasFocus() || isReadOnly()) {
        setCaretShown(false);
        return;
    }
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    // While the desktop reduces motion the caret stands still.
    if (flash >= 2 && !reducesMotion()) blink_.start(flash / 2, this);
    invalidateCaret(lastCaret_);
    setCaretShown(true);
}

void BubbleTextEdit::setCaretShown(bool shown) {
    caretShown_ = shown;
    // Turning off repaints what lies under the bar: the bubble behind the transparent field shows
    // again. The old place is repainted too when the caret moved.
    invalidateCaret(lastCaret_);
    invalidateCaret(caretRect());
    if (!shown) lastCaret_ = QRectF();
}

void BubbleTextEdit::invalidateCaret(const QRectF& rect) {
    if (rect.isNull()) return;
    viewport()->update(rect.adjusted(-1, -1, 1, 1).toAlignedRect());
}

} // namespace quillora::canvas
