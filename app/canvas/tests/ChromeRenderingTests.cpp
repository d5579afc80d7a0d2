// The editing chrome as it reaches the screen: colours and widths in screen pixels at several
// magnifications, the crop's clipping and dimming, and the connection target's outline.
#include "quillora/annotation/BundledFont.h"
#include "quillora/canvas/CanvasRendering.h"

#include <QGuiApplication>

#include "quillora/canvas/BackgroundPyramid.h"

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

bool near(QRgb p, QColor c, int tolerance = 40) {
    return std::abs(qRed(p) - c.red()) <= tolerance && std::abs(qGreen(p) - c.green()) <= tolerance &&
           std::abs(qBlue(p) - c.blue()) <= tolerance;
}

// A one-pixel line on a whole canvas coordinate covers two half pixels: blended with what lies
// under it, the chrome blue still shows as a blue well above the red.
bool bluish(QRgb p) { return qBlue(p) - qRed(p) > 80; }

const QColor blue(0, 122, 255), red(255, 59, 48), white(255, 255, 255), green(40, 200, 40);

struct ChromeFixture : ::testing::Test {
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    std::shared_ptr<AnnotationState> state =
        AnnotationState::make(false, std::make_shared<SmartShapePreferences>(false),
                              std::make_shared<ObjectSnapPreferences>(false), std::make_shared<MemoryDefaultsStore>());
    std::unique_ptr<CanvasController> canvas;
    QImage background{400, 300, QImage::Format_ARGB32_Premultiplied};

    void SetUp() override {
        ensureApplication();
        state->selectTool(ToolType::select);
        canvas = std::make_unique<CanvasController>(state, clock);
        canvas->canvasColor = Color::white(); // as an editor window sets it
        canvas->setImage(nullptr, Size{400, 300}, Rect(0, 0, 400, 300));
        background.fill(green);
    }
    // The canvas as the view paints it at magnification m from the canvas origin.
    QImage view(double m) {
        canvas->setViewport(m, Rect(0, 0, 400, 300));
        QImage image(int(400 * m), int(300 * m), QImage::Format_ARGB32_Premultiplied);
        const BackgroundPyramid pyramid(background, true);
        paintCanvasViewport(*canvas, image, ViewportPaint{QPoint(0, 0), m, &pyramid}, nullptr);
        return image;
    }
    static QRgb at(const QImage& image, double x, double y) { return image.pixel(int(std::floor(x)), int(std::floor(y))); }
};

struct TargetCase {
    const char* name;
    bool target;
    bool confirmed;
    bool removing;
    bool outlined;
    QColor colour;
};

// A failing row names itself in the log.
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class ConnectionTargetOutline : public ChromeFixture, public ::testing::WithParamInterface<TargetCase> {};

