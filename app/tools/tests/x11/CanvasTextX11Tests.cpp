// The canvas widget with the full tools and the real text reader on a private display: an image
// of known text lines, a highlighter drag across one line, and a blur that hides a word from the
// reader in the exported image.
#include "RenderedText.h"
#include "quillora/canvas/AnnotationCanvasWidget.h"
#include "quillora/highlight/HighlightBands.h"
#include "quillora/tools/DrawingTools.h"
#include "quillora/tools/TextReading.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>

namespace quillora::tools {
namespace {

using namespace quillora::editor;
using text::HighlightTextDetector;
using text::TextReadQueue;

text::MainQueue qtMainQueue() {
    return [](std::function<void()> f) { QMetaObject::invokeMethod(qApp, std::move(f), Qt::QueuedConnection); };
}

struct CanvasTextFixture : ::testing::Test {
    // Two lines 24 px tall at known baselines, far apart so each is its own block.
    std::shared_ptr<platform::RgbaImage> image = std::make_shared<platform::RgbaImage>(
        testing::renderText(640, 240, {{"Alpha bravo charlie", 40, 70}, {"Secret delta echo", 40, 170}}, 26));
    std::shared_ptr<AnnotationState> state = AnnotationState::make(false, std::make_shared<SmartShapePreferences>(false),
                                                                   std::make_shared<ObjectSnapPreferences>(false),
                                                                   std::make_shared<MemoryDefaultsStore>());
    std::shared_ptr<TextReadQueue> queue = TextReadQueue::make();
    std::shared_ptr<HighlightTextDetector> detector = std::make_shared<HighlightTextDetector>(
        queue, [](const platform::RgbaImage& i, ocr::RecognitionLevel l, text::TextRead& r) { return text::recognizeTextLines(i, l, r); },
        qtMainQueue());
    std::unique_ptr<canvas::AnnotationCanvasWidget> widget;

    void SetUp() override {
        widget = std::make_unique<canvas::AnnotationCanvasWidget>(state, nullptr, detector);
        widget->resize(700, 300);
        widget->setImage(image); // the canvas hands its image to its reader
        ToolEnvironment env;
        std::weak_ptr<const platform::RgbaImage> weak = image;
        env.backgroundImage = [weak] { return weak.lock(); };
        widget->controller().setToolFactory(makeDrawingToolFactory(env));
        widget->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.get()));
    }

    void readText() {
        ASSERT_EQ(detector->detectedImage(), image) << "the canvas started reading its image";
        ASSERT_TRUE(QTest::qWaitFor([&] { return detector->isFinal(); }, 60000)) << "the reader answered";
    }

    // Where the test drew the text of the rows between `top` and `bottom`: the box of its dark
    // pixels, in canvas points.
    Rect inkBox(int top, int bottom) const {
        int minX = image->width, minY = image->height, maxX = -1, maxY = -1;
        for (int y = std::max(0, top); y < std::min(image->height, bottom); ++y)
            for (int x = 0; x < image->width; ++x)
                if (image->row(y)[x * 4] < 128) {
                    minX = std::min(minX, x);
                    maxX = std::max(maxX, x);
                    minY = std::min(minY, y);
                    maxY = std::max(maxY, y);
                }
        const Rect r = widget->controller().imageRect();
        return Rect(r.minX() + minX, r.minY() + minY, maxX + 1 - minX, maxY + 1 - minY);
    }

    void dragOnViewport(QPointF from, QPointF to) {
        QWidget* vp = widget->viewport();
        QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, from.toPoint());
        for (int i = 1; i <= 8; ++i) {
            QPointF p = from + (to - from) * (i / 8.0);
            QMouseEvent move(QEvent::MouseMove, p, vp->mapToGlobal(p), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(vp, &move);
        }
        QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, to.toPoint());
    }

    std::vector<ocr::RecognizedLine> readExport() {
        QImage exported = widget->renderImage().convertToFormat(QImage::Format_RGBA8888);
        platform::RgbaImage flat(exported.width(), exported.height());
        for (int y = 0; y < flat.height; ++y) std::memcpy(flat.row(y), exported.constScanLine(y), flat.stride());
        ocr::RecognitionRequest request;
        return text::sharedTextRecognizer().recognize(flat, ocr::RecognitionLevel::accurate, request);
    }
};

