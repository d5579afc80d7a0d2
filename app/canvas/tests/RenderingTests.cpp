// Viewport painting: what the view paints through its transform, with or without the copies it
// keeps between paints, must match the flattened canvas at the same place.
#include "quillora/annotation/BundledFont.h"
#include "quillora/canvas/BackgroundPyramid.h"
#include "quillora/annotation/QtPainter.h"
#include "quillora/canvas/CanvasCursors.h"
#include "quillora/canvas/CanvasRendering.h"

#include <QGuiApplication>
#include <QPainter>

#include "OffscreenApplication.h"

#include <gtest/gtest.h>

using namespace quillora;
using namespace quillora::canvas;
using namespace quillora::editor;

namespace {

void ensureApplication() {
    quillora::canvas::testing::ensureOffscreenApplication(false);
    annotation::installBundledTextLayout();
}

// The largest channel difference and the share of pixels differing by more than `tolerance`.
struct Difference {
    int worst = 0;
    double share = 0;
};
Difference compare(const QImage& a, const QImage& b, int tolerance = 24) {
    EXPECT_EQ(a.size(), b.size());
    Difference d;
    long off = 0;
    for (int y = 0; y < std::min(a.height(), b.height()); ++y)
        for (int x = 0; x < std::min(a.width(), b.width()); ++x) {
            QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            int w = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
            d.worst = std::max(d.worst, w);
            if (w > tolerance) ++off;
        }
    d.share = double(off) / std::max(1, a.width() * a.height());
    return d;
}

struct RenderingFixture : ::testing::Test {
    std::shared_ptr<AnnotationState> state =
        AnnotationState::make(false, std::make_shared<SmartShapePreferences>(false),
                              std::make_shared<ObjectSnapPreferences>(false), std::make_shared<MemoryDefaultsStore>());
    std::unique_ptr<CanvasController> canvas;
    std::shared_ptr<CalloutAnnotation> note;

    void SetUp() override {
        ensureApplication();
        canvas = std::make_unique<CanvasController>(state, std::make_shared<ManualScheduler>());
        canvas->canvasColor = Color::white(); // the whiteboard's, as its window sets it
        canvas->setImage(nullptr, Size{800, 600}, Rect());
        canvas->appendAnnotation(std::make_shared<PenAnnotation>(
            std::vector<Point>{{40, 300}, {120, 260}, {200, 330}, {320, 280}, {500, 320}}, defaultAnnotationRed, 6));
        canvas->appendAnnotation(
            std::make_shared<RectAnnotation>(Point{300, 100}, Size{200, 120}, Color::srgb(0, 0.48, 1), 5, 8, std::nullopt));
        note = std::make_shared<CalloutAnnotation>(Point{120, 120}, Size{200, 60}, "A shadowed note", 18,
                                                   defaultAnnotationAmber, std::nullopt,
                                                   std::vector<Point>{{360, 260}}, TailStyle::straight,
                                                   CalloutShape::rounded);
        canvas->appendAnnotation(note);
    }

