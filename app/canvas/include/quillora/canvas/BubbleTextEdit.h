#pragma once

#include <QBasicTimer>
#include <QRectF>
#include <QTextEdit>

namespace quillora::canvas {

// The note editor's text field. It draws its own caret instead of the line-high bar of the text
// field: as tall as the font's capitals, standing on the baseline of its line, on whole device
// pixels, blinking on its own timer. With the line spacing of a note, a line-high bar would reach
// into the space between lines.
class BubbleTextEdit final : public QTextEdit {
public:
    explicit BubbleTextEdit(QWidget* parent = nullptr);

    // Set by the editor's layout, in viewport pixels: the baseline's distance from the top of a
    // line and the capitals' height. Zero or less stands for the height of the line.
    void setCaretMetrics(double baselineOffset, double capHeight, double width);
    double caretBaselineOffset() const { return caretBaselineOffset_; }
    double caretCapHeight() const { return caretCapHeight_; }

    // Where the caret is drawn, in the viewport's coordinates.
    QRectF caretRect() const;
    bool caretShown() const { return caretShown_; }
    // Whether the caret blinks: it stands still while the desktop reduces motion.
    bool caretBlinks() const { return blink_.isActive(); }
    static bool reducesMotion();

    // Whether an input method is composing text in the field (its pre-edit text is not empty).
    // While it is, keys typed go to the field before the window's key handling sees them, so
    // Return or Escape finish the composition instead of closing the note.
    bool hasComposingText() const;

protected:
    void inputMethodEvent(QInputMethodEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    QRectF caretRectForLine(const QRectF& line) const;
    void restartBlink();
    void setCaretShown(bool shown);
    void invalidateCaret(const QRectF& rect);

    double caretBaselineOffset_ = 0;
    double caretCapHeight_ = 0;
    double caretWidth_ = 2;
    bool caretShown_ = false;
    QRectF lastCaret_;
    QBasicTimer blink_;
    bool watchingKeys_ = false;
    bool deliveringKey_ = false;
};

} // namespace quillora::canvas