TEST_F(CanvasTextFixture, HighlighterDragAcrossALineGivesABandOnThatLinesBox) {
    readText();
    const Rect image = widget->controller().imageRect();
    auto blocks = detector->textBlocks(image);
    auto line = highlight::textLineUnderPoint(blocks, image.origin + Point{200, 62}, 1);
    ASSERT_TRUE(line) << "the first line was read";
    state->selectTool(ToolType::highlight);
    const double y = line->bounds.midY();
    dragOnViewport(widget->toViewport(Point{line->bounds.minX() + 2, y}), widget->toViewport(Point{line->bounds.maxX() - 2, y}));
    auto highlight = as<HighlightAnnotation>(widget->controller().annotations().back());
    ASSERT_TRUE(highlight);
    ASSERT_EQ(highlight->bands.size(), 1u);
    // The band covers the line as it was drawn ("Alpha bravo charlie" on the baseline 70), not
    // merely what the reader reported.
    const Rect band = highlight->bands[0];
    const Rect drawn = inkBox(40, 90);
    EXPECT_NEAR(band.minX(), drawn.minX(), 4);
    EXPECT_NEAR(band.maxX(), drawn.maxX(), 4);
    EXPECT_LE(band.minY(), drawn.minY() + 1) << "the band reaches the tops of the letters";
    EXPECT_GE(band.maxY(), drawn.maxY() - 6) << "and down to the baseline at least";
    EXPECT_LT(band.maxY(), image.minY() + 120) << "and stays off the second line";
}

TEST_F(CanvasTextFixture, StrokeDrawnBeforeTheReaderAnswersBecomesABandOnTheReadLine) {
    // Read the image once to know where its first line lies, then read it again from the start.
    readText();
    const Rect image = widget->controller().imageRect();
    auto known = highlight::textLineUnderPoint(detector->textBlocks(image), image.origin + Point{200, 62}, 1);
    ASSERT_TRUE(known) << "the first line was read";
    detector->stop();
    state->selectTool(ToolType::highlight);
    auto& canvas = widget->controller();
    // Lines reach the canvas only through the event loop, which does not run until the stroke ends.
    // The press takes the chosen tool at once, before its queued delivery, and the canvas asks its
    // reader again.
    const double y = known->bounds.midY();
    canvas.mouseDown(Point{known->bounds.minX() + 2, y}, canvas::ModifierFlags{}, 1);
    ASSERT_TRUE(detector->isDetecting());
    ASSERT_TRUE(detector->lines().empty());
    for (int i = 1; i <= 8; ++i)
        canvas.mouseDragged(Point{known->bounds.minX() + 2 + (known->bounds.width() - 4) * i / 8.0, y},
                            canvas::ModifierFlags{});
    canvas.mouseUp(Point{known->bounds.maxX() - 2, y});
    auto stroke = as<HighlightStrokeAnnotation>(canvas.annotations().back());
    ASSERT_TRUE(stroke) << "drawn before any line was known: freehand";
    ASSERT_EQ(canvas.waitingHighlightStrokes().size(), 1u);

    ASSERT_TRUE(QTest::qWaitFor([&] { return detector->isFinal(); }, 60000)) << "the reader answered";
    auto highlight = as<HighlightAnnotation>(canvas.annotations().back());
    ASSERT_TRUE(highlight) << "converted when the reader's lines arrived";
    EXPECT_EQ(highlight->id(), stroke->id());
    ASSERT_FALSE(highlight->bands.empty());
    const Rect drawn = inkBox(40, 90);
    EXPECT_NEAR(highlight->bands[0].minX(), drawn.minX(), 4);
    EXPECT_NEAR(highlight->bands[0].maxX(), drawn.maxX(), 4);
    EXPECT_LE(highlight->bands[0].minY(), drawn.minY() + 1);
    EXPECT_GE(highlight->bands[0].maxY(), drawn.maxY() - 6);
    EXPECT_TRUE(canvas.waitingHighlightStrokes().empty());
    canvas.undo();
    EXPECT_TRUE(canvas.annotations().empty());
}

TEST_F(CanvasTextFixture, BlurOverAWordHidesItFromTheReaderInTheExport) {
    auto contains = [](const std::vector<ocr::RecognizedLine>& lines, const char* word) {
        for (const auto& l : lines)
            if (l.text.find(word) != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(contains(readExport(), "Secret"));
    state->selectTool(ToolType::blur);
    // "Secret" starts at x 40 on the baseline 170 at 26 px.
    const Point o = widget->controller().imageRect().origin;
    dragOnViewport(widget->toViewport(o + Point{34, 142}), widget->toViewport(o + Point{140, 180}));
    ASSERT_TRUE(as<BlurAnnotation>(widget->controller().annotations().back()));
    auto after = readExport();
    EXPECT_FALSE(contains(after, "Secret"));
    EXPECT_TRUE(contains(after, "Alpha")) << "the rest of the image still reads";
}

} // namespace
} // namespace quillora::tools