    // The whole canvas flattened at magnification m (the reference), cut to the viewport.
    QImage reference(double m, QPoint scroll, QSize viewport) {
        QSize full(int(std::ceil(800 * m)), int(std::ceil(600 * m)));
        QImage image(full, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        {
            QTransform t;
            t.scale(m, m);
            annotation::QtPainter painter(image, t);
            canvas->drawAnnotations(painter, Rect::null(), false);
        }
        QImage cut(viewport, QImage::Format_ARGB32_Premultiplied);
        cut.fill(Qt::white);
        QPainter p(&cut);
        p.drawImage(-scroll, image);
        return cut;
    }
    QImage view(double m, QPoint scroll, QSize viewport, ViewportCaches* caches) {
        QImage image(viewport, QImage::Format_ARGB32_Premultiplied);
        paintCanvasViewport(*canvas, image, ViewportPaint{scroll, m, nullptr}, caches);
        return image;
    }
};

struct ViewCase {
    double magnification;
    QPoint scroll;
};

// A failing row names itself in the log.
void PrintTo(const ViewCase& c, std::ostream* os) { *os << "magnification " << c.magnification << " scrolled " << c.scroll.x() << "," << c.scroll.y(); }

class ViewportMatchesFlattened : public RenderingFixture, public ::testing::WithParamInterface<ViewCase> {};

// A viewport that cuts through the note and its shadow paints what the whole canvas shows there:
// layers and shadows sized to what is drawn lose nothing at the viewport's edges.
TEST_P(ViewportMatchesFlattened, FreshAndKeptCopies) {
    auto [m, scroll] = GetParam();
    QSize viewport(300, 200);
    QImage expected = reference(m, scroll, viewport);
    ViewportCaches caches;
    QImage uncached = view(m, scroll, viewport, nullptr);
    QImage first = view(m, scroll, viewport, &caches);
    QImage again = view(m, scroll, viewport, &caches);
    for (const QImage* actual : {&uncached, &first, &again}) {
        Difference d = compare(*actual, expected);
        EXPECT_LE(d.share, 0.002) << "worst " << d.worst;
    }
    EXPECT_GT(caches.annotations.reused(), 0u);
    EXPECT_LE(compare(again, first, 0).worst, 0); // a kept copy paints exactly what it painted first
}

INSTANTIATE_TEST_SUITE_P(Magnifications, ViewportMatchesFlattened,
                         ::testing::Values(ViewCase{1, {150, 100}}, ViewCase{0.5, {40, 30}}, ViewCase{2, {300, 200}},
                                           ViewCase{1.5, {260, 210}}));

// A copy is not reused once the annotation draws differently, and scrolling reuses copies.
TEST_F(RenderingFixture, ChangedAnnotationIsRepaintedAndScrollingReusesCopies) {
    ViewportCaches caches;
    QSize viewport(400, 300);
    view(1, {0, 0}, viewport, &caches);
    auto rendered = caches.annotations.rendered();
    note->move(30, 20);
    note->text = "Moved and retyped";
    QImage moved = view(1, {0, 0}, viewport, &caches);
    EXPECT_GT(caches.annotations.rendered(), rendered);
    EXPECT_LE(compare(moved, reference(1, {0, 0}, viewport)).share, 0.002);

    rendered = caches.annotations.rendered();
    QImage scrolled = view(1, {40, 30}, viewport, &caches);
    EXPECT_EQ(caches.annotations.rendered(), rendered); // whole-pixel scrolls reuse every copy
    EXPECT_LE(compare(scrolled, reference(1, {40, 30}, viewport)).share, 0.002);
}

// An annotation that blends with what lies below it is painted afresh on every paint, in its
// place among the copies, and never recorded once it is known to blend.
TEST_F(RenderingFixture, BlendingAnnotationsArePaintedDirectly) {
    auto marker = std::make_shared<HighlightStrokeAnnotation>(std::vector<Point>{{100, 200}, {300, 230}, {450, 210}},
                                                              Color::srgb(1, 0.8, 0), 16, HighlightBlendMode::lightBg);
    canvas->appendAnnotation(marker);
    ViewportCaches caches;
    const QSize viewport(500, 400);
    for (int paint = 0; paint < 3; ++paint) {
        const auto rendered = caches.annotations.rendered();
        QImage shown = view(1, {0, 0}, viewport, &caches);
        EXPECT_LE(compare(shown, reference(1, {0, 0}, viewport)).share, 0.002) << "paint " << paint;
        if (paint > 0) {
            EXPECT_EQ(caches.annotations.rendered(), rendered) << "nothing recorded again";
        }
    }
}

// A background smaller than the image rectangle (the reduced copy of a very large capture) is
// stretched over it: every view shows the same part of the picture as the full-size background.
TEST(ReducedBackground, PaintsThePartUnderTheViewAtEveryMagnification) {
    ensureApplication();
    auto state = AnnotationState::make(false, std::make_shared<SmartShapePreferences>(false),
                                       std::make_shared<ObjectSnapPreferences>(false),
                                       std::make_shared<MemoryDefaultsStore>());
    CanvasController canvas(state, std::make_shared<ManualScheduler>());
    canvas.setImage(nullptr, Size{1600, 1000}, Rect(0, 0, 1600, 1000));
    // Sixteen cells of distinct colours, so a wrong source rectangle shows the wrong cell.
    auto cells = [](QSize size) {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        QPainter p(&image);
        for (int row = 0; row < 4; ++row)
            for (int col = 0; col < 4; ++col)
                p.fillRect(QRect(col * size.width() / 4, row * size.height() / 4, size.width() / 4, size.height() / 4),
                           QColor::fromHsv((row * 4 + col) * 22, 255, 120 + 30 * (col % 4)));
        return image;
    };
    const BackgroundPyramid full(cells({1600, 1000}), true), reduced(cells({800, 500}), true);
    const QSize viewport(300, 200);
    for (const ViewCase& c : {ViewCase{1, {1150, 700}}, ViewCase{2, {2300, 1500}}, ViewCase{1.5, {600, 400}},
                              ViewCase{0.5, {100, 80}}, ViewCase{4, {3000, 2900}}}) {
        for (bool withCaches : {false, true}) {
            ViewportCaches caches;
            QImage expected(viewport, QImage::Format_ARGB32_Premultiplied), actual = expected;
            paintCanvasViewport(canvas, expected, ViewportPaint{c.scroll, c.magnification, &full}, nullptr);
            paintCanvasViewport(canvas, actual, ViewportPaint{c.scroll, c.magnification, &reduced},
                                withCaches ? &caches : nullptr);
            // Only the seams between cells may differ (smoothing across them).
            EXPECT_LE(compare(actual, expected).share, 0.03)
                << "magnification " << c.magnification << (withCaches ? " with caches" : "");
        }
    }
}

// A picture like a capture: soft gradients, flat panels, thin rules and text.
QImage capturelike(QSize size) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    QLinearGradient sky(0, 0, size.width(), size.height());
    sky.setColorAt(0, QColor(40, 90, 160));
    sky.setColorAt(1, QColor(230, 200, 150));
    p.fillRect(image.rect(), sky);
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 12; ++i) {
        QRect panel(40 + i * 120, 60 + (i % 3) * 260, 100, 200);
        p.fillRect(panel, QColor::fromHsv(i * 30, 90, 240));
        p.setPen(QPen(QColor(30, 30, 30), 1));
        for (int line = 0; line < 8; ++line) p.drawLine(panel.left() + 8, panel.top() + 20 + line * 20, panel.right() - 8, panel.top() + 20 + line * 20);
        p.setFont(annotation::bundledFont(Font{14, FontWeight::regular}));
        p.drawText(panel.adjusted(6, 4, -6, -4), Qt::TextWordWrap, "Quarterly numbers and notes");
    }
    p.end();
    return image;
}

