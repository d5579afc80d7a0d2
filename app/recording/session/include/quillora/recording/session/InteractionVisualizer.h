#pragma once
// Input made visible over a recorded screen: a soft halo around the pointer, a ring growing and
// fading at each click (0.6 s), and a centred row of keystroke badges fading over 1.2 s. The
// recording session keeps one and stops it at every teardown; nothing in a session starts it.
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <optional>
#include <vector>

namespace quillora::recording::session {

struct VisualizerClick {
    QPointF position; // view coordinates: bottom-left origin, y up
    double createdAt = 0;
};
struct VisualizerKeystroke {
    QString glyph;
    double createdAt = 0;
};

// One click ring at `age` seconds: radius 12 → 36 and alpha 1 → 0 over 0.6 s; none after.
struct ClickRing {
    double radius = 0;
    double alpha = 0;
};
std::optional<ClickRing> clickRing(double age);

// The badge row: widths max(text + 24, 36), 36 high, 8 apart, centred, bottom edge at 18 % of the
// view's height (y up); alpha 1 − age / 1.2.
struct Badge {
    QRectF rect;
    double alpha = 0;
};
std::vector<Badge> badgeRow(const std::vector<double>& textWidths, const std::vector<double>& ages, QSizeF view);

// Redraws every frame (about 60 a second) while it is shown, so rings grow and badges fade with
// no other trigger; hidden, it does not draw on its own.
class VisualizerCanvas final : public QWidget {
public:
    explicit VisualizerCanvas(QWidget* parent = nullptr);
    QPointF cursor;
    bool hasCursor = false;
    std::vector<VisualizerClick> clicks;
    std::vector<VisualizerKeystroke> keystrokes;
    // Stops the frame clock and forgets the clicks and keystrokes; the cursor stays.
    void reset();
    bool frameClockRunning() const { return frameClock_.isActive(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    QTimer frameClock_;
};

class InteractionVisualizer {
public:
    bool showCursorHalo = true;
    bool showClickPulse = true;
    bool showKeystrokes = true;
    void stop();
    ~InteractionVisualizer() { stop(); }

private:
    QPointer<VisualizerCanvas> canvas_;
};

} // namespace quillora::recording::session
