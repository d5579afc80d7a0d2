// The edit bar's zoom segments strip, its drawn symbols and its two kinds of buttons.
#include "quillora/canvas/CanvasCursors.h"
#include "quillora/recordingcore/ZoomGestures.h"
#include "quillora/viewer/ViewerViews.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QLineF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace quillora::viewer {

namespace {
// An opacity outside 0 to 1 gives an invalid colour, so callers keep to that range.
QColor white(double opacity) { return QColor::fromRgbF(1, 1, 1, float(opacity)); }

// The light cyan of the zoom blocks.
QColor blockColour(double opacity) { return QColor::fromRgbF(0.30f, 0.81f, 0.96f, float(opacity)); }

// Works on a copy of the widget's font and keeps its family. Setting the size in pixels keeps text
// in step with the pixel distances used in the layouts below.
QFont labelFont(const QFont& base, int pixels, QFont::Weight weight) {
    QFont f = base;
    f.setPixelSize(pixels);
    f.setWeight(weight);
    return f;
}
} // namespace

// ---- Symbols --------------------------------------------------------------------------------------

void paintSymbol(QPainter& p, Symbol symbol, const QRectF& box, const QColor& colour, double weight) {
    // The symbol gets the largest square that fits, centred in the box. A box 20 wide and 14 high
    // gives s = 14 and starts 3 to the right of the box's left edge, so the shape is never
    // stretched.
    const double s = std::min(box.width(), box.height());
    if (s <= 0) return;
    const QPointF o(box.center().x() - s / 2, box.center().y() - s / 2);
    // Points of the symbol's unit square.
    const auto at = [&](double x, double y) { return QPointF(o.x() + x * s, o.y() + y * s); };
    const auto rect = [&](double x, double y, double w, double h) { return QRectF(at(x, y), QSizeF(w * s, h * s)); };
    // The painter belongs to the caller, and the hint set next must not leak into its later
    // drawing. Each case therefore ends in break, not return, so that the restore at the end is
    // reached.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The stroke grows with the symbol but never gets thinner than one unit. With s = 16 and a
    // weight of 1.2 it is 16 * 0.09 * 1.2 = 1.73.
    QPen pen(colour, std::max(1.0, s * 0.09 * weight));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    const auto stroke = [&](const QPainterPath& path) { p.strokePath(path, pen); };
    const auto fill = [&](const QPainterPath& path) {
        p.fillPath(path, colour);
        // A thin outline in the same colour rounds the corners of filled shapes.
        QPen edge = pen;
        edge.setWidthF(std::max(1.0, s * 0.06));
        p.strokePath(path, edge);
    };
    // A circular arrow around the middle with "10" drawn inside: the back one turns anticlockwise
    // with its head at the top left, the forward one clockwise with its head at the top right.
    const auto tenSeconds = [&](bool forward) {
        // Qt counts arc angles anticlockwise from three o'clock, so the sign alone mirrors the
        // whole arrow. Backward starts at 100 degrees and sweeps 300 to end at 40; forward starts
        // at 80 and sweeps -300 to end at 140. Either way a gap of 60 degrees stays open beside
        // the head.
        const double dir = forward ? -1 : 1;
        QPainterPath arc;
        const QRectF ring = rect(0.06, 0.06, 0.88, 0.88);
        // From just beside the top round the far side and back to the top.
        arc.arcMoveTo(ring, 90 + dir * 10);
        arc.arcTo(ring, 90 + dir * 10, dir * 300);
        stroke(arc);
        QPainterPath head;
        // The tip lies on the top of the ring, and both barbs trail to the side that dir gives: to
        // the right for backward, so the head points left, and to the left for forward.
        const QPointF tip = at(0.5 - dir * 0.02, 0.06);
        head.moveTo(tip + QPointF(dir * 0.16 * s, -0.12 * s));
        head.lineTo(tip);
        head.lineTo(tip + QPointF(dir * 0.16 * s, 0.12 * s));
        stroke(head);
        QPen thin = pen;
        thin.setWidthF(std::max(1.0, s * 0.075 * weight));
        QPainterPath one;
        one.moveTo(at(0.30, 0.40));
        one.lineTo(at(0.38, 0.34));
        one.lineTo(at(0.38, 0.68));
        p.strokePath(one, thin);
        QPainterPath zero;
        zero.addRoundedRect(rect(0.49, 0.34, 0.2, 0.34), 0.1 * s, 0.1 * s);
        p.strokePath(zero, thin);
    };
    const auto speaker = [&]() {
        QPainterPath body;
        body.moveTo(at(0.06, 0.36));
        body.lineTo(at(0.24, 0.36));
        body.lineTo(at(0.48, 0.14));
        body.lineTo(at(0.48, 0.86));
        body.lineTo(at(0.24, 0.64));
        body.lineTo(at(0.06, 0.64));
        body.closeSubpath();
        fill(body);
    };
    switch (symbol) {
    case Symbol::xmark: {
        QPainterPath path;
        path.moveTo(at(0.2, 0.2));
        path.lineTo(at(0.8, 0.8));
        path.moveTo(at(0.8, 0.2));
        path.lineTo(at(0.2, 0.8));
        stroke(path);
        break;
    }
    case Symbol::checkmark: {
        QPainterPath path;
        path.moveTo(at(0.1, 0.55));
        path.lineTo(at(0.38, 0.82));
        path.lineTo(at(0.92, 0.18));
        stroke(path);
        break;
    }
    case Symbol::play: {
        QPainterPath path;
        path.moveTo(at(0.24, 0.12));
        path.lineTo(at(0.86, 0.5));
        path.lineTo(at(0.24, 0.88));
        path.closeSubpath();
        fill(path);
        break;
    }
    case Symbol::pause: {
        QPainterPath path;
        path.addRoundedRect(rect(0.22, 0.12, 0.18, 0.76), 0.04 * s, 0.04 * s);
        path.addRoundedRect(rect(0.60, 0.12, 0.18, 0.76), 0.04 * s, 0.04 * s);
        fill(path);
        break;
    }
    case Symbol::goBackward10: tenSeconds(false); break;
    case Symbol::goForward10: tenSeconds(true); break;
    case Symbol::scissors: {
        QPainterPath rings;
        rings.addEllipse(at(0.27, 0.76), 0.15 * s, 0.15 * s);
        rings.addEllipse(at(0.73, 0.76), 0.15 * s, 0.15 * s);
        QPainterPath blades;
        // Each blade starts at one ring and ends above the other, so the two lines cross at the
        // middle, x = 0.5.
        blades.moveTo(at(0.35, 0.63));
        blades.lineTo(at(0.78, 0.06));
        blades.moveTo(at(0.65, 0.63));
        blades.lineTo(at(0.22, 0.06));
        stroke(rings);
        stroke(blades);
        break;
    }
    case Symbol::textQuote: {
        QPainterPath path;
        path.moveTo(at(0.12, 0.16));
        path.lineTo(at(0.12, 0.84));
        path.moveTo(at(0.34, 0.22));
        path.lineTo(at(0.9, 0.22));
        path.moveTo(at(0.34, 0.5));
        path.lineTo(at(0.9, 0.5));
        path.moveTo(at(0.34, 0.78));
        path.lineTo(at(0.7, 0.78));
        stroke(path);
        break;
    }
    case Symbol::speakerWave: {
        speaker();
        QPainterPath waves;
        for (double r : {0.2, 0.36}) {
            const QRectF ring(at(0.5 - r, 0.5 - r), QSizeF(2 * r * s, 2 * r * s));
            // Each wave runs from -40 to 40 degrees, the side facing right, on a circle around the
            // middle of the square. The move before each arc keeps the two apart; arcTo alone
            // would join them with a line.
            waves.arcMoveTo(ring, -40);
            waves.arcTo(ring, -40, 80);
        }
        stroke(waves);
        break;
    }
    case Symbol::speakerSlash: {
        speaker();
        QPainterPath slash;
        slash.moveTo(at(0.62, 0.32));
        slash.lineTo(at(0.94, 0.68));
        slash.moveTo(at(0.94, 0.32));
        slash.lineTo(at(0.62, 0.68));
        stroke(slash);
        break;
    }
    case Symbol::expand: {
        QPainterPath path;
        // Up and left from the middle, and down and right, each ending in a corner head.
        path.moveTo(at(0.42, 0.42));
        path.lineTo(at(0.12, 0.12));
        path.moveTo(at(0.12, 0.44));
        path.lineTo(at(0.12, 0.12));
        path.lineTo(at(0.44, 0.12));
        path.moveTo(at(0.58, 0.58));
        path.lineTo(at(0.88, 0.88));
        path.moveTo(at(0.88, 0.56));
        path.lineTo(at(0.88, 0.88));
        path.lineTo(at(0.56, 0.88));
        stroke(path);
        break;
    }
    case Symbol::backdrop: {
        QPainterPath frame;
        frame.addRoundedRect(rect(0.06, 0.16, 0.88, 0.68), 0.12 * s, 0.12 * s);
        stroke(frame);
        QPainterPath inner;
        inner.addRoundedRect(rect(0.24, 0.32, 0.52, 0.36), 0.05 * s, 0.05 * s);
        // Filled directly and not through the fill helper, whose outline would widen the shape by
        // half a pen on every side and eat into the gap to the frame.
        p.fillPath(inner, colour);
        break;
    }
    }
    p.restore();
}

