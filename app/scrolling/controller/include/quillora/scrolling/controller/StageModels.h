#pragma once
// The parts of the capture stage that decide without drawing: where the card and the pill go on a
// screen, the pill's model (status, which indicator, whether Save acts) and the live stack's
// strips with their pace, glides and trimming. The widgets in CaptureStage.cpp paint from these;
// tests drive them with their own clock.
#include "quillora/capture/region/Geometry.h"

#include <QImage>
#include <QPixmap>
#include <QRect>

class QPainter;

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillora::scrolling::controller {

namespace cr = capture::region;

// What the pill says: words, the kind of state they describe, and a progress when there is one.
struct CaptureStatus {
    enum class Tone { waiting, live, held, saving };
    std::string words;
    Tone tone = Tone::waiting;
    std::optional<double> progress;

    // "Capturing 42%" for a progress of 0.42 (clamped to 0...1, halves away from zero; a value
    // that is not a number counts as 0).
    static CaptureStatus capturing(double progress);
    bool operator==(const CaptureStatus&) const = default;
};

namespace stage {

inline constexpr double pillWidth = 356;
inline constexpr double pillHeight = 44;
inline constexpr double cardWidth = 200;
inline constexpr double cardMargin = 52; // room for the card's shadow on every side

// The pill: centred on the screen's work area, 20 points above its bottom edge.
cr::GRect pillRect(const cr::GRect& workArea);
// The card (without its shadow margins) beside the capture area: right of it, else left of it,
// else 24 points in from the work area's right edge over the area; its top 12 points below the
// area's top unless its bottom would come within 72 points of the work area's bottom.
cr::GRect cardRect(const cr::GRect& capture, const cr::GRect& workArea);
// The card's panel: the card grown by the shadow margins.
cr::GRect cardPanelRect(const cr::GRect& card);
// The hole's corners: the radius when the hole is at least twice as wide and high, else square.
double holeRadius(const cr::GRect& hole, double cornerRadius);

// A spring animation from 0 to 1: `response` is the period of its undamped swing (seconds),
// `dampingFraction` 1 for no overshoot and below 1 for a small one. Its value `t` seconds after it
// started (0 before, 1 once settled).
double springValue(double t, double response, double dampingFraction);
// Whether the spring is at rest `t` seconds after it started (within 0.1 % of 1 and for good).
bool springSettled(double t, double response, double dampingFraction);
// The live card's opacity `t` seconds after it began to appear: 0 to 1 over 0.3 s, easing out
// (quick at first, slowing into full), 0 before and 1 after.
double cardAppearOpacity(double t);
// The pulsing dot's opacity `t` seconds after it appeared: from full down to 0.35 and back, each
// way easing in and out over 0.8 s, without end (1 at 0, 0.35 at 0.8, 1 again at 1.6).
double pulsingDotOpacity(double t);

// The pill's springs: appearing, a change of status, a pressed button.
inline constexpr double shownResponse = 0.42, shownDamping = 0.8;
inline constexpr double statusResponse = 0.34, statusDamping = 0.86;
inline constexpr double pressResponse = 0.22, pressDamping = 0.7;

enum class Indicator { progressRing, turningArc, pulsingDot, amberDot };

// What the pill shows and runs. Publishes (calls `changed`) only when the status differs.
class CapturePillModel {
public:
    const CaptureStatus& status() const { return status_; }
    bool updateStatus(const CaptureStatus& next);
    bool isShown() const { return isShown_; }
    void setShown(bool shown);
    int publishes() const { return publishes_; }

    static Indicator indicatorFor(const CaptureStatus& status);
    static bool saveEnabled(const CaptureStatus& status);
    bool saveEnabled() const;

    std::function<void()> onSave = [] {};
    std::function<void()> onCancel = [] {};
    std::function<void()> changed;

private:
    CaptureStatus status_{"Getting ready", CaptureStatus::Tone::waiting, std::nullopt};
    bool isShown_ = false;
    int publishes_ = 0;
};

// The live stack: strips of the joined image in a card 200 points wide. Rows come in a rendition
// 400 pixels wide, so two rows make one point.
class LiveStack {
public:
    struct Strip {
        QImage image;
        double y = 0; // in content coordinates, points
        double height = 0;
    };

    void begin(bool growsUp, double height, double scale);
    // Adds a strip; answers the glide it starts (0 for the first strip of a stack).
    double addPiece(QImage image, std::int64_t top, std::int64_t bottom, bool eased, double now);

    // What is on screen at `now`, animations included.
    double visibleHeightAt(double now) const;
    double contentOffsetAt(double now) const;
    bool animatingAt(double now) const;

    double pace() const { return pace_; }
    double arrived() const { return arrived_; }
    double maximumHeight() const { return maximumHeight_; }
    double placedHeight() const { return placedHeight_; }
    double placedContent() const { return placedContent_; }
    int glides() const { return glides_; }
    bool growsUp() const { return growsUp_; }
    const std::deque<Strip>& strips() const { return strips_; }

    // Where the newest strip shows at `now` in the panel, cut to the card; empty when it is out of
    // sight. Adding a strip while nothing moves changes only these pixels.
    QRectF newestStripRect(double now) const;

private:
    struct Motion {
        double from = 0, to = 0, start = 0, duration = 0;
        bool easeOut = false, easeInOut = false;
        double valueAt(double now) const;
        bool runningAt(double now) const { return now < start + duration; }
    };
    void place(bool eased, double arrived, double glide, double now);

    double maximumHeight_ = 0;
    double scale_ = 1; // device pixels a point: strips are kept at the card's size
    bool growsUp_ = false;
    double arrived_ = 0;
    double pace_ = 0.45;
    std::optional<double> lastPiece_;
    double placedHeight_ = 0;
    double placedContent_ = 0;
    int glides_ = 0;
    std::optional<Motion> grow_;
    std::vector<Motion> slides_; // additive content motions, from (previous − new offset) to 0
    std::deque<Strip> strips_;
};

// Paints the card of a stack inside a panel whose card sits `cardMargin` from the top-left: its
// shadow (with `shadow`), dark rounded background, the strips that reach into it and the outline.
// Shadow, background and outline are drawn once per card size and device scale into pictures kept
// here; a card of another height is put together from their top and bottom. Only `dirty` (panel
// coordinates) is painted, so a new strip costs about a copy of its own pixels.
class CardPainter {
public:
    void paint(QPainter& painter, const LiveStack& stack, double now, double opacity, bool shadow, const QRect& dirty);
    // Times the pictures were drawn (once per size, scale and shadow).
    int drawnPictures() const { return drawn_; }

private:
    void prepare(double height, double largest, double scale, bool shadow);
    void drawSliced(QPainter& painter, const QPixmap& picture, double height, const QRect& dirty) const;

    QPixmap back_;    // shadow and rounded background
    QPixmap outline_; // the outline alone, drawn over the strips
    double height_ = -1;
    double scale_ = 0;
    bool shadow_ = false;
    int drawn_ = 0;
};

// The whole card at once (a fresh painter each call: for one-off pictures).
void paintCard(QPainter& painter, const LiveStack& stack, double now, double opacity, bool shadow);

} // namespace stage
} // namespace quillora::scrolling::controller
