// Highlighter strokes drawn before the image's text is known: the canvas hands its
// image to its own text reader, whose scripted recogniser answers at once but whose deliveries
// reach the canvas only when the test runs the main queue, so strokes are drawn "before text".
#include "quillora/canvas/CanvasController.h"
#include "quillora/canvas/HighlightPreview.h"
#include "quillora/platform/Logger.h"
#include "quillora/platform/RgbaImage.h"
#include "quillora/tools/DrawingTools.h"
#include "quillora/tools/TextReading.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

using namespace quillora;
using namespace quillora::canvas;
using namespace quillora::editor;
using tools::text::HighlightTextDetector;
using Line = quillora::highlight::TextLine;
using tools::text::TextReadQueue;

namespace {

// The main thread's queue: deliveries wait here until the test runs them.
class TestMainQueue {
public:
    tools::text::MainQueue queue() {
        return [this](std::function<void()> f) {
            {
                std::lock_guard guard(lock_);
                pending_.push_back(std::move(f));
            }
            wake_.notify_all();
        };
    }
    // Blocks until a delivery arrives (deadline 20 s), then runs it here.
    bool runNext() {
        std::function<void()> f;
        {
            std::unique_lock guard(lock_);
            if (!wake_.wait_for(guard, std::chrono::seconds(20), [&] { return !pending_.empty(); })) return false;
            f = std::move(pending_.front());
            pending_.pop_front();
        }
        f();
        return true;
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> pending_;
};

std::shared_ptr<platform::RgbaImage> filledImage(int w, int h, std::uint8_t level) {
    auto image = std::make_shared<platform::RgbaImage>(w, h);
    for (size_t i = 0; i < image->pixels.size(); ++i) image->pixels[i] = (i % 4 == 3) ? 255 : level;
    return image;
}

// Captures the highlight logger's lines.
struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() {
        platform::Logger::setSink([this](platform::LogLevel, const std::string&, const std::string& category,
                                         const std::string& line) {
            if (category == "Highlight") lines.push_back(line);
        });
    }
    ~LogCapture() { platform::Logger::setSink(nullptr); }
    bool contains(const std::string& text) const {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

struct HighlightFixture : ::testing::Test {
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    std::shared_ptr<AnnotationState> state =
        AnnotationState::make(false, std::make_shared<SmartShapePreferences>(false),
                              std::make_shared<ObjectSnapPreferences>(false), std::make_shared<MemoryDefaultsStore>());
    TestMainQueue main;
    // Two lines in normalized image space: on the 400 x 200 canvas (40, 40, 240, 20) and
    // (40, 140, 240, 20).
    std::vector<Line> lines{Line(Rect(0.1, 0.2, 0.6, 0.1)), Line(Rect(0.1, 0.7, 0.6, 0.1))};
    HighlightTextDetector::Recognise recognise = [this](const platform::RgbaImage&, tools::text::RecognitionLevel,
                                                        tools::text::TextRead&) { return lines; };
    std::shared_ptr<HighlightTextDetector> detector =
        std::make_shared<HighlightTextDetector>(TextReadQueue::make(), recognise, main.queue());
    std::shared_ptr<platform::RgbaImage> image = filledImage(400, 200, 255);
    std::unique_ptr<CanvasController> canvas;

    void SetUp() override {
        state->selectTool(ToolType::highlight);
        canvas = std::make_unique<CanvasController>(state, clock, detector);
        canvas->setToolFactory(tools::makeDrawingToolFactory(tools::ToolEnvironment{}));
        canvas->setImage(image, Size{400, 200}, Rect(0, 0, 400, 200));
    }
    void drag(Point a, Point b, int steps = 6) {
        canvas->mouseDown(a, ModifierFlags{}, 1);
        for (int i = 1; i <= steps; ++i) canvas->mouseDragged(a + (b - a) * (double(i) / steps), ModifierFlags{});
        canvas->mouseUp(b);
    }
    // The quick pass's lines, then the accurate pass's (the end of detection).
    void deliverFastLines() { ASSERT_TRUE(main.runNext()); }
    void deliverFinalLines() { ASSERT_TRUE(main.runNext()); }
    template <typename T>
    std::shared_ptr<T> at(size_t i) const {
        return i < canvas->annotations().size() ? as<T>(canvas->annotations()[i]) : nullptr;
    }
};

TEST_F(HighlightFixture, TheCanvasReadsItsOwnImageAndAgainWhenTheHighlighterIsChosenAfterAStop) {
    EXPECT_EQ(detector->detectedImage(), image);
    EXPECT_TRUE(detector->isDetecting());
    deliverFastLines();
    deliverFinalLines();
    detector->stop(); // the window left the image
    state->selectTool(ToolType::select);
    clock->advance(0); // the tool reaches the canvas on the next turn
    EXPECT_FALSE(detector->detectedImage());
    state->selectTool(ToolType::highlight);
    clock->advance(0); // the tool reaches the canvas on the next turn
    EXPECT_EQ(detector->detectedImage(), image) << "choosing the highlighter reads the image again";
    deliverFastLines();
    deliverFinalLines();
}

TEST_F(HighlightFixture, StrokeDrawnBeforeTextBecomesBandsOnTheLineUnderItsStart) {
    LogCapture log;
    drag({60, 50}, {250, 52});
    auto stroke = at<HighlightStrokeAnnotation>(0);
    ASSERT_TRUE(stroke) << "before any line is known the stroke stays freehand";
    ASSERT_EQ(canvas->waitingHighlightStrokes().size(), 1u);
    EXPECT_TRUE(log.contains("highlight stroke ended freehand: waiting for text, reading true, lines 0"));
    EXPECT_EQ(canvas->undoStack().size(), 1u);

    deliverFastLines();
    auto highlight = at<HighlightAnnotation>(0);
    ASSERT_TRUE(highlight);
    EXPECT_EQ(highlight->id(), stroke->id()) << "the late conversion keeps the stroke's id";
    ASSERT_EQ(highlight->bands.size(), 1u);
    EXPECT_EQ(highlight->bands[0], Rect(60, 40, 190, 20)) << "exactly on the text line";
    EXPECT_EQ(highlight->blendMode, HighlightBlendMode::lightBg) << "a white page";
    EXPECT_EQ(highlight->color(), stroke->color());
    EXPECT_EQ(highlight->strokeWidth(), 0);
    EXPECT_TRUE(canvas->waitingHighlightStrokes().empty());
    EXPECT_TRUE(log.contains("waiting strokes: 1, snapped 1, still waiting 0, lines 2"));

    // Undo and redo never bring the freehand stroke back.
    canvas->undo();
    EXPECT_TRUE(canvas->annotations().empty());
    canvas->redo();
    EXPECT_TRUE(at<HighlightAnnotation>(0));
    deliverFinalLines();
    EXPECT_TRUE(at<HighlightAnnotation>(0));
}

TEST_F(HighlightFixture, EarlierSnapshotsHoldTheBandsAfterALateConversion) {
    drag({60, 50}, {250, 50});      // waits for text
    drag({60, 180}, {250, 180}); // a second stroke off text, recorded after the first
    ASSERT_EQ(canvas->undoStack().size(), 2u);
    deliverFastLines();
    ASSERT_TRUE(at<HighlightAnnotation>(0));
    canvas->undo(); // back to the state after the first stroke
    ASSERT_EQ(canvas->annotations().size(), 1u);
    EXPECT_TRUE(at<HighlightAnnotation>(0)) << "the snapshot shows the band highlight, not the stroke";
    deliverFinalLines();
}

struct WaitingCase {
    const char* name;
    Point from, to;
    bool finalDelivery;     // deliver the end of detection too
    bool converted;         // a band highlight in the end
    size_t stillWaiting;
};

// A failing row names itself in the log.
void PrintTo(const WaitingCase& c, std::ostream* os) { *os << c.name; }

class WaitingTable : public HighlightFixture, public ::testing::WithParamInterface<WaitingCase> {};

TEST_P(WaitingTable, StrokeConvertsWaitsOrStaysFreehand) {
    const auto& c = GetParam();
    drag(c.from, c.to);
    ASSERT_TRUE(at<HighlightStrokeAnnotation>(0));
    deliverFastLines();
    if (c.finalDelivery) deliverFinalLines();
    EXPECT_EQ(at<HighlightAnnotation>(0) != nullptr, c.converted) << c.name;
    EXPECT_EQ(at<HighlightStrokeAnnotation>(0) != nullptr, !c.converted) << c.name;
    EXPECT_EQ(canvas->waitingHighlightStrokes().size(), c.stillWaiting) << c.name;
    if (!c.finalDelivery) deliverFinalLines();
}

INSTANTIATE_TEST_SUITE_P(
    Strokes, WaitingTable,
    ::testing::Values(WaitingCase{"on text", {60, 50}, {250, 50}, false, true, 0},
                      WaitingCase{"second line", {60, 150}, {200, 150}, false, true, 0},
                      WaitingCase{"narrow bands stay freehand", {100, 42}, {100, 58}, false, false, 0},
                      WaitingCase{"off text waits while reading", {60, 100}, {250, 100}, false, false, 1},
                      WaitingCase{"off text dropped when reading ends", {60, 100}, {250, 100}, true, false, 0}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST_F(HighlightFixture, OneMessageCountsSnappedWaitingAndDroppedStrokes) {
    LogCapture log;
    drag({60, 50}, {250, 50});   // snaps
    drag({60, 100}, {250, 100}); // keeps waiting (no line, still reading)
    drag({100, 42}, {100, 58});  // on a line but no band wider than 2: dropped
    ASSERT_EQ(canvas->waitingHighlightStrokes().size(), 3u);
    deliverFastLines();
    EXPECT_TRUE(log.contains("waiting strokes: 3, snapped 1, still waiting 1, lines 2"));
    log.lines.clear();
    deliverFinalLines();
    EXPECT_TRUE(log.contains("waiting strokes: 1, snapped 0, still waiting 0, lines 2"));
    log.lines.clear();
    drag({60, 100}, {250, 100}); // reading has ended: never waits
    EXPECT_TRUE(log.contains("highlight stroke ended freehand: no text near, reading false, lines 2"));
    EXPECT_TRUE(canvas->waitingHighlightStrokes().empty());
}

TEST_F(HighlightFixture, ADragInProgressIsAnchoredOnTextWhenLinesArrive) {
    canvas->mouseDown({60, 50}, ModifierFlags{}, 1);
    canvas->mouseDragged({150, 51}, ModifierFlags{});
    auto stroke = at<HighlightStrokeAnnotation>(0);
    ASSERT_TRUE(stroke);
    deliverFastLines();
    EXPECT_TRUE(canvas->annotations().empty()) << "the freehand stroke leaves the canvas";
    ASSERT_EQ(canvas->dragPreviewBands().size(), 1u);
    EXPECT_EQ(canvas->dragPreviewBands()[0], Rect(60, 40, 90, 20)) << "previewed up to the stroke's last point";
    EXPECT_TRUE(canvas->dragPreviewColor());
    canvas->mouseDragged({250, 50}, ModifierFlags{});
    canvas->mouseUp({250, 50});
    ASSERT_EQ(canvas->annotations().size(), 1u);
    auto highlight = at<HighlightAnnotation>(0);
    ASSERT_TRUE(highlight);
    EXPECT_EQ(highlight->bands[0], Rect(60, 40, 190, 20));
    EXPECT_TRUE(canvas->waitingHighlightStrokes().empty());
    EXPECT_TRUE(canvas->dragPreviewBands().empty());
    EXPECT_EQ(canvas->undoStack().size(), 1u) << "one undo step for the whole drag";
    canvas->undo();
    EXPECT_TRUE(canvas->annotations().empty());
    deliverFinalLines();
}

TEST_F(HighlightFixture, ADragOffTextStaysFreehandOnceReadingEnds) {
    canvas->mouseDown({60, 100}, ModifierFlags{}, 1);
    canvas->mouseDragged({150, 100}, ModifierFlags{});
    deliverFastLines();
    EXPECT_TRUE(at<HighlightStrokeAnnotation>(0)) << "no line under its start: still freehand";
    deliverFinalLines();
    canvas->mouseDragged({250, 100}, ModifierFlags{});
    canvas->mouseUp({250, 100});
    EXPECT_TRUE(at<HighlightStrokeAnnotation>(0));
    EXPECT_TRUE(canvas->waitingHighlightStrokes().empty()) << "reading has ended: nothing waits";
}

TEST_F(HighlightFixture, ADarkPageGetsTheDarkBlend) {
    image = filledImage(400, 200, 20);
    canvas->setImage(image, Size{400, 200}, Rect(0, 0, 400, 200)); // a new image: read again
    drag({60, 50}, {250, 50});
    // Deliveries of the first image's read are stale and dropped by the reader.
    for (int i = 0; i < 4 && !at<HighlightAnnotation>(0); ++i) ASSERT_TRUE(main.runNext());
    auto highlight = at<HighlightAnnotation>(0);
    ASSERT_TRUE(highlight);
    EXPECT_EQ(highlight->blendMode, HighlightBlendMode::darkBg);
    while (detector->isDetecting()) ASSERT_TRUE(main.runNext());
}

// --- preview operations ------------------------------------------------------------------------------

struct FakeHighlighter final : HighlightToolAccess {
    Color ink = Color::srgb(1, 0.9, 0.2);
    double width = 12;
    std::optional<Point> start;
    std::optional<Line> anchor;
    std::shared_ptr<HighlightStrokeAnnotation> stroke;
    std::optional<Line> hover;
    bool beforeText = false;
    const Color& color() const override { return ink; }
    double strokeWidth() const override { return width; }
    std::optional<Point>& dragStart() override { return start; }
    std::optional<Line>& anchorLine() override { return anchor; }
    std::shared_ptr<HighlightStrokeAnnotation>& activeStroke() override { return stroke; }
    std::optional<Line>& cachedHoverLine() override { return hover; }
    bool& strokeBeforeText() override { return beforeText; }
};

TEST_F(HighlightFixture, WithoutAnAnchorLineTheBandIsABarThroughTheDrag) {
    FakeHighlighter tool;
    EXPECT_EQ(canvas->highlightBandsForStroke(tool, {10, 40}, {110, 50}), std::vector<Rect>{Rect(10, 39, 100, 12)});
    EXPECT_EQ(canvas->highlightBandsForStroke(tool, {110, 50}, {10, 40}), std::vector<Rect>{Rect(10, 39, 100, 12)});
    deliverFastLines();
    deliverFinalLines();
}

TEST_F(HighlightFixture, PreviewOnALineTakesTheToolColourAndHidesTheGhost) {
    deliverFastLines();
    deliverFinalLines();
    FakeHighlighter tool;
    tool.stroke = std::make_shared<HighlightStrokeAnnotation>(std::vector<Point>{{1, 1}}, tool.ink, 12,
                                                               HighlightBlendMode::lightBg);
    canvas->hoverGhostFrame() = Rect(10, 10, 6, 20);
    Line line(Rect(40, 40, 240, 20));
    canvas->updateHighlightPreview(line, tool, {100, 50});
    EXPECT_FALSE(canvas->hoverGhostFrame());
    EXPECT_EQ(canvas->dragPreviewBands(), std::vector<Rect>{Rect(100, 40, 0, 20)}) << "zero width, full line height";
    EXPECT_EQ(canvas->dragPreviewBlendMode(), HighlightBlendMode::lightBg);
    EXPECT_EQ(canvas->dragPreviewColor(), tool.ink);
    EXPECT_EQ(canvas->hoverPreviewColor(), tool.ink);
    EXPECT_FALSE(tool.stroke) << "the freehand stroke is dropped";
    EXPECT_DOUBLE_EQ(canvas->lineBackgroundLuminance(line), 1.0);
}

TEST(HighlightColours, SameRGBAColorAndInkAndContrast) {
    const Color c = Color::srgb(0.2, 0.4, 0.6, 1);
    EXPECT_TRUE(sameRGBAColor(c, c));
    EXPECT_FALSE(sameRGBAColor(c, Color::srgb(0.2, 0.4, 0.6, 0.5))) << "alpha differs";
    EXPECT_EQ(highlighterInkColor(Color::srgb(1, 0, 0, 0.3)).alpha, 1);
    EXPECT_EQ(autoContrastTextColor(Color::white()), Color::black());
    EXPECT_EQ(autoContrastTextColor(Color::srgb(0.1, 0.1, 0.5)), Color::white());
}

} // namespace