// ---- ChromeButton ---------------------------------------------------------------------------------

ChromeButton::ChromeButton(Symbol symbol, double iconSize, int side, QWidget* parent)
    : QToolButton(parent), symbol_(symbol), iconSize_(iconSize) {
    setFixedSize(side, side);
    // A click leaves the keyboard focus where it was, so keys keep going to the widget that had
    // it.
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
}

void ChromeButton::setSymbol(Symbol symbol) {
    // Setting the symbol already shown costs no repaint, so callers may set it as often as they
    // like.
    if (symbol == symbol_) return;
    symbol_ = symbol;
    update();
}

// Draws the whole button itself and never calls the base class, so the style adds no frame, text
// or pressed look. Any further state that should show has to be drawn here.
void ChromeButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Hovering is tracked even while the button is disabled, so the enabled check is what keeps a
    // disabled button from lighting up.
    const bool lit = hovering_ && isEnabled();
    if (lit) {
        QPainterPath square;
        square.addRoundedRect(QRectF(rect()), 8, 8);
        p.fillPath(square, white(0.10));
    }
    const QRectF box(width() / 2.0 - iconSize_ / 2, height() / 2.0 - iconSize_ / 2, iconSize_, iconSize_);
    // Disabled (a skip with no room left) it is drawn faint.
    paintSymbol(p, symbol_, box, !isEnabled() ? white(0.3) : lit ? white(1) : white(0.85), 1.2);
}

