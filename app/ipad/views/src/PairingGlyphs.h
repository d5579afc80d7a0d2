#pragma once
// What the pairing pages draw themselves: the iPad (landscape) and the laptop of the celebration and
// the sell page, the feature symbols of the sell page, and a small indeterminate progress indicator.
#include <QColor>
#include <QPainter>
#include <QTimer>
#include <QWidget>
#include <optional>

namespace quillora::ipad::views {

enum class PairingGlyph { iPadLandscape, iPad, laptop, pencilAndScribble, syncArrows };

// Draws the glyph in outline, centred in `box` at the box's aspect, with strokes `lineWidth` wide.
void drawPairingGlyph(QPainter& painter, PairingGlyph glyph, const QRectF& box, const QColor& colour, qreal lineWidth);

// A glyph as a widget of a fixed size, in a colour of its palette (read as it paints, so a palette
// set by the page's host applies).
class PairingGlyphView final : public QWidget {
public:
    PairingGlyphView(PairingGlyph glyph, QSize size, QPalette::ColorRole role, qreal lineWidth, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    PairingGlyph glyph_;
    QPalette::ColorRole role_;
    qreal lineWidth_;
};

// The small spinning arc of work under way, turning only while shown.
class ProgressSpinner final : public QWidget {
public:
    // In `colour`, or without one in the palette's "mid" colour.
    explicit ProgressSpinner(std::optional<QColor> colour = std::nullopt, QWidget* parent = nullptr);
    bool isSpinning() const { return timer_.isActive(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    std::optional<QColor> colour_;
    QTimer timer_;
    int angle_ = 0;
};

} // namespace quillora::ipad::views
