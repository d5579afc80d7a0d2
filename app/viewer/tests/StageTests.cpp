// The viewer's playback container on its own, off screen: the backdrop stage shows what the export
// puts behind its frames, redraws only when its picture changes (a change of scale alone waits for
// the size to settle), draws a previewed backdrop at half resolution, and the selection cursor
// covers the video but not the edit bar's control row.
#include "OffscreenApp.h"
#include "quillora/export/BackdropRenderer.h"
#include "quillora/export/ZoomCompositor.h"
#include "quillora/recordingcore/VideoBackdrop.h"
#include "quillora/viewer/ViewerViews.h"

#include <QApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

using quillora::recordingcore::VideoBackdrop;
using quillora::viewer::BackdropStage;
using quillora::viewer::PlaybackContainer;
using quillora::viewer::VideoView;
namespace exporting = quillora::exporting;
namespace media = quillora::media;

using viewertest::app;

namespace {


bool waitFor(const std::function<bool()>& condition, int seconds = 20) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > seconds * 1000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

constexpr int sourceWidth = 480, sourceHeight = 270;

struct WithApp {
    WithApp() { app(); }
};

// A container with its stage and video, showing a recording of the source size on `backdrop`.
struct Stage : WithApp {
    PlaybackContainer container;
    BackdropStage* stage = new BackdropStage(&container);
    VideoView* video = new VideoView(&container);

    explicit Stage(const std::optional<VideoBackdrop>& backdrop, QWidget* editBar = nullptr) {
        if (editBar) editBar->setParent(&container);
        container.setParts(stage, video, editBar, nullptr);
        container.setVideoAspectRatio(double(sourceWidth) / sourceHeight);
        container.setSourcePixelSize(std::make_pair(double(sourceWidth), double(sourceHeight)));
        container.setBackdrop(backdrop);
    }
    void show(QSize size) {
        container.resize(size);
        container.show();
        waitFor([&] { return container.windowHandle() && container.isVisible(); });
        container.relayout();
    }
    // Waits until the stage shows a picture `width` pixels wide.
    bool showsPictureOfWidth(int width) {
        return waitFor([&] { return stage->image().width() == width; });
    }
};

VideoBackdrop markBackdrop() {
    VideoBackdrop b;
    b.fill = VideoBackdrop::Fill::mark;
    return b;
}

// One solid colour as a 4:2:0 picture, the way a decoded recording arrives at the compositor.
media::YuvPicture solidPicture(int w, int h, QColor colour) {
    const double r = colour.redF(), g = colour.greenF(), b = colour.blueF();
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    media::YuvPicture p;
    p.allocate(w, h);
    std::fill(p.y.begin(), p.y.end(), std::uint8_t(std::lround(16 + 219 * y)));
    std::fill(p.u.begin(), p.u.end(), std::uint8_t(std::lround(128 + 224 * (b - y) / 1.8556)));
    std::fill(p.v.begin(), p.v.end(), std::uint8_t(std::lround(128 + 224 * (r - y) / 1.5748)));
    return p;
}

QImage toRgb(const media::YuvPicture& p) {
    QImage image(p.width, p.height, QImage::Format_RGB32);
    auto channel = [](double v) { return std::clamp(int(std::lround(v)), 0, 255); };
    for (int y = 0; y < p.height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < p.width; ++x) {
            const double Y = 1.16438 * (p.y[size_t(y) * p.width + x] - 16);
            const double U = p.u[size_t(y / 2) * (p.width / 2) + x / 2] - 128.0;
            const double V = p.v[size_t(y / 2) * (p.width / 2) + x / 2] - 128.0;
            row[x] = qRgb(channel(Y + 1.79274 * V), channel(Y - 0.21325 * U - 0.53291 * V), channel(Y + 2.11240 * U));
        }
    }
    return image;
}

} // namespace

