// The viewer's display pieces offscreen: the size a capture is shown at, the canvas keeping the
// original's points under a reduced copy, the brand title's width rule, the zoom control's
// animated zoom and the undo history a stored session hands back to a canvas.
#include "quillora/editor/LineAnnotations.h"
#include "quillora/editor/RegionAnnotations.h"
#include "quillora/editor/ViewerDisplay.h"

#include <QPainter>
#include <QScrollBar>
#include <gtest/gtest.h>

namespace quillora::editor {
namespace {

std::shared_ptr<AnnotationState> makeState() {
    return AnnotationState::make(false, std::make_shared<SmartShapePreferences>(false),
                                 std::make_shared<ObjectSnapPreferences>(false), std::make_shared<MemoryDefaultsStore>());
}

TEST(LongCaptureDisplay, SizeFollowsTheLongCaptureDisplayLength) {
    struct Case {
        QSize pixels, shown;
    };
    const Case cases[] = {
        {{800, 600}, {800, 600}},       // small: as it is
        {{2000, 1200}, {2000, 1200}},   // exactly the display length
        {{2560, 1440}, {2000, 1125}},   // wide screen: longer side bounded by 2000
        {{1600, 2200}, {1455, 2000}},   // taller, but under 1.5 times as tall: same bound
        {{1440, 2560}, {1440, 2560}},   // a tall phone-shaped capture inside the budget: full size
        {{1000, 5000}, {1000, 5000}},   // long capture inside the pixel budget: full size
        {{3000, 6000}, {2000, 4000}},   // long and wide: the short side bounded by 2000
        {{2000, 20000}, {1789, 17889}}, // long beyond the 32 M pixel budget
        {{0, 0}, {0, 0}},               // nothing to reduce
    };
    for (const auto& c : cases)
        EXPECT_EQ(longCaptureDisplaySize(c.pixels), c.shown) << c.pixels.width() << "x" << c.pixels.height();
}

QImage halves(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    p.fillRect(0, 0, size.width() / 2, size.height(), Qt::red);
    p.fillRect(size.width() / 2, 0, size.width() - size.width() / 2, size.height(), Qt::blue);
    return image;
}

TEST(LongCaptureDisplay, ReducedCopyKeepsThePicture) {
    const QImage image = halves({2400, 1000});
    const QImage shown = longCaptureDisplayImage(image);
    ASSERT_EQ(shown.size(), QSize(2000, 833));
    EXPECT_EQ(shown.pixelColor(10, 400), QColor(Qt::red));
    EXPECT_EQ(shown.pixelColor(1990, 400), QColor(Qt::blue));
    const QImage small = halves({300, 200});
    EXPECT_EQ(longCaptureDisplayImage(small).cacheKey(), small.cacheKey()); // no copy when not reduced
}

TEST(LongCaptureDisplay, CanvasKeepsTheOriginalPointsUnderAReducedCopy) {
    auto state = makeState();
    canvas::AnnotationCanvasWidget canvas(state);
    const QImage image = halves({2400, 1000});
    showCaptureOnCanvas(canvas, image, longCaptureDisplayImage(image));
    auto& c = canvas.controller();
    // The original's points, centred in the working area around them.
    EXPECT_EQ(c.imageRect(), Rect(1000, 1000, 2400, 1000));
    EXPECT_EQ(c.canvasSize(), (Size{4400, 3000}));
    ASSERT_TRUE(c.backgroundImage());
    EXPECT_EQ(c.backgroundImage()->width, 2000);
    EXPECT_EQ(c.backgroundImage()->height, 833);

    // Not reduced: the canvas holds the image itself.
    showCaptureOnCanvas(canvas, halves({300, 200}), halves({300, 200}));
    EXPECT_EQ(c.imageRect(), Rect(1350, 1400, 300, 200));
    EXPECT_EQ(c.backgroundImage()->width, 300);
}

TEST(BrandTitle, NameHidesBelowTheWindowWidthForTheToolbar) {
    struct Case {
        int width;
        bool iPad, shown;
    };
    const Case cases[] = {{799, false, false}, {800, false, true}, {879, true, false}, {880, true, true}, {1200, true, true}};
    BrandTitle title;
    EXPECT_EQ(title.label()->text(), "Quillora");
    for (const auto& c : cases) {
        title.updateVisibility(c.width, c.iPad);
        EXPECT_EQ(!title.label()->isHidden(), c.shown) << c.width << (c.iPad ? " with iPad" : "");
    }
}

// The brand title shows the mark the app installs, 22 by 22 beside the name.
TEST(BrandTitle, ShowsTheInstalledMarkBesideTheName) {
    BrandTitle::setMarkPainter([](QPainter& p, const QRectF& box) { p.fillRect(box, QColor(0, 229, 255)); });
    BrandTitle title;
    BrandTitle::setMarkPainter(nullptr);
    auto* logo = title.findChild<QLabel*>("brandLogo");
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->size(), QSize(22, 22));
    const QImage mark = logo->pixmap().toImage();
    ASSERT_FALSE(mark.isNull());
    EXPECT_EQ(mark.pixelColor(mark.width() / 2, mark.height() / 2), QColor(0, 229, 255));
    title.show();
    EXPECT_LT(logo->geometry().right(), title.label()->geometry().left()) << "the mark leads the name";
}

class ZoomAnimatorTest : public ::testing::Test {
protected:
    std::shared_ptr<AnnotationState> state = makeState();
    canvas::AnnotationCanvasWidget canvas{state};
    bool reduceMotion = false;
    ZoomAnimator animator{[this] { return reduceMotion; }};
    int done = 0;

