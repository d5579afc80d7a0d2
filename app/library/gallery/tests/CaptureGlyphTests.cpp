// The capture glyphs drawn into an image eight pixels a point and probed where their parts must
// (and must not) be: resting and active looks, the caller's line width, the fixed red dot.
#include "quillora/library/gallery/CaptureGlyph.h"

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

using namespace quillora::library;

namespace {

constexpr int kScale = 8;

QImage render(CaptureGlyph::Kind kind, double active, double line, QColor ink = Qt::white, QSize box = {22, 22}) {
    QImage image(box * kScale, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    CaptureGlyph::draw(p, kind, QRectF(QPointF(0, 0), QSizeF(box * kScale)), ink, active, line);
    return image;
}

QImage renderScrollingIcon(double lineWidth) {
    QImage image(21 * kScale, 21 * kScale, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    ScrollingCaptureIcon::draw(p, QRectF(0, 0, 21 * kScale, 21 * kScale), Qt::white, lineWidth);
    return image;
}

// The colour at a point given in glyph points.
QColor at(const QImage& image, double x, double y) {
    return image.pixelColor(int(x * kScale), int(y * kScale));
}
bool inked(const QImage& image, double x, double y) { return at(image, x, y).alpha() > 200; }
bool empty(const QImage& image, double x, double y) { return at(image, x, y).alpha() < 30; }

struct Probe {
    const char* what;
    CaptureGlyph::Kind kind;
    double active;
    double line;
    double x, y;
    bool ink; // true: solid ink there; false: nothing there
};

} // namespace

// Where each glyph's parts lie at rest and when active; the rows come in pairs that show one part
// moving, growing or staying put.
TEST(CaptureGlyph, PartsLieWhereTheirLooksPutThem) {
    using K = CaptureGlyph::Kind;
    const Probe probes[] = {
        // The screen is stroked inside its 17 x 12.5 frame (x from 2.5) and grows 1.12 times from
        // the foot of the screen; the stand stays.
        {"screen's left edge, inside the frame", K::fullScreen, 0, 1.5, 3.25, 9.75, true},
        {"nothing left of the resting screen", K::fullScreen, 0, 1.5, 2.0, 9.75, false},
        {"the active screen reaches further left", K::fullScreen, 1, 1.5, 2.0, 9.75, true},
        {"the stand's upright", K::fullScreen, 0, 1.5, 11, 17.75, true},
        {"the stand does not move with the screen", K::fullScreen, 1, 1.5, 11, 17.75, true},
        {"a thin line stays near the edge", K::fullScreen, 0, 1.5, 4.9, 9.75, false},
        {"the caller's wider line reaches inwards", K::fullScreen, 0, 3, 4.9, 9.75, true},
        // The area's handles sit on the frame's corners and move out with them.
        {"top-left handle at rest", K::area, 0, 1.5, 3.5, 5, true},
        {"bottom-right handle at rest", K::area, 0, 1.5, 18.5, 17, true},
        {"no handle past the resting corner", K::area, 0, 1.5, 20.5, 19.5, false},
        {"the active handle past it", K::area, 1, 1.5, 20.5, 19.5, true},
        {"the frame is one point wide whatever the line", K::area, 0, 3, 11, 5.8, false},
        // The scrolling glyph: the brackets rise 1, the arrow drops 2.
        {"bracket's lower end at rest", K::scrolling, 0, 1.5, 2.75, 7.9, true},
        {"the active bracket has risen from there", K::scrolling, 1, 1.5, 2.75, 7.9, false},
        {"the rounded corner misses the corner point", K::scrolling, 0, 1.5, 2.75, 2.75, false},
        {"nothing under the resting arrow", K::scrolling, 0, 1.5, 11, 20.5, false},
        {"the active arrow reaches lower", K::scrolling, 1, 1.5, 11, 20.5, true},
        // The record ring is stroked inside its 17.5 frame and grows 1.14 times when active.
        {"ring inside its frame", K::record, 0, 1.5, 11, 11 - 8.0, true},
        {"nothing outside the resting ring", K::record, 0, 1.5, 11, 11 - 9.3, false},
        {"the active ring is larger", K::record, 1, 1.5, 11, 11 - 9.3, true},
        {"between ring and dot", K::record, 0, 1.5, 11, 11 - 5.5, false},
        // The pencil turns about its tip (2.75, 19.25) and rises 0.75: its far end moves, its tip
        // only rises.
        {"the pencil's far end at rest", K::whiteboard, 0, 1.5, 18.61, 3.39, true},
        {"the tilted pencil's far end has left it", K::whiteboard, 1, 1.5, 18.61, 3.39, false},
        {"the tip at rest", K::whiteboard, 0, 1.5, 2.75, 19.25, true},
        {"the active tip, risen", K::whiteboard, 1, 1.5, 2.75, 18.5, true},
        {"the active tip has not moved sideways", K::whiteboard, 1, 1.5, 1.2, 18.5, false},
    };
    for (const Probe& probe : probes) {
        SCOPED_TRACE(probe.what);
        const QImage image = render(probe.kind, probe.active, probe.line);
        if (probe.ink) EXPECT_TRUE(inked(image, probe.x, probe.y)) << "alpha " << at(image, probe.x, probe.y).alpha();
        else EXPECT_TRUE(empty(image, probe.x, probe.y)) << "alpha " << at(image, probe.x, probe.y).alpha();
    }
}

// The record dot keeps its red whatever the caller's colour (dimmed or dark), at rest and active;
// the ring follows the caller's colour.
TEST(CaptureGlyph, RecordDotStaysRedWhileTheRingFollowsTheInk) {
    for (const QColor ink : {QColor(Qt::white), QColor(Qt::black), QColor(255, 255, 255, 204)}) {
        for (const double active : {0.0, 1.0}) {
            const QImage image = render(CaptureGlyph::Kind::record, active, 1.5, ink);
            EXPECT_EQ(at(image, 11, 11), QColor(255, 59, 48));
            // The active dot is 1.2 times larger: 4.5 from the centre it is red only then.
            EXPECT_EQ(at(image, 11 + 4.2, 11).alpha() > 200, active > 0);
            const QColor ring = at(image, 11, 11 - 8.5); // on the ring at rest and active
            EXPECT_EQ(QColor(ring.red(), ring.green(), ring.blue()), QColor(ink.red(), ink.green(), ink.blue()));
            EXPECT_NEAR(ring.alpha(), ink.alpha(), 3);
        }
    }
}

// The area frame is drawn at 0.45 of the ink at rest and 0.8 when active; the handles in full ink.
TEST(CaptureGlyph, AreaFrameIsFaintAtRestAndStrongerWhenActive) {
    const QImage rest = render(CaptureGlyph::Kind::area, 0, 1.5);
    const QImage active = render(CaptureGlyph::Kind::area, 1, 1.5);
    EXPECT_NEAR(at(rest, 11, 5).alpha(), 0.45 * 255, 4);
    EXPECT_NEAR(at(active, 11, 3.5).alpha(), 0.8 * 255, 4);
    EXPECT_TRUE(empty(active, 11, 5)) << "the active frame has moved out";
    EXPECT_EQ(at(rest, 3.5, 5).alpha(), 255);
}

// The selection frame's path depends only on its growth: at 1.5 it spans x 2 to 20 and y 3.5 to
// 18.5, its four segments stop 2 short of the corners, and the handles are centred on the corners.
TEST(CaptureGlyph, SelectionShapeGrowsOutwardsOnEverySide) {
    EXPECT_EQ(SelectionShape::path(0, SelectionShape::Part::lines).boundingRect(), QRectF(3.5, 5, 15, 12));
    EXPECT_EQ(SelectionShape::path(1.5, SelectionShape::Part::lines).boundingRect(), QRectF(2, 3.5, 18, 15));
    EXPECT_EQ(SelectionShape::path(1.5, SelectionShape::Part::handles).boundingRect(), QRectF(0, 1.5, 22, 19));
    const QPainterPath lines = SelectionShape::path(0, SelectionShape::Part::lines);
    ASSERT_EQ(lines.elementCount(), 8);
    EXPECT_EQ(QPointF(lines.elementAt(0)), QPointF(5.5, 5));
    EXPECT_EQ(QPointF(lines.elementAt(1)), QPointF(16.5, 5));
}

// A glyph drawn in a larger box is the same picture scaled: the tests above hold at 44 points.
TEST(CaptureGlyph, ALargerBoxScalesThePicture) {
    QImage big(44 * kScale, 44 * kScale, QImage::Format_ARGB32);
    big.fill(Qt::transparent);
    {
        QPainter p(&big);
        CaptureGlyph::draw(p, CaptureGlyph::Kind::record, QRectF(0, 0, 44 * kScale, 44 * kScale), Qt::white, 0, 1.5);
    }
    EXPECT_EQ(at(big, 22, 22), QColor(255, 59, 48));
    EXPECT_TRUE(inked(big, 22, 22 - 16)) << "the ring at twice the radius";
    EXPECT_TRUE(empty(big, 22, 22 - 18.6));
}

// The settings row's scrolling picture: brackets over an arrow in a 21-point box, with strokes of
// the width asked and no other look.
TEST(ScrollingCaptureIconTest, DrawsBracketsAndArrowWithTheAskedLineWidth) {
    const QImage thin = renderScrollingIcon(1.4);
    EXPECT_TRUE(inked(thin, 10.5, 12)) << "the shaft";
    EXPECT_TRUE(inked(thin, 2.3, 6.0)) << "the left bracket";
    EXPECT_TRUE(inked(thin, 18.7, 6.0)) << "the right bracket";
    EXPECT_TRUE(empty(thin, 2.3, 2.3)) << "the rounded corner misses the corner point";
    EXPECT_TRUE(empty(thin, 10.5, 20)) << "below the arrow's point";
    EXPECT_TRUE(empty(thin, 11.6, 12));
    const QImage wide = renderScrollingIcon(3);
    EXPECT_TRUE(inked(wide, 11.6, 12)) << "a wider stroke";
}
