#pragma once
// What the pairing pages draw themselves: the iPad (landscape) and the laptop of the celebration and
// the sell page, the feature symbols of the sell page, and a small indeterminate progress indicator.
#include <QColor>
#include <QPainter>
#include <QTimer>
#include <QWidget>

namespace quillora::ipad::views {

enum class PairingGlyph { iPadLandscape, iPad, laptop, pencilAndScribble, syncArrows };

// Draws the glyph in outline, centred in `box` at the box's aspect, with strokes `lineWidth` wide.
void drawPairingGlyph(QPainter& painter, PairingGlyph glyph, const QRectF& box, const QColor& colour, qreal lineWidth);

// A glyph as a widget of a fixed size.
class PairingGlyphView final : public QWidget {
public:
    PairingGlyphView(PairingGlyph glyph, QSize size, QColor colour, qreal lineWidth, QWidget* parent = nullptr);
    void setColour(QColor colour);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    PairingGlyph glyph_;
    QColor colour_;
    qreal lineWidth_;
};

// The small spinning arc of work under way, turning only while shown.
class ProgressSpinner final : public QWidget {
public:
    explicit ProgressSpinner(QColor colour, QWidget* parent = nullptr);
    bool isSpinning() const { return timer_.isActive(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    QColor colour_;
    QTimer timer_;
    int angle_ = 0;
};

} // namespace quillora::ipad::views