void ChromeButton::enterEvent(QEnterEvent* event) {
    hovering_ = true;
    update();
    QToolButton::enterEvent(event);
}

void ChromeButton::leaveEvent(QEvent* event) {
    hovering_ = false;
    update();
    QToolButton::leaveEvent(event);
}

// ---- EditChip -------------------------------------------------------------------------------------

EditChip::EditChip(std::optional<QString> title, Symbol symbol, std::optional<QString> help, QWidget* parent)
    : QToolButton(parent), title_(std::move(title)), symbol_(symbol) {
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
    // Painting uses title_, not this text; it only gives the underlying button the same label.
    if (title_) setText(*title_);
    setHelp(std::move(help));
    // The size is measured from title_ and the font at this point, so the title has to be in place
    // before this call.
    setFixedSize(sizeHint());
}

void EditChip::setHelp(std::optional<QString> help) {
    // Help comes first, then the title, then nothing. Help that is given but empty still wins over
    // the title, because only its presence is tested.
    const QString shown = help ? *help : title_ ? *title_ : QString();
    setToolTip(shown);
    setAccessibleName(shown);
}

void EditChip::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    update();
}

QFont EditChip::titleFont() const { return labelFont(font(), 12, QFont::Medium); }

QSize EditChip::sizeHint() const {
    // A slot of 16 for the symbol, a gap of 7 before the title and 12 of padding on both sides.
    // Without a title that is 40 wide; a title 50.3 wide gives 97.3, rounded up to 98 so the text
    // is not cut. paintEvent repeats these numbers, so change both together.
    double label = 16;
    if (title_) label += 7 + QFontMetricsF(titleFont()).horizontalAdvance(*title_);
    return QSize(int(std::ceil(label + 2 * 12)), 32);
}

void EditChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 8, 8);
    if (active_) p.fillPath(shape, white(0.15));
    else if (hovering_) p.fillPath(shape, white(0.08));
    const QColor ink = active_ || hovering_ ? white(1) : white(0.78);
    const double symbolSide = 13;
    // The symbol is smaller than its slot and centred in it: it starts at 12 + 1.5 = 13.5, and at
    // a height of 32 its top is at 9.5.
    paintSymbol(p, symbol_, QRectF(12 + (16 - symbolSide) / 2, height() / 2.0 - symbolSide / 2, symbolSide, symbolSide), ink);
    if (title_) {
        p.setFont(titleFont());
        p.setPen(ink);
        p.drawText(QRectF(12 + 16 + 7, 0, width() - (12 + 16 + 7), height()), Qt::AlignVCenter | Qt::AlignLeft, *title_);
    }
}

void EditChip::enterEvent(QEnterEvent* event) {
    hovering_ = true;
    update();
    QToolButton::enterEvent(event);
}

void EditChip::leaveEvent(QEvent* event) {
    hovering_ = false;
    update();
    QToolButton::leaveEvent(event);
}

// ---- SegmentsStrip --------------------------------------------------------------------------------

SegmentsStrip::SegmentsStrip(QWidget* parent) : QWidget(parent) {
    setObjectName("segmentsStrip");
    // Hovering a block shows its handles and its cursor without a button held.
    setMouseTracking(true);
    // The animation is a child of the strip and is deleted with it. It only drives hintOpacity_,
    // which paintEvent reads; refresh decides when it runs.
    hintFade_ = new QVariantAnimation(this);
    hintFade_->setDuration(180);
    hintFade_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(hintFade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        hintOpacity_ = v.toDouble();
        update();
    });
}

// At least 1, and duration() is at least 0.001, so converting between pixels and seconds never
// divides by zero, even before the strip is laid out or has a state.
double SegmentsStrip::stripWidth() const { return std::max(1, width()); }
double SegmentsStrip::duration() const { return state ? std::max(state->duration, 0.001) : 0.001; }

void SegmentsStrip::refresh() {
    // The hint belongs to a strip that has a state but no segments yet; with no state at all it
    // stays hidden.
    const bool show = state && state->segments.empty();
    if (hintShown_ != show) {
        const double target = show ? 1 : 0;
        if (!hintShown_) {
            // The first look has the hint as it is, without a fade.
            hintOpacity_ = target;
        } else {
            hintFade_->stop();
            // Starts from the opacity reached so far, so a change in the middle of a fade turns
            // round smoothly and does not jump.
            hintFade_->setStartValue(hintOpacity_);
            hintFade_->setEndValue(target);
            hintFade_->start();
        }
        hintShown_ = show;
    }
    update();
}

// Returns a copy, which stays valid when the state's list changes.
std::optional<rc::ZoomSegment> SegmentsStrip::segmentById(const QUuid& id) const {
    if (!state) return std::nullopt;
    for (const auto& s : state->segments)
        if (s.id == id) return s;
    return std::nullopt;
}