    void SetUp() override {
        QImage image(1000, 800, QImage::Format_RGB32);
        image.fill(Qt::gray);
        showCaptureOnCanvas(canvas, image, image);
        canvas.resize(400, 300);
        canvas.show();
        canvas.setMagnification(1);
        canvas.horizontalScrollBar()->setValue(100);
        canvas.verticalScrollBar()->setValue(50);
    }
    Point centre() const {
        const QSize v = canvas.viewport()->size();
        return canvas.toCanvas(QPointF(v.width() / 2.0, v.height() / 2.0));
    }
};

TEST_F(ZoomAnimatorTest, ReduceMotionZoomsAtOnceAboutTheCentre) {
    reduceMotion = true;
    const Point before = centre();
    animator.zoom(&canvas, 2, [this] { ++done; });
    EXPECT_FALSE(animator.running());
    EXPECT_DOUBLE_EQ(canvas.magnification(), 2);
    EXPECT_EQ(done, 1);
    EXPECT_NEAR(centre().x, before.x, 1);
    EXPECT_NEAR(centre().y, before.y, 1);
}

TEST_F(ZoomAnimatorTest, AnimatesToTheMagnificationAboutTheCentre) {
    const Point before = centre();
    animator.zoom(&canvas, 2, [this] { ++done; });
    ASSERT_TRUE(animator.running());
    EXPECT_EQ(animator.animation()->duration(), ZoomAnimator::durationMs);
    EXPECT_LT(canvas.magnification(), 2);
    EXPECT_EQ(done, 0);
    animator.animation()->setCurrentTime(ZoomAnimator::durationMs / 2);
    EXPECT_GT(canvas.magnification(), 1);
    EXPECT_LT(canvas.magnification(), 2);
    animator.animation()->setCurrentTime(ZoomAnimator::durationMs);
    EXPECT_DOUBLE_EQ(canvas.magnification(), 2);
    EXPECT_EQ(done, 1);
    EXPECT_FALSE(animator.running());
    EXPECT_NEAR(centre().x, before.x, 1);
    EXPECT_NEAR(centre().y, before.y, 1);
}

// Both animated zooms ease out on the curve with control points (0, 0) and (0.58, 1): at half the
// time the zoom has covered about 68 % of its way.
TEST_F(ZoomAnimatorTest, ZoomsEaseOutOnTheSameCurveAsTheCanvas) {
    const QEasingCurve curve = canvas::AnnotationCanvasWidget::zoomEasingCurve();
    EXPECT_NEAR(curve.valueForProgress(0.5), 0.6846, 0.002);
    EXPECT_NEAR(curve.valueForProgress(0), 0, 1e-6);
    EXPECT_NEAR(curve.valueForProgress(1), 1, 1e-6);
    animator.zoom(&canvas, 2, [this] { ++done; });
    ASSERT_TRUE(animator.running());
    animator.animation()->setCurrentTime(ZoomAnimator::durationMs / 2);
    EXPECT_NEAR(canvas.magnification(), 1 + curve.valueForProgress(0.5), 0.01);
}

TEST_F(ZoomAnimatorTest, AStoppedZoomLeavesTheCanvasAlone) {
    animator.zoom(&canvas, 3, [this] { ++done; });
    ASSERT_TRUE(animator.running());
    animator.stop();
    canvas.setMagnification(0.5); // what a fit would do
    EXPECT_FALSE(animator.running());
    EXPECT_DOUBLE_EQ(canvas.magnification(), 0.5);
    EXPECT_EQ(done, 0);
}

// A canvas that takes its history back, as the viewer needs it to.
struct HistoryCanvas {
    std::vector<AnnotationList> undo, redo;
    CropHistory cropUndo, cropRedo;
    void restoreHistory(std::vector<AnnotationList> u, std::vector<AnnotationList> r, CropHistory cu, CropHistory cr) {
        undo = std::move(u), redo = std::move(r), cropUndo = std::move(cu), cropRedo = std::move(cr);
    }
};
struct CanvasWithoutHistory {};

TEST(SessionHistory, RestoredAsCopiesWhenTheCanvasTakesIt) {
    auto rect = std::make_shared<RectAnnotation>(Point{10, 10}, Size{50, 40}, defaultAnnotationRed, 3, 0, std::nullopt);
    const std::vector<AnnotationList> undo{{}, {rect}};
    const std::vector<AnnotationList> redo{{rect}};
    const CropHistory cropUndo{std::nullopt, canvas::CropSnapshot{Rect(0, 0, 20, 20), {}}};
    const CropHistory cropRedo{std::nullopt};

    HistoryCanvas canvas;
    ASSERT_TRUE(restoreUndoHistory(canvas, undo, redo, cropUndo, cropRedo));
    ASSERT_EQ(canvas.undo.size(), 2u);
    ASSERT_EQ(canvas.undo[1].size(), 1u);
    EXPECT_NE(canvas.undo[1][0].get(), rect.get()); // never the stored objects
    EXPECT_EQ(canvas.undo[1][0]->id(), rect->id());
    EXPECT_EQ(canvas.undo[1][0]->bounds(), rect->bounds());
    EXPECT_EQ(canvas.redo[0][0]->id(), rect->id());
    EXPECT_EQ(canvas.cropUndo, cropUndo);
    EXPECT_EQ(canvas.cropRedo, cropRedo);

    CanvasWithoutHistory without;
    EXPECT_FALSE(restoreUndoHistory(without, undo, redo, cropUndo, cropRedo));
}

// The viewer's first frame: 16:9 at 75 % of the usable area's height or width, whichever is less,
// centred on the area's exact middle (half pixels round up, as on the other desktop side).
TEST(ViewerDefaultFrame, IsSixteenByNineCentredOnTheExactMiddle) {
    struct Case {
        QRect available, frame;
    };
    for (const Case& c : {Case{QRect(0, 0, 1440, 875), QRect(180, 134, 1080, 608)},
                          Case{QRect(0, 0, 1920, 1080), QRect(240, 135, 1440, 810)},
                          Case{QRect(1920, 28, 1280, 1024), QRect(2080, 270, 960, 540)}})
        EXPECT_EQ(defaultViewerFrame(c.available), c.frame) << c.available.width() << "x" << c.available.height();
}

} // namespace
} // namespace quillora::editor
