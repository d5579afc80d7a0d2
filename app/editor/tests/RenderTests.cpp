// The flattened bitmap: blur below spotlight below every other annotation whatever the list order,
// the content bounds and the crop that limits both the image and the annotations it cuts.
#include "quillora/canvas/AnnotationCanvasWidget.h"
#include "quillora/editor/CalloutAnnotation.h"
#include "quillora/editor/DocumentStoreAdapter.h"
#include "quillora/editor/FlattenedImage.h"
#include "quillora/editor/LineAnnotations.h"
#include "quillora/editor/RegionAnnotations.h"
#include "quillora/platform/RgbaImage.h"

#include <QColor>
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

namespace quillora::editor {
namespace {

const QColor grey(200, 200, 200);
const QColor fill(30, 30, 32);

struct Fixture {
    std::shared_ptr<AnnotationState> state = AnnotationState::make(false, std::make_shared<SmartShapePreferences>(false),
                                                                   std::make_shared<ObjectSnapPreferences>(false),
                                                                   std::make_shared<MemoryDefaultsStore>());
    canvas::CanvasController canvas{state, std::make_shared<canvas::QtScheduler>()};
    QImage background;

    explicit Fixture(int w = 100, int h = 100) {
        background = QImage(w, h, QImage::Format_RGB32);
        background.fill(grey);
        canvas.setImage(std::make_shared<platform::RgbaImage>(toRgbaImage(background)), Size{double(w), double(h)},
                        Rect(0, 0, w, h));
    }
    std::optional<QImage> render(double scale = 1) { return renderFlattenedImage(canvas, background, scale, fill); }
};

AnnotationPtr redBox(Rect r) {
    return std::make_shared<RectAnnotation>(r.origin, r.size, Color::srgb(1, 0, 0, 1), 2, 0, Color::srgb(1, 0, 0, 1));
}

AnnotationPtr greenBlur(Rect r) {
    auto blur = std::make_shared<BlurAnnotation>(r);
    platform::RgbaImage pixels(int(r.width()), int(r.height()));
    for (size_t i = 0; i < pixels.pixels.size(); i += 4) {
        pixels.pixels[i + 1] = 255;
        pixels.pixels[i + 3] = 255;
    }
    blur->pixelatedImage = std::make_shared<const platform::RgbaImage>(std::move(pixels));
    return blur;
}

AnnotationPtr halfDarkSpotlight(Rect hole) {
    return std::make_shared<SpotlightAnnotation>(hole, Size{100, 100}, Color::srgb(0, 0, 0, 0.5));
}

bool near(QColor a, QColor b, int tolerance = 3) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Blur at (30..50), a spotlight whose hole is (0..20), a red box at (60..90): the blur must be
// dimmed by the spotlight and the box must not, in every list order.
TEST(FlattenedImage, BlurThenSpotlightThenTheRestInEveryListOrder) {
    std::vector<int> order{0, 1, 2};
    int permutations = 0;
    do {
        Fixture f;
        const AnnotationPtr all[] = {greenBlur(Rect(30, 30, 20, 20)), halfDarkSpotlight(Rect(0, 0, 20, 20)),
                                     redBox(Rect(60, 60, 30, 30))};
        AnnotationList list;
        for (int i : order) list.push_back(all[i]);
        f.canvas.setAnnotations(list);
        auto image = f.render();
        ASSERT_TRUE(image) << "order " << order[0] << order[1] << order[2];
        EXPECT_EQ(image->size(), QSize(100, 100));
        const QColor blur = image->pixelColor(40, 40), box = image->pixelColor(75, 75);
        const QColor lit = image->pixelColor(10, 10), dimmed = image->pixelColor(55, 10);
        SCOPED_TRACE(testing::Message() << "order " << order[0] << order[1] << order[2]);
        EXPECT_TRUE(near(blur, QColor(0, 128, 0), 4)) << blur.name().toStdString() << ": blur is under the spotlight";
        EXPECT_TRUE(near(box, QColor(255, 0, 0))) << box.name().toStdString() << ": the box is above the spotlight";
        EXPECT_TRUE(near(lit, grey)) << "the spotlight's hole shows the image";
        EXPECT_TRUE(near(dimmed, QColor(100, 100, 100), 4));
        ++permutations;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(permutations, 6);
}

struct BoundsCase {
    const char* name;
    std::vector<Rect> boxes;
    std::optional<Rect> crop;
    double scale;
    QSize expected;
    std::vector<Rect> drawnAfterCrop = {};
};

TEST(FlattenedImage, OutputSizeFollowsTheContentBounds) {
    const BoundsCase cases[] = {
        {"image only", {}, std::nullopt, 1, {100, 100}},
        {"image at two pixels per point", {}, std::nullopt, 2, {200, 200}},
        {"annotation inside the image", {Rect(10, 10, 20, 20)}, std::nullopt, 1, {100, 100}},
        // Reaching past the image: the union grown by 20 pt, kept inside the 100 pt canvas.
        {"annotation past the image edge is kept to the canvas", {Rect(80, 80, 40, 10)}, std::nullopt, 1, {100, 100}},
        {"applied crop", {Rect(10, 10, 20, 20)}, Rect(20, 30, 40, 25), 1, {40, 25}},
        {"fractional crop rounds up", {}, Rect(10, 10, 20.4, 20.4), 1, {21, 21}},
        // Drawn after the crop: not clipped by it, so the export reaches it and 20 pt beyond,
        // (20, 30)-(80, 80) grown to (0, 10)-(100, 100).
        {"annotation drawn after the crop widens it", {}, Rect(20, 30, 40, 25), 1, {100, 90}, {Rect(70, 70, 10, 10)}},
        {"annotation drawn inside the crop after it leaves it alone", {}, Rect(20, 30, 40, 25), 1, {40, 25},
         {Rect(25, 35, 10, 10)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        AnnotationList list;
        for (const auto& r : c.boxes) list.push_back(redBox(r));
        f.canvas.setAnnotations(list);
        if (c.crop) {
            f.canvas.setPendingCropRect(*c.crop);
            ASSERT_TRUE(f.canvas.applyPendingCrop());
        }
        for (const auto& r : c.drawnAfterCrop) f.canvas.appendAnnotation(redBox(r));
        auto image = f.render(c.scale);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->size(), c.expected);
    }
}

TEST(FlattenedImage, CropShowsOnlyItsPartOfImageAndAnnotations) {
    Fixture f;
    // The box is cut by the crop's right edge; a second box lies wholly outside the crop.
    f.canvas.setAnnotations({redBox(Rect(20, 20, 40, 20)), redBox(Rect(70, 70, 20, 20))});
    f.canvas.setPendingCropRect(Rect(10, 10, 30.4, 30.4));
    ASSERT_TRUE(f.canvas.applyPendingCrop());
    auto image = f.render();
    ASSERT_TRUE(image);
    ASSERT_EQ(image->size(), QSize(31, 31));
    EXPECT_TRUE(near(image->pixelColor(0, 0), grey)) << "the crop's top left is the image at (10, 10)";
    EXPECT_TRUE(near(image->pixelColor(20, 20), QColor(255, 0, 0))) << "the cut box shows inside the crop";
    // The last column lies past the crop edge at 40.4: neither the image nor the cut box reach it.
    EXPECT_TRUE(near(image->pixelColor(30, 20), fill)) << image->pixelColor(30, 20).name().toStdString();
    EXPECT_TRUE(near(image->pixelColor(30, 5), fill));
}

TEST(FlattenedImage, NothingToRenderGivesNoImage) {
    auto state = AnnotationState::make(true, std::make_shared<SmartShapePreferences>(false),
                                       std::make_shared<ObjectSnapPreferences>(false),
                                       std::make_shared<MemoryDefaultsStore>());
    canvas::CanvasController whiteboard(state, std::make_shared<canvas::QtScheduler>());
    whiteboard.setImage(nullptr, Size{3000, 3000}, Rect());
    EXPECT_FALSE(renderFlattenedImage(whiteboard, QImage(), 1, Qt::white)) << "an empty whiteboard";
    EXPECT_FALSE(canvasHasContent(whiteboard));

    const AnnotationPtr box = redBox(Rect(100, 100, 50, 40));
    whiteboard.setAnnotations({box});
    auto image = renderFlattenedImage(whiteboard, QImage(), 1, Qt::white);
    ASSERT_TRUE(image);
    const Rect drawn = box->bounds().standardized();
    EXPECT_EQ(image->size(), QSize(int(std::ceil(drawn.width() + 40)), int(std::ceil(drawn.height() + 40))))
        << "the annotation's bounds grown by 20 pt on each side";
    EXPECT_TRUE(near(image->pixelColor(2, 2), Qt::white));
    // A scale that makes no usable pixel count is a failed render, not a crash.
    EXPECT_FALSE(renderFlattenedImage(whiteboard, QImage(), 0, Qt::white));
    EXPECT_FALSE(renderFlattenedImage(whiteboard, QImage(), 1e9, Qt::white));
}

// A picture past the raster painter's side limit is painted in tiles over one output image. The
// tiles must not show: with the tile side made small, every pixel of the tiled render equals the
// one-piece render, whatever crosses a tile edge (a blur, a spotlight, a highlight that blends with
// what lies below, an arrow, a box), at the image's own density and at twice it. A note's soft
// shadow is blurred on a coarse grid that starts where its tile does: there a tile edge may move a
// shadow pixel by a level or two, never more.
TEST(FlattenedImage, TiledRenderEqualsTheOnePieceRender) {
  for (const bool withNote : {false, true}) {
    for (const double scale : {1.0, 2.0}) {
        Fixture f(300, 700);
        for (int y = 0; y < 700; ++y)
            for (int x = 0; x < 300; ++x) f.background.setPixelColor(x, y, QColor(x % 256, (y * 3) % 256, (x + y) % 256));
        f.canvas.setImage(std::make_shared<platform::RgbaImage>(toRgbaImage(f.background)), Size{300, 700},
                          Rect(0, 0, 300, 700));
        auto note = std::make_shared<CalloutAnnotation>(Point{40, 170}, Size{160, 80}, "Across the edge", 18,
                                                        Color::srgb(1, 0.8, 0, 1), std::nullopt,
                                                        std::vector<Point>{Point{250, 330}}, TailStyle::straight,
                                                        CalloutShape::note);
        auto arrow = std::make_shared<ArrowAnnotation>(Point{20, 380}, Point{280, 420}, std::nullopt, std::nullopt,
                                                       Color::srgb(0, 0, 1, 1), 6);
        auto highlight = std::make_shared<HighlightAnnotation>(std::vector<Rect>{Rect(10, 580, 280, 40)},
                                                               Color::srgb(1, 1, 0, 1), HighlightBlendMode::lightBg);
        AnnotationList list{greenBlur(Rect(90, 90, 50, 30)), halfDarkSpotlight(Rect(60, 560, 120, 90)), arrow,
                            highlight, redBox(Rect(95, 190, 30, 30))};
        if (withNote) list.push_back(note);
        f.canvas.setAnnotations(list);
        auto whole = renderFlattenedImage(f.canvas, f.background, scale, fill);
        ASSERT_TRUE(whole);
        for (const int side : {100, 128, 331}) {
            auto tiled = detail::renderFlattenedImageTiled(f.canvas, f.background, scale, fill, side);
            ASSERT_TRUE(tiled);
            ASSERT_EQ(tiled->size(), whole->size());
            ASSERT_EQ(tiled->format(), whole->format());
            int differing = 0, worst = 0;
            QPoint first(-1, -1);
            for (int y = 0; y < whole->height(); ++y)
                for (int x = 0; x < whole->width(); ++x) {
                    const QRgb a = whole->pixel(x, y), b = tiled->pixel(x, y);
                    if (a == b) continue;
                    if (differing++ == 0) first = QPoint(x, y);
                    worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                      std::abs(qBlue(a) - qBlue(b))});
                }
            EXPECT_LE(worst, withNote ? 2 : 0) << "scale " << scale << ", tiles of " << side << ": " << differing
                                               << " pixels differ, first at " << first.x() << "," << first.y();
        }
    }
  }
}

// A scrolling capture far taller than the painter's limit renders whole: its full size, the image
// rows where they lie and an annotation that crosses the limit drawn on both sides of it.
TEST(FlattenedImage, TallCaptureRendersPastThePainterLimit) {
    Fixture f(64, 40000);
    for (int y = 0; y < 40000; y += 1000) {
        QRgb* row = reinterpret_cast<QRgb*>(f.background.scanLine(y));
        std::fill(row, row + 64, qRgb(0, 0, 255));
    }
    f.canvas.setImage(std::make_shared<platform::RgbaImage>(toRgbaImage(f.background)), Size{64, 40000},
                      Rect(0, 0, 64, 40000));
    f.canvas.setAnnotations({redBox(Rect(10, 32700, 40, 200))});
    auto image = f.render();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(64, 40000));
    EXPECT_EQ(image->pixelColor(5, 39000), QColor(0, 0, 255)) << "an image row past the limit";
    EXPECT_EQ(image->pixelColor(5, 39001), grey);
    EXPECT_TRUE(near(image->pixelColor(10, 32750), Qt::red)) << "the box's edge above the limit";
    EXPECT_TRUE(near(image->pixelColor(10, 32850), Qt::red)) << "and below it";
    EXPECT_TRUE(near(image->pixelColor(30, 32899), Qt::red)) << "its bottom edge";
    EXPECT_EQ(image->pixelColor(30, 32905), grey) << "below it, the image";
    EXPECT_EQ(image->pixelColor(60, 32850), grey) << "beside it, the image";
}

} // namespace
} // namespace quillora::editor