// Works out where a segment would land if the drag ended now, without changing the state. The
// wanted time is passed on unclamped together with all segments and the duration, and the mover or
// resizer returns the result.
rc::ZoomSegment SegmentsStrip::previewSegment(const rc::ZoomSegment& segment, ActiveDrag::Kind kind, double deltaSec) const {
    // Static, so that the reference below has a list that outlives it when there is no state.
    static const std::vector<rc::ZoomSegment> none;
    const auto& all = state ? state->segments : none;
    const double d = state ? state->duration : 0;
    using Resizer = rc::ZoomSegmentResizer;
    switch (kind) {
    case ActiveDrag::Kind::body: return rc::ZoomSegmentMover::move(segment, all, segment.startSeconds + deltaSec, d);
    case ActiveDrag::Kind::resizeStart:
        return Resizer::resize(segment, Resizer::Edge::start, all, segment.startSeconds + deltaSec, d).segment;
    case ActiveDrag::Kind::resizeEnd:
        return Resizer::resize(segment, Resizer::Edge::end, all, segment.endSeconds + deltaSec, d).segment;
    }
    return segment;
}

// The one place where a running drag replaces the stored times. Block geometry and painting both
// go through it, so a dragged block moves on screen while the state stays untouched.
std::pair<double, double> SegmentsStrip::displayedRange(const rc::ZoomSegment& segment) const {
    if (activeDrag_ && activeDrag_->segmentId == segment.id) {
        const auto moved = previewSegment(segment, activeDrag_->kind, activeDrag_->deltaSec);
        return {moved.startSeconds, moved.endSeconds};
    }
    return {segment.startSeconds, segment.endSeconds};
}

// Turns seconds into pixels, one pixel in from each end so that touching blocks show a gap of two.
// At 800 wide and 40 seconds, a segment from 10 to 15 starts at 201 and is 300 - 1 - 201 = 98
// wide. Very short segments end at width 0, never below.
SegmentsStrip::Block SegmentsStrip::block(const rc::ZoomSegment& segment) const {
    const double W = stripWidth(), D = duration(), h = height();
    const auto [s, e] = displayedRange(segment);
    const double x = W * s / D + 1;
    const double w = std::max(W * e / D - 1 - x, 0.0);
    const double k = std::max(h - 8, 0.0);
    // The same sum on the stored times. Whether a block is narrow depends on this width, so it
    // cannot switch between handles and half grabbing while its own drag changes its size.
    const double x0 = W * segment.startSeconds / D + 1;
    const double w0 = std::max(W * segment.endSeconds / D - 1 - x0, 0.0);
    return {QRectF(x, 4, w, k), w0, w0 < narrowWidth};
}

// The two ends may come in either order and may lie outside the strip. At 800 wide and 40 seconds,
// 400 and 200 select from 10 to 20 seconds. Any overlap counts, but a segment that ends exactly at
// 10 is left out.
std::set<QUuid> SegmentsStrip::marqueeSelection(double a, double b) const {
    std::set<QUuid> ids;
    const double W = stripWidth();
    if (!state || W <= 0) return ids;
    const double D = duration();
    const double hi = std::min(std::max(a, b), W) / W * D;
    const double lo = std::max(std::min(a, b), 0.0) / W * D;
    for (const auto& s : state->segments)
        if (s.startSeconds < hi && s.endSeconds > lo) ids.insert(s.id);
    return ids;
}

std::vector<std::pair<SegmentsStrip::Edge, QRectF>> SegmentsStrip::edgeHandles(const rc::ZoomSegment& segment) const {
    std::vector<std::pair<Edge, QRectF>> handles;
    const Block b = block(segment);
    if (b.narrow) return handles;
    // Handles exist only for the hovered or dragged block. A drag of one edge keeps just that
    // handle, and a drag of the body shows neither.
    const bool dragged = activeDrag_ && activeDrag_->segmentId == segment.id;
    if (!dragged && hovered_ != segment.id) return handles;
    using Kind = ActiveDrag::Kind;
    const QRectF r = b.rect;
    if (!dragged || activeDrag_->kind == Kind::resizeStart) handles.push_back({Edge::start, QRectF(r.left(), r.top(), handleWidth, r.height())});
    if (!dragged || activeDrag_->kind == Kind::resizeEnd)
        handles.push_back({Edge::end, QRectF(r.left() + std::max(r.width() - handleWidth, 0.0), r.top(), handleWidth, r.height())});
    return handles;
}