// The pyramid's levels are the halvings down to a few pixels, and a view draws from the smallest
// level that still has a pixel for each of its own.
TEST(BackgroundPyramidLevels, HalvingsAndTheChoiceOfLevel) {
    ensureApplication();
    BackgroundPyramid pyramid(capturelike({1600, 1000}));
    EXPECT_FALSE(pyramid.hasLevels());
    pyramid.buildLevels();
    ASSERT_EQ(pyramid.levelCount(), 7); // 1600, 800, 400, 200, 100, 50, 25
    EXPECT_EQ(pyramid.level(1).size(), QSize(800, 500));
    EXPECT_EQ(pyramid.level(6).size(), QSize(25, 16)) << "odd sizes round up";
    EXPECT_EQ(pyramid.levelFor(2), 0);
    EXPECT_EQ(pyramid.levelFor(1), 0);
    EXPECT_EQ(pyramid.levelFor(0.7), 0);
    EXPECT_EQ(pyramid.levelFor(0.5), 1);
    EXPECT_EQ(pyramid.levelFor(0.3), 1);
    EXPECT_EQ(pyramid.levelFor(0.25), 2);
    EXPECT_EQ(pyramid.levelFor(0.001), 6);
    // A 2 x 2 block becomes its mean.
    QImage block(2, 2, QImage::Format_ARGB32_Premultiplied);
    block.setPixel(0, 0, qRgb(0, 0, 0)), block.setPixel(1, 0, qRgb(255, 255, 255));
    block.setPixel(0, 1, qRgb(100, 0, 0)), block.setPixel(1, 1, qRgb(100, 0, 0));
    EXPECT_EQ(QColor(BackgroundPyramid::halved(block).pixel(0, 0)), QColor(114, 64, 64));
}

