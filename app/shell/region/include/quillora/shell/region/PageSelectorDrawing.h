#pragma once
// What the page selector view paints over its screen, and its crosshair cursor.
// The overlay is drawn into a transparent layer (view coordinates, y downwards) that the view then
// lays over the frozen screen: the dimming, the clear (and tinted) holes of the highlighted or
// chosen target, the outlines, the dragged area with its pixel size, the hover label and the hint.
#include "quillora/capture/region/ScrollTarget.h"

#include <QColor>
#include <QCursor>
#include <QFont>
#include <QImage>
#include <QPainterPath>
#include <QRectF>
#include <QString>
#include <functional>
#include <optional>
#include <string>

class QPainter;

namespace quillora::shell::region {

namespace cr = quillora::capture::region;

// The view's state fields that the drawing reads.
struct SelectorDrawState {
    double dim = 0;                 // alpha of the black dimming
    bool chosen = false;
    std::optional<QRectF> shown;    // the highlight as drawn now
    double chosenRadius = 0;
    bool tinted = false;
    std::optional<QRectF> dragRect; // the dragged area, once past its threshold
    std::optional<cr::CaptureTarget> target;
    bool holdToPick = false;
    bool onBack = false;            // the owner set onBack
    bool wholeWindow = false;
    double backingScale = 2;        // the window's pixels per point; 2 when the view has no window
    QColor accent{0, 122, 255};     // the system's accent colour
    // Drawn straight over the opaque frozen screen instead of into a transparent layer: a hole is
    // then the screen left undimmed, and the least fill (there only so that a transparent panel
    // keeps the mouse; at most one level of 255 on an opaque picture) is left out.
    bool overBackdrop = false;
    // Over the frozen screen: the caller has dimmed everything outside this rect itself, so the
    // dimming is painted only inside it (none when the rect is empty).
    std::optional<QRectF> dimOnlyWithin;
};

struct SelectorDrawCallbacks {
    std::function<std::string(const cr::CaptureTarget&)> labelFor;
    std::function<std::optional<double>(std::uint32_t)> cornerRadius;
};

// The least fill: black at alpha 0.004, painted wherever nothing darker is so the panel keeps
// receiving the mouse.
QColor selectorHitColor();

// A rect with corner radius r: rounded only when r > 0 and the rect is at least 2r wide and 2r high.
QPainterPath selectorShape(const QRectF& rect, double radius);

// The badge box for a text of the given size centred on `centre`: its origin at the centre minus
// half the size, each rounded (halves away from zero), minus (10, 5); 20 wider and 10 higher.
QRectF badgeRect(QSizeF textSize, QPointF centre);

// Where the hover label's badge (text of `textSize`) is centred for a highlight `shown` on a view
// of `bounds`: its left edge 12 inside the highlight's left edge, its middle 24 above the
// highlight's top when the badge fits on the view there, else 24 above the highlight's bottom.
QPointF hoverLabelCentre(const QRectF& shown, QSizeF textSize, const QRectF& bounds);

// The hover label of the state's highlighted target on a view of `bounds`: its text and its badge's
// centre; none without a highlight or a target.
struct HoverLabel {
    QString text;
    QPointF centre;
    QRectF box; // the badge, as `badgeRect` gives it
};
std::optional<HoverLabel> hoverLabel(const SelectorDrawState& state, const SelectorDrawCallbacks& callbacks, const QRectF& bounds);

// "1200 × 800": the area's width and height times the scale, each truncated.
QString sizeBadgeText(const QRectF& area, double scale);

// The one-line hint at the bottom of each screen.
QString selectorHint(bool holdToPick, bool onBack, bool wholeWindow);

QFont hoverLabelFont();
QFont sizeBadgeFont();
QFont hintFont();

// The undimmed hole the state shows (the chosen target, the dragged area or the hovered target,
// with its corner radius), or none.
std::optional<QPainterPath> selectorHole(const SelectorDrawState& state, const SelectorDrawCallbacks& callbacks);

// Paints the overlay of a view with `bounds` into `painter`: a transparent layer, or the frozen
// screen itself with `overBackdrop`.
void drawPageSelector(QPainter& painter, const QRectF& bounds, const SelectorDrawState& state,
                      const SelectorDrawCallbacks& callbacks);

// The crosshair image, 32 x 32 points, drawn at `devicePixelRatio`, and the cursor made from it
// once (hot spot at (15, 15)).
QImage selectorCrosshairImage(qreal devicePixelRatio = 1);
// Draws the badges' texts once in a small picture, so the fonts are loaded before a picker first
// shows (the first text a process draws costs tens of milliseconds). Once per process.
void warmUpSelectorDrawing();
const QCursor& selectorCrosshairCursor();

} // namespace quillora::shell::region