// The answer depends on hovered_, because edgeHandles gives handles only for a hovered or dragged
// block. The hit carries its own copy of the segment.
SegmentsStrip::Hit SegmentsStrip::hitTest(QPointF at) const {
    if (!state) return {};
    // Later blocks lie over earlier ones, and a block's handles over the block.
    for (auto it = state->segments.rbegin(); it != state->segments.rend(); ++it) {
        for (const auto& [edge, area] : edgeHandles(*it))
            if (area.contains(at)) return {Press::handle, *it, edge};
        if (block(*it).rect.contains(at)) return {Press::block, *it, std::nullopt};
    }
    return {Press::background, std::nullopt, std::nullopt};
}

void SegmentsStrip::hover(QPointF at) {
    const Hit hit = hitTest(at);
    const std::optional<QUuid> over = hit.segment ? std::optional<QUuid>(hit.segment->id) : std::nullopt;
    if (over != hovered_) {
        hovered_ = over;
        update();
    }
    // A narrow block shows the resize cursor all over, since grabbing it anywhere moves one of its
    // edges.
    if (hit.what == Press::handle || (hit.what == Press::block && block(*hit.segment).narrow)) {
        setCursor(Qt::SizeHorCursor);
        overTarget_ = true;
    } else if (hit.what == Press::block) {
        setCursor(Qt::OpenHandCursor);
        overTarget_ = true;
    } else if (overTarget_) {
        // Leaving a block gives the pointer back the app's selection cursor.
        setCursor(canvas::qtCursor(canvas::ToolCursor::of(canvas::ToolCursor::Kind::select), devicePixelRatioF()));
        overTarget_ = false;
    }
}

void SegmentsStrip::leaveEvent(QEvent*) {
    // While a button is held the drag goes on outside the strip, so the hovered block has to stay
    // as it is.
    if (pressed_.what != Press::none) return;
    if (hovered_) {
        hovered_.reset();
        update();
    }
    overTarget_ = false;
}

void SegmentsStrip::mousePressEvent(QMouseEvent* event) {
    if (!state || event->button() != Qt::LeftButton) return;
    pressAt_ = event->position();
    // A press is where the pointer is, even when no move brought it there.
    hover(pressAt_);
    // Tested again after hover, which may only just have set hovered_. Without that order, a press
    // on the edge of a block not hovered before would count as its body, not its handle.
    pressed_ = hitTest(pressAt_);
}

void SegmentsStrip::mouseMoveEvent(QMouseEvent* event) {
    const QPointF at = event->position();
    // Without a press of its own, or with the left button no longer down, a move is only hovering.
    if (pressed_.what == Press::none || !(event->buttons() & Qt::LeftButton)) {
        hover(at);
        return;
    }
    if (!state) return;
    // Pixels per second: 800 wide over 40 seconds is 20, so a drag of 60 pixels is 3 seconds.
    const double q = stripWidth() / duration();
    if (pressed_.what == Press::background) {
        // The marquee starts once the pointer has gone 4 points.
        if (!marquee_ && QLineF(pressAt_, at).length() < 4) return;
        // Once begun, the marquee stays even if the pointer comes back within the 4 points. The
        // selection is sent again on every move, each time as the complete set.
        marquee_ = Marquee{pressAt_.x(), at.x()};
        update();
        if (onSelectSegments) onSelectSegments(marqueeSelection(marquee_->startX, marquee_->currentX));
        return;
    }
    if (!(q > 0)) return;
    const rc::ZoomSegment& segment = *pressed_.segment;
    using Kind = ActiveDrag::Kind;
    Kind kind = Kind::body;
    if (pressed_.what == Press::handle) {
        kind = *pressed_.edge == Edge::start ? Kind::resizeStart : Kind::resizeEnd;
    } else if (const Block b = block(segment); b.narrow) {
        // Too narrow for handles: the half it is grabbed in is the edge that moves.
        const double x0 = stripWidth() * segment.startSeconds / duration() + 1;
        // Measured from the stored start, not the previewed one. In a block 12 wide, a press 4 in
        // takes the start edge and one 8 in takes the end edge.
        kind = pressAt_.x() - x0 < b.unmovedWidth * 0.5 ? Kind::resizeStart : Kind::resizeEnd;
    }
    // The kind chosen by the first move holds for the whole drag.
    if (activeDrag_ && activeDrag_->segmentId == segment.id) kind = activeDrag_->kind;
    // The offset is always counted from the press and applied to the segment as it was pressed, so
    // rounding or a clamped preview never adds up over many moves.
    activeDrag_ = ActiveDrag{segment.id, kind, (at.x() - pressAt_.x()) / q};
    update();
    if (onDragPreview)
        onDragPreview(previewSegment(segment, kind, activeDrag_->deltaSec),
                      kind == Kind::body ? std::nullopt : std::optional<Edge>(kind == Kind::resizeStart ? Edge::start : Edge::end));
}