// The note an arrow would attach to (or was just attached to) is outlined 2 screen points wide.
TEST_P(ConnectionTargetOutline, ColourAndScreenWidth) {
    const auto& c = GetParam();
    auto note = std::make_shared<CalloutAnnotation>(Point{100, 100}, Size{200, 60}, "", 18, Color::white(),
                                                    std::nullopt, std::vector<Point>{}, TailStyle::straight,
                                                    CalloutShape::plainLabel);
    canvas->appendAnnotation(note);
    if (c.target) canvas->connectionTargetID() = note->id();
    if (c.confirmed) canvas->flashConnectionConfirmation(note->id());
    canvas->removingConnection() = c.removing;
    for (double m : {1.0, 2.0, 0.5}) {
        const QImage image = view(m);
        const double edgeX = 100 * m, midY = 130 * m;
        // The stroke straddles the left edge: one screen pixel on each side of it.
        EXPECT_EQ(near(at(image, edgeX - 1, midY), c.colour), c.outlined) << c.name << " at " << m;
        EXPECT_TRUE(near(at(image, edgeX - 4, midY), green)) << c.name << " at " << m << ": 2 screen points wide";
    }
    if (c.confirmed) {
        clock->advance(0.21);
        EXPECT_FALSE(canvas->confirmedConnectionID());
        EXPECT_TRUE(near(at(view(1), 99, 130), green)) << "the confirmation outline goes after 0.2 s";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionTargetOutline,
    ::testing::Values(TargetCase{"no target", false, false, false, false, blue},
                      TargetCase{"target", true, false, false, true, blue},
                      TargetCase{"target being removed", true, false, true, true, red},
                      TargetCase{"confirmed connection", false, true, false, true, blue}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// An applied crop clips the image with the selection tool; the crop tool shows the whole image
// with the surroundings dimmed, the frame and white corner handles.
TEST_F(ChromeFixture, AppliedCropClipsAndTheCropToolDimsAroundIt) {
    state->selectTool(ToolType::crop);
    clock->advance(0); // the tool reaches the canvas on the next turn
    canvas->setPendingCropRect(Rect(300, 200, -200, -100)); // drawn from the bottom right
    ASSERT_TRUE(canvas->applyPendingCrop());
    ASSERT_EQ(state->currentToolType(), ToolType::select);

    QImage image = view(1);
    EXPECT_TRUE(near(at(image, 50, 50), white)) << "outside the crop the canvas colour shows";
    EXPECT_TRUE(near(at(image, 200, 150), green));
    EXPECT_TRUE(near(at(image, 101, 150), green)) << "no crop frame with the selection tool";

    state->selectTool(ToolType::crop);
    clock->advance(0); // the tool reaches the canvas on the next turn
    for (double m : {1.0, 2.0}) {
        image = view(m);
        EXPECT_TRUE(near(at(image, 50 * m, 50 * m), QColor(20, 100, 20), 15)) << "dimmed by half at " << m;
        EXPECT_TRUE(near(at(image, 200 * m, 150 * m), green)) << "the crop itself is not dimmed at " << m;
        EXPECT_TRUE(near(at(image, 100 * m, 100 * m), white)) << "corner handle at " << m;
        EXPECT_TRUE(bluish(at(image, 100 * m - 5, 100 * m))) << "handle ring 5 screen points out at " << m;
        EXPECT_TRUE(bluish(at(image, 100 * m, 150 * m))) << "crop frame at " << m;
    }
}

// Corner handles of a selected shape keep 5 screen points of radius at every magnification.
TEST_F(ChromeFixture, SelectionHandlesKeepTheirScreenSize) {
    auto rect = std::make_shared<RectAnnotation>(Point{100, 100}, Size{150, 100}, Color::black(), 4, 0, std::nullopt);
    canvas->appendAnnotation(rect);
    canvas->selectAnnotations({rect});
    const Rect b = rect->bounds();
    for (double m : {1.0, 2.0, 0.5}) {
        const QImage image = view(m);
        const double x = b.minX() * m, y = b.minY() * m;
        EXPECT_TRUE(near(at(image, x, y), white)) << "handle centre at " << m;
        EXPECT_TRUE(bluish(at(image, x - 5, y))) << "handle ring at " << m;
        EXPECT_TRUE(near(at(image, x - 8, y), green)) << "nothing beyond the handle at " << m;
    }
}

// Blurs are painted under every other annotation whatever their order in the list.
TEST_F(ChromeFixture, BlurIsPaintedUnderLaterListEntries) {
    auto rect = std::make_shared<RectAnnotation>(Point{100, 100}, Size{100, 100}, Color::black(), 4, 0,
                                                 Color::srgb(1, 0, 0));
    canvas->appendAnnotation(rect);
    canvas->renderPixelation(Rect(50, 50, 200, 200)); // appended after the rectangle
    ASSERT_EQ(canvas->annotations().size(), 2u);
    EXPECT_TRUE(near(at(view(1), 150, 150), QColor(255, 0, 0))) << "the filled rectangle stays on top";
}

} // namespace