// The same backdrop, source and frame, once through the viewer's container and once through the
// export's compositor, give the same picture (up to the export's 4:2:0 colour and the card's edge).
TEST(BackdropStage, PreviewAndExportPaintTheSameFrame) {
    const VideoBackdrop backdrop = markBackdrop();
    const auto layout = backdrop.layout(sourceWidth, sourceHeight);
    const int outW = int(layout.outputWidth), outH = int(layout.outputHeight);
    ASSERT_GT(layout.shadowOpacity, 0) << "the comparison covers the shadow";
    const QColor colour(200, 60, 40);

    Stage preview(backdrop);
    QImage frame(sourceWidth, sourceHeight, QImage::Format_RGB32);
    frame.fill(colour);
    preview.video->setFrame(frame);
    preview.show(QSize(outW, outH)); // one stage point per output pixel
    ASSERT_EQ(preview.container.devicePixelRatioF(), 1.0);
    ASSERT_TRUE(preview.showsPictureOfWidth(outW));
    const QImage shown = preview.container.grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shown.size(), QSize(outW, outH));

    exporting::ZoomCompositor::RenderSpec spec;
    spec.renderWidth = outW;
    spec.renderHeight = outH;
    spec.backdrop = backdrop;
    exporting::ZoomCompositor compositor(spec);
    media::YuvPicture out;
    compositor.compose(solidPicture(sourceWidth, sourceHeight, colour), out, 0);
    const QImage exported = toRgb(out);

    long long total = 0;
    int far = 0;
    for (int y = 0; y < outH; ++y)
        for (int x = 0; x < outW; ++x) {
            const QRgb a = shown.pixel(x, y), b = exported.pixel(x, y);
            const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
            total += d;
            far += d > 16;
        }
    const double pixels = double(outW) * outH;
    EXPECT_LT(total / pixels, 3.0) << "mean difference per pixel";
    EXPECT_LT(far / pixels, 0.02) << "pixels that differ visibly (only along the card's edge)";
    // The shadow is there in both: just below the card, darker than the canvas without a shadow.
    VideoBackdrop flat = backdrop;
    flat.shadow = 0;
    const auto plain = exporting::BackdropRenderer::renderBackground(flat, flat.layout(sourceWidth, sourceHeight), 1);
    ASSERT_TRUE(plain);
    const QRectF card = exporting::BackdropRenderer::cardRectInImage(layout);
    const int belowCard = int(card.bottom()) + 3, middle = int(card.center().x());
    for (const QImage* image : {&shown, &exported})
        EXPECT_LT(qGray(image->pixel(middle, belowCard)), qGray(plain->pixel(middle, belowCard)) - 8);
}

// A change of scale alone (a resize) waits for the size to settle and then draws once; another
// backdrop draws at once; no backdrop hides the stage.
TEST(BackdropStage, RedrawsOnlyWhenItsPictureChangesAndWaitsForTheScaleToSettle) {
    const VideoBackdrop backdrop = markBackdrop();
    const auto layout = backdrop.layout(sourceWidth, sourceHeight);
    Stage s(backdrop);
    s.show(QSize(int(layout.outputWidth), int(layout.outputHeight)));
    ASSERT_TRUE(s.showsPictureOfWidth(int(layout.outputWidth)));
    ASSERT_FALSE(s.container.stageDrawPending());
    // Before its window existed the stage was drawn for a high-density screen; count from here.
    const int drawn = s.container.stageRendersStarted();
    const std::string firstKey = *s.container.stageKey();
    s.container.relayout();
    EXPECT_EQ(s.container.stageRendersStarted(), drawn) << "the same picture is not made again";

    QElapsedTimer sinceResize;
    sinceResize.start();
    for (double shrink : {0.9, 0.8, 0.7}) {
        s.container.resize(int(layout.outputWidth * shrink), int(layout.outputHeight * shrink));
        s.container.relayout();
    }
    ASSERT_TRUE(s.container.stageKey());
    EXPECT_NE(*s.container.stageKey(), firstKey);
    EXPECT_TRUE(s.container.stageDrawPending());
    EXPECT_EQ(s.container.stageRendersStarted(), drawn) << "nothing is drawn while the size changes";
    // The settled picture: k × output width pixels at one pixel per point, the stage's own width.
    ASSERT_TRUE(waitFor([&] {
        return s.container.stageRendersStarted() == drawn + 1 && std::abs(s.stage->image().width() - s.stage->width()) <= 1;
    }));
    // Qt's coarse timers may fire up to 5 % early.
    EXPECT_GE(sinceResize.elapsed(), PlaybackContainer::stageRedrawDelayMs * 95 / 100);
    EXPECT_LT(s.stage->image().width(), int(layout.outputWidth * 0.75));
    EXPECT_EQ(s.container.stageRendersStarted(), drawn + 1) << "one drawing for the whole resize";

    VideoBackdrop paper = backdrop;
    paper.fill = VideoBackdrop::Fill::paper;
    s.container.setBackdrop(paper);
    EXPECT_FALSE(s.container.stageDrawPending()) << "another backdrop draws at once";
    EXPECT_EQ(s.container.stageRendersStarted(), drawn + 2);
    ASSERT_TRUE(waitFor([&] { return s.stage->image().pixelColor(1, 1) == QColor(246, 245, 240); }));

    s.container.setBackdrop(std::nullopt);
    EXPECT_FALSE(s.stage->isVisible());
    EXPECT_FALSE(s.container.stageKey());
    EXPECT_EQ(s.container.videoCanvasRect().width(), s.container.width()) << "the video fills the width again";
}