void SegmentsStrip::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || pressed_.what == Press::none) return;
    // The gesture is copied and cleared before any callback runs. Callbacks that read or repaint
    // the strip then find no drag, and blocks are drawn from their stored times again.
    const Hit pressed = pressed_;
    const auto drag = activeDrag_;
    const auto marquee = marquee_;
    pressed_ = {};
    activeDrag_.reset();
    marquee_.reset();
    update();
    if (!state) return;
    const double x = event->position().x();
    const double W = stripWidth(), D = duration(), q = W / D;
    if (pressed.what == Press::background) {
        if (marquee) {
            if (onSelectSegments) onSelectSegments(marqueeSelection(marquee->startX, x));
            return;
        }
        // A click on the empty strip seeks there and selects the block at that time, if any.
        const double t = std::clamp(x / W, 0.0, 1.0) * D;
        const auto& segments = state->segments;
        // A background press can still fall within a segment's time, since the 4 pixels above and
        // below a block and the pixel at each end are not part of it.
        const auto hit = std::find_if(segments.begin(), segments.end(), [t](const rc::ZoomSegment& s) { return s.contains(t); });
        const bool hadSelection = !state->selectedSegmentIds.empty();
        if (onPauseAndSeek) onPauseAndSeek(t);
        if (hit != segments.end()) {
            const rc::ZoomSegment segment = *hit;
            if (onSelectSegment) onSelectSegment(segment);
        } else if (hadSelection && onDeselect) {
            onDeselect();
        }
        return;
    }
    // The preview is withdrawn before anything is committed.
    if (onDragPreview) onDragPreview(std::nullopt, std::nullopt);
    if (!(q > 0)) return;
    const rc::ZoomSegment segment = *pressed.segment;
    // Taken from the release position, not from the last preview. The callbacks below get the raw
    // wanted time, unlike the preview, which went through the mover or resizer.
    const double delta = (x - pressAt_.x()) / q;
    if (pressed.what == Press::handle) {
        const Edge edge = *pressed.edge;
        const double unmoved = edge == Edge::start ? segment.startSeconds : segment.endSeconds;
        if (onResizeSegment) onResizeSegment(segment, edge, unmoved + delta);
        return;
    }
    // A drag this short may already have shown a preview; it was withdrawn above and nothing is
    // moved.
    if (std::abs(x - pressAt_.x()) < 3) {
        // Hardly moved: a click, which seeks to the clicked time and selects the block.
        if (onPauseAndSeek) onPauseAndSeek(std::clamp(x / q, 0.0, std::max(state->duration, 0.0)));
        if (onSelectSegment) onSelectSegment(segment);
        return;
    }
    // A second limit, in time, for strips with many pixels per second: at 400 per second, 3 pixels
    // are only 0.0075 seconds and change nothing.
    if (std::abs(delta) <= 0.01) return;
    using Kind = ActiveDrag::Kind;
    // Without a move between press and release no drag was recorded, and the release counts as
    // moving the body.
    const Kind kind = drag ? drag->kind : Kind::body;
    if (kind == Kind::body) {
        if (onMoveSegment) onMoveSegment(segment, segment.startSeconds + delta);
    } else if (onResizeSegment) {
        const bool start = kind == Kind::resizeStart;
        onResizeSegment(segment, start ? Edge::start : Edge::end, (start ? segment.startSeconds : segment.endSeconds) + delta);
    }
}