// The pyramid path paints what a direct draw of the full image paints: the image reduced with
// area averaging to the view's size when zoomed out (what the view once did on every zoom), the
// full image itself at 1 and nearest-neighbour above. Only fine detail may differ slightly.
TEST(BackgroundPyramidPaint, MatchesADirectDrawOfTheFullImage) {
    ensureApplication();
    auto state = AnnotationState::make(false, std::make_shared<SmartShapePreferences>(false),
                                       std::make_shared<ObjectSnapPreferences>(false),
                                       std::make_shared<MemoryDefaultsStore>());
    CanvasController canvas(state, std::make_shared<ManualScheduler>());
    const QImage full = capturelike({1600, 1000});
    canvas.setImage(nullptr, Size{1600, 1000}, Rect(0, 0, 1600, 1000));
    const BackgroundPyramid pyramid(full, true);
    const QSize viewport(420, 300);
    for (const ViewCase& c : {ViewCase{0.3, {60, 40}}, ViewCase{0.5, {300, 120}}, ViewCase{0.7, {500, 300}},
                              ViewCase{1, {700, 400}}, ViewCase{1.5, {1200, 700}}, ViewCase{2, {1500, 900}}}) {
        const double m = c.magnification;
        QImage expected(viewport, QImage::Format_ARGB32_Premultiplied);
        expected.fill(Qt::white);
        {
            QPainter p(&expected);
            if (m < 1) {
                const QImage reduced = full.scaled(QSize(int(std::lround(1600 * m)), int(std::lround(1000 * m))),
                                                   Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
                p.drawImage(-c.scroll, reduced);
            } else {
                p.translate(-c.scroll);
                p.scale(m, m);
                p.drawImage(0, 0, full);
            }
        }
        QImage actual(viewport, QImage::Format_ARGB32_Premultiplied);
        canvas.canvasColor = Color::white();
        paintCanvasViewport(canvas, actual, ViewportPaint{c.scroll, m, &pyramid}, nullptr);
        const Difference d = compare(actual, expected);
        EXPECT_LE(d.share, 0.01) << "magnification " << m << ", worst " << d.worst;
        double total = 0;
        for (int y = 0; y < viewport.height(); ++y)
            for (int x = 0; x < viewport.width(); ++x) {
                const QRgb a = actual.pixel(x, y), b = expected.pixel(x, y);
                total += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
            }
        EXPECT_LE(total / (3.0 * viewport.width() * viewport.height()), 2.0) << "magnification " << m;
        if (m >= 1) {
            EXPECT_EQ(d.worst, 0) << "magnification " << m << ": the original's own pixels";
        }
    }
}

// Annotations that blend with what lies below them, or draw images, are never kept as copies.
TEST(DrawingFingerprint, BlendsAndImagesAreNotCacheableAndChangesShow) {
    ensureApplication();
    RectAnnotation rect(Point{0, 0}, Size{10, 10}, Color::black(), 2, 0, std::nullopt);
    auto a = fingerprintDrawing([&](Painter& p) { rect.draw(p, 1); });
    EXPECT_TRUE(a.cacheable);
    rect.move(1, 0);
    EXPECT_NE(fingerprintDrawing([&](Painter& p) { rect.draw(p, 1); }).hash, a.hash);
    HighlightStrokeAnnotation marker({{0, 0}, {20, 5}}, Color::srgb(1, 0.8, 0), 14, HighlightBlendMode::lightBg);
    EXPECT_FALSE(fingerprintDrawing([&](Painter& p) { marker.draw(p, 1); }).cacheable);
}

} // namespace

// Tool cursors are cached by the truncated 8-bit colour: two colours that differ only beyond the
// eighth bit share one cursor, even where rounding would part them (100.4 and 100.6 of 255).
TEST(ToolCursorCache, ColoursDifferingBeyondEightBitsShareACursor) {
    ensureApplication();
    ToolCursor a = ToolCursor::of(ToolCursor::Kind::preciseShape);
    a.color = Color::srgb(100.4 / 255, 0.5, 0.25);
    ToolCursor b = a;
    b.color = Color::srgb(100.6 / 255, 0.5, 0.25);
    ToolCursor c = a;
    c.color = Color::srgb(101.2 / 255, 0.5, 0.25);
    const qint64 first = qtCursor(a, 1).pixmap().cacheKey();
    EXPECT_EQ(qtCursor(b, 1).pixmap().cacheKey(), first);
    EXPECT_NE(qtCursor(c, 1).pixmap().cacheKey(), first);
}