// Previewing a backdrop draws the stage at half resolution; committing the same backdrop draws it
// again at full resolution once the delay has passed.
TEST(BackdropStage, APreviewedBackdropIsDrawnAtHalfResolutionUntilItIsChosen) {
    const VideoBackdrop backdrop = markBackdrop();
    const auto layout = backdrop.layout(sourceWidth, sourceHeight);
    const int full = int(layout.outputWidth);
    Stage s(std::nullopt);
    s.show(QSize(full, int(layout.outputHeight)));
    s.container.setStageIsDraft(true);
    s.container.setBackdrop(backdrop);
    EXPECT_FALSE(s.container.stageDrawPending());
    ASSERT_TRUE(s.showsPictureOfWidth(int(std::lround(full * 0.5))));

    s.container.setStageIsDraft(false);
    EXPECT_TRUE(s.container.stageDrawPending()) << "only the scale changed";
    ASSERT_TRUE(s.showsPictureOfWidth(full));
    const auto expected = exporting::BackdropRenderer::renderBackground(backdrop, layout, 1);
    ASSERT_TRUE(expected);
    EXPECT_EQ(s.stage->image(), *expected) << "the export's own background picture";
}

// The selection cursor covers the container less the edit bar's 64-point control row; with the edit
// bar hidden it covers everything.
TEST(PlaybackContainer, TheSelectionCursorCoversTheVideoButNotTheControlRow) {
    app();
    auto* editBar = new QWidget;
    auto* upper = new QWidget(editBar);
    auto* controlRow = new QWidget(editBar);
    upper->setGeometry(0, 0, 800, 80);
    controlRow->setGeometry(0, 80, 800, 64);
    Stage s(std::nullopt, editBar);
    s.show(QSize(800, 600));
    EXPECT_EQ(s.container.cursorRect(), QRect(0, 0, 800, 536));
    EXPECT_EQ(s.container.cursor().shape(), Qt::BitmapCursor) << "the drawn selection arrow";
    EXPECT_EQ(s.video->cursor().shape(), Qt::BitmapCursor);
    EXPECT_EQ(upper->cursor().shape(), Qt::BitmapCursor) << "the strip and waveform are inside the rectangle";
    EXPECT_EQ(controlRow->cursor().shape(), Qt::ArrowCursor);

    editBar->hide();
    s.container.relayout();
    EXPECT_EQ(s.container.cursorRect(), QRect(0, 0, 800, 600));
    EXPECT_EQ(s.video->geometry().height(), 450) << "the video takes the full height (16:9 at 800 wide)";
}

// No room for the video: the canvas becomes empty and the stage is hidden.
TEST(PlaybackContainer, AnEmptyVideoAreaHidesTheVideoAndTheStage) {
    app();
    const VideoBackdrop backdrop = markBackdrop();
    auto* editBar = new QWidget;
    Stage s(backdrop, editBar);
    s.show(QSize(400, 144)); // the edit bar takes all of it
    EXPECT_TRUE(s.container.videoCanvasRect().isEmpty());
    EXPECT_TRUE(s.video->geometry().isEmpty());
    EXPECT_FALSE(s.stage->isVisible());
    s.container.resize(400, 400);
    s.container.relayout();
    EXPECT_TRUE(s.stage->isVisible());
    EXPECT_FALSE(s.container.videoCanvasRect().isEmpty());
}