void SegmentsStrip::paintBlock(QPainter& p, const rc::ZoomSegment& segment, double playhead) const {
    const auto [s, e] = displayedRange(segment);
    const Block b = block(segment);
    const QRectF r = b.rect;
    // Lit while the playhead is inside the range as displayed, so a block dragged over the
    // playhead lights up at once. The end is exclusive: of two touching blocks only the later one
    // is lit at the shared time.
    const bool active = (s <= playhead && playhead < e) || (state && state->selectedSegmentIds.count(segment.id) > 0);
    QPainterPath shape;
    shape.addRoundedRect(r, 4, 4);
    QLinearGradient fill(r.topLeft(), r.bottomLeft());
    fill.setColorAt(0, blockColour(active ? 0.85 : 0.55));
    fill.setColorAt(1, blockColour(active ? 0.65 : 0.38));
    p.fillPath(shape, fill);
    // The ramps in and out darken the block's ends, so a block shows where its zoom is complete.
    const double span = std::max(e - s, 0.001);
    // At most half the block, so the two ramps can meet but never overlap. A span of 4 seconds
    // with a ramp of 0.5 gives f = 0.125, and the shade is clear from 0.125 to 0.875 of the width.
    const double ramp = std::min(span * 0.5, segment.rampDuration);
    if (ramp > 0.01 && r.width() >= 28) {
        const double f = std::clamp(ramp / span, 0.0, 0.5);
        QLinearGradient shade(r.topLeft(), r.topRight());
        shade.setColorAt(0, QColor::fromRgbF(0, 0, 0, 0.28f));
        shade.setColorAt(f, QColor::fromRgbF(0, 0, 0, 0));
        shade.setColorAt(1 - f, QColor::fromRgbF(0, 0, 0, 0));
        shade.setColorAt(1, QColor::fromRgbF(0, 0, 0, 0.28f));
        p.fillPath(shape, shade);
    }
    p.strokePath(shape, QPen(blockColour(active ? 1 : 0.55), active ? 1.2 : 0.5));
}

void SegmentsStrip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgbF(0, 0, 0, 0.4f));
    if (!state) return;
    p.setRenderHint(QPainter::Antialiasing);
    // The time callback takes precedence over the state's own time. It is read once, so every
    // block in this paint is judged by the same moment.
    const double playhead = time ? time() : state->currentTime;
    // Painted in list order, so later blocks lie on top; hitTest searches in reverse to match.
    for (const auto& s : state->segments) paintBlock(p, s, playhead);
    if (marquee_) {
        const double w = std::abs(marquee_->currentX - marquee_->startX);
        // A marquee dragged to the left has its current end before its start, hence the smaller of
        // the two as the left side.
        const QRectF area(std::min(marquee_->startX, marquee_->currentX), 4, std::isfinite(w) ? w : 0,
                          std::max(height() - 8.0, 0.0));
        p.fillRect(area, blockColour(0.18));
        p.setPen(QPen(blockColour(0.55), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRect(area);
    }
    // Tests the opacity and not whether the hint is wanted, so it is still drawn while fading out.
    // It comes last because the painter's opacity stays changed from here on.
    if (hintOpacity_ > 0) {
        p.setOpacity(hintOpacity_);
        p.setFont(labelFont(font(), 11, QFont::Medium));
        p.setPen(white(0.4));
        const QFontMetricsF m(p.font());
        const QString key = QStringLiteral("Ctrl"), words = QStringLiteral("scroll to zoom");
        // Both parts and the gap of 5 are centred as one. With a key 20 wide, words 80 wide and a
        // strip of 305, the key starts at 100 and the words at 125.
        const double total = m.horizontalAdvance(key) + 5 + m.horizontalAdvance(words);
        const double left = (width() - total) / 2;
        p.drawText(QRectF(left, 0, m.horizontalAdvance(key) + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, key);
        p.drawText(QRectF(left + m.horizontalAdvance(key) + 5, 0, m.horizontalAdvance(words) + 1, height()),
                   Qt::AlignVCenter | Qt::AlignLeft, words);
    }
}

} // namespace quillora::viewer
