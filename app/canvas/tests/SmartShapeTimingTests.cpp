// Smart-shape timing, divider snapping and Keep as Drawing, driven with the real pen
// tool and a manual clock: the beat, handwriting, settling, skipping, history rewriting, the
// morph, the straightening of lines and dividers across rectangles.
#include "quillora/canvas/CanvasController.h"
#include "quillora/platform/Logger.h"
#include "quillora/tools/DrawingTools.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quillora;
using namespace quillora::canvas;
using namespace quillora::editor;

namespace {

constexpr ModifierFlags none{};
constexpr ModifierFlags command{ModifierFlags::command};

struct SmartShapesLog {
    std::vector<std::string> lines;
    SmartShapesLog() {
        platform::Logger::setSink([this](platform::LogLevel, const std::string&, const std::string& category,
                                         const std::string& line) {
            if (category == "SmartShapes") lines.push_back(line);
        });
    }
    ~SmartShapesLog() { platform::Logger::setSink(nullptr); }
    bool contains(const std::string& text) const {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

struct MotionHost final : CanvasHost {
    bool reduce = false;
    bool reducesMotion() const override { return reduce; }
};

struct TimingFixture : ::testing::Test {
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    std::shared_ptr<SmartShapePreferences> smart = std::make_shared<SmartShapePreferences>(true);
    std::shared_ptr<ObjectSnapPreferences> snapping = std::make_shared<ObjectSnapPreferences>(false);
    std::shared_ptr<AnnotationState> state =
        AnnotationState::make(false, smart, snapping, std::make_shared<MemoryDefaultsStore>());
    std::unique_ptr<CanvasController> canvas;
    MotionHost host;
    int recognised = 0;

    void SetUp() override {
        state->selectTool(ToolType::pen);
        canvas = std::make_unique<CanvasController>(state, clock);
        canvas->setHost(&host);
        canvas->setToolFactory(tools::makeDrawingToolFactory(tools::ToolEnvironment{}));
        canvas->setImage(nullptr, Size{1000, 800}, Rect(0, 0, 1000, 800));
        canvas->setViewport(1, Rect(0, 0, 1000, 800));
    }
    void TearDown() override { canvas->setHost(nullptr); }
    // Every stroke that reaches recognition becomes the rectangle of its bounds.
    void recogniseRectangles() {
        canvas->setSmartShapeRecognizer([this](const PenAnnotation& pen, double) -> AnnotationPtr {
            ++recognised;
            Rect b = pen.bounds();
            auto r = std::make_shared<RectAnnotation>(b.origin, b.size, pen.color(), pen.strokeWidth(), 0, std::nullopt);
            r->setId(pen.id());
            return r;
        });
    }
    void stroke(Point a, Point b, ModifierFlags m = none, int steps = 8, double wobble = 10) {
        canvas->mouseDown(a, m, 1);
        for (int i = 1; i <= steps; ++i)
            canvas->mouseDragged(a + (b - a) * (double(i) / steps) + Point{0, (i % 2) * wobble}, m);
        canvas->mouseUp(b);
    }
    // A pen line of exactly two points: press at one, release at the other.
    void twoPointLine(Point a, Point b) {
        canvas->mouseDown(a, none, 1);
        canvas->mouseUp(b);
    }
    template <typename T>
    std::shared_ptr<T> at(size_t i) const {
        return i < canvas->annotations().size() ? as<T>(canvas->annotations()[i]) : nullptr;
    }
    size_t undoDepth() const { return canvas->undoStack().size(); }
};

// --- the beat -------------------------------------------------------------------------------------------

struct BeatCase {
    const char* name;
    double magnification;
    double waitsAtLeast; // still ink just before
    double convertsBy;   // a shape just after
};

// A failing row names itself in the log.
void PrintTo(const BeatCase& c, std::ostream* os) { *os << c.name; }

class BeatTable : public TimingFixture, public ::testing::WithParamInterface<BeatCase> {};

TEST_P(BeatTable, ConvertsOneBeatAfterPenUpOrOneAndAHalfForSmallStrokes) {
    const auto& c = GetParam();
    recogniseRectangles();
    canvas->setViewport(c.magnification, Rect(0, 0, 1000 / c.magnification, 800 / c.magnification));
    stroke({100, 100}, {190, 150}); // about 100 points wide
    ASSERT_TRUE(canvas->pendingShape()) << c.name;
    clock->advance(c.waitsAtLeast - 0.01);
    EXPECT_TRUE(at<PenAnnotation>(0)) << c.name;
    clock->advance(c.convertsBy - c.waitsAtLeast + 0.02);
    EXPECT_TRUE(at<RectAnnotation>(0)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Magnifications, BeatTable,
                         ::testing::Values(BeatCase{"small on screen waits 0.6 s", 1, 0.6, 0.6},
                                           BeatCase{"twice as large on screen waits 0.4 s", 2, 0.4, 0.4}),
                         [](const auto& info) { return info.param.magnification == 1 ? "Actual" : "Double"; });

TEST_F(TimingFixture, ABeatOfZeroConvertsAtOnce) {
    recogniseRectangles();
    canvas->smartShapeBeat = 0;
    stroke({100, 100}, {400, 300});
    EXPECT_TRUE(at<RectAnnotation>(0));
    EXPECT_FALSE(canvas->pendingShape());
}

// --- handwriting and settling ---------------------------------------------------------------------------

TEST_F(TimingFixture, ATinyDotNearAStrokeWithinItsWaitIsWriting) {
    SmartShapesLog log;
    recogniseRectangles();
    stroke({100, 100}, {130, 130});
    ASSERT_TRUE(canvas->pendingShape());
    clock->advance(0.2);
    twoPointLine({135, 115}, {135, 115}); // a dot
    EXPECT_TRUE(log.contains("result=writing"));
    EXPECT_FALSE(canvas->pendingShape()) << "the previous stroke stays ink too";
    clock->advance(2);
    ASSERT_EQ(canvas->annotations().size(), 2u);
    EXPECT_TRUE(at<PenAnnotation>(0));
    EXPECT_TRUE(at<PenAnnotation>(1));
}

TEST_F(TimingFixture, AFarAwayStrokeSettlesThePendingShapeAtOnce) {
    recogniseRectangles();
    stroke({100, 100}, {130, 130});
    ASSERT_TRUE(at<PenAnnotation>(0));
    canvas->mouseDown({600, 600}, none, 1);
    EXPECT_TRUE(at<RectAnnotation>(0)) << "converted at the next unrelated pen-down";
    canvas->mouseUp({700, 650});
}

TEST_F(TimingFixture, AStrokeMovedOrDeletedBeforeItsBeatIsNotConverted) {
    SmartShapesLog log;
    recogniseRectangles();
    stroke({100, 100}, {400, 300});
    canvas->nudgeSelection(5, 0); // the just-drawn stroke moves
    clock->advance(1);
    EXPECT_TRUE(at<PenAnnotation>(0));
    EXPECT_TRUE(log.contains("settle skipped found=true"));

    stroke({500, 100}, {800, 300});
    canvas->deleteActionTargets();
    clock->advance(1);
    EXPECT_TRUE(log.contains("settle skipped found=false"));
    EXPECT_FALSE(log.contains("settle converted"));
}

TEST_F(TimingFixture, UndoAfterAConversionAndAnotherEditRestoresTheShapeNeverTheStroke) {
    recogniseRectangles();
    stroke({100, 100}, {400, 300});
    clock->advance(0.5);
    ASSERT_TRUE(at<RectAnnotation>(0));
    state->selectTool(ToolType::ellipse);
    stroke({500, 500}, {700, 650}, none, 4, 0);
    ASSERT_EQ(canvas->annotations().size(), 2u);
    canvas->undo();
    ASSERT_EQ(canvas->annotations().size(), 1u);
    EXPECT_TRUE(at<RectAnnotation>(0)) << "the shape, not the raw stroke";
    canvas->undo();
    EXPECT_TRUE(canvas->annotations().empty());
    canvas->redo();
    EXPECT_TRUE(at<RectAnnotation>(0));
}

TEST_F(TimingFixture, UndoDuringTheWaitDropsTheConversion) {
    recogniseRectangles();
    stroke({100, 100}, {400, 300});
    stroke({500, 500}, {800, 700}); // settles the first, waits with the second
    canvas->undo();
    clock->advance(1);
    ASSERT_EQ(canvas->annotations().size(), 1u);
    EXPECT_FALSE(canvas->pendingShape());
    EXPECT_EQ(undoDepth(), 1u);
}

// --- the morph ------------------------------------------------------------------------------------------------

TEST_F(TimingFixture, TheMorphRunsForAFractionOfASecondUnlessMotionIsReduced) {
    recogniseRectangles();
    stroke({100, 100}, {400, 300});
    clock->advance(0.41);
    ASSERT_TRUE(canvas->morph());
    EXPECT_EQ(canvas->morph()->id, canvas->annotations().front()->id());
    clock->advance(0.2);
    EXPECT_FALSE(canvas->morph());

    host.reduce = true;
    stroke({500, 100}, {800, 300});
    clock->advance(0.41);
    EXPECT_TRUE(at<RectAnnotation>(1));
    EXPECT_FALSE(canvas->morph()) << "no morph with reduced motion";
}

// --- recognition results -----------------------------------------------------------------------------------

struct LineCase {
    const char* name;
    Point from, to;
    bool converted;
    Point expectedFrom, expectedTo;
};

// A failing row names itself in the log.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineTable : public TimingFixture, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineTable, NearlyHorizontalOrVerticalLinesAreStraightened) {
    const auto& c = GetParam();
    SmartShapesLog log;
    twoPointLine(c.from, c.to);
    clock->advance(1);
    auto line = at<PenAnnotation>(0);
    ASSERT_TRUE(line) << c.name;
    ASSERT_EQ(line->points().size(), 2u) << c.name;
    if (c.converted) {
        EXPECT_NEAR(line->points()[0].x, c.expectedFrom.x, 1e-9) << c.name;
        EXPECT_NEAR(line->points()[0].y, c.expectedFrom.y, 1e-9) << c.name;
        EXPECT_NEAR(line->points()[1].x, c.expectedTo.x, 1e-9) << c.name;
        EXPECT_NEAR(line->points()[1].y, c.expectedTo.y, 1e-9) << c.name;
        EXPECT_TRUE(log.contains("result=PenAnnotation curved=false")) << c.name;
    } else {
        EXPECT_EQ(line->points()[0], c.from) << c.name;
        EXPECT_EQ(line->points()[1], c.to) << c.name;
        EXPECT_TRUE(log.contains("result=ink")) << c.name;
    }
}

const double tan2 = std::tan(2 * M_PI / 180), tan4 = std::tan(4 * M_PI / 180);

INSTANTIATE_TEST_SUITE_P(
    Lines, LineTable,
    ::testing::Values(
        LineCase{"two degrees off horizontal", {100, 100}, {300, 100 + 200 * tan2}, true, {100, 100 + 100 * tan2},
                 {300, 100 + 100 * tan2}},
        LineCase{"four degrees off horizontal", {100, 100}, {300, 100 + 200 * tan4}, false, {}, {}},
        LineCase{"two degrees off vertical", {100, 100}, {100 + 200 * tan2, 300}, true, {100 + 100 * tan2, 100},
                 {100 + 100 * tan2, 300}},
        LineCase{"already horizontal", {100, 100}, {300, 100}, false, {}, {}}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST_F(TimingFixture, AStraightenedLineAlignsToANearbyRectangleUnlessCommandIsHeld) {
    snapping->setEnabled(true);
    state->selectTool(ToolType::rect);
    stroke({100, 100}, {400, 300}, none, 4, 0);
    auto rect = as<RectAnnotation>(canvas->annotations()[0]);
    ASSERT_TRUE(rect);
    const Rect box = Rect(rect->origin, rect->size).standardized(); // the centre line of its stroke
    state->selectTool(ToolType::pen);
    stroke({150, box.minY() - 4}, {350, box.minY() - 3}, none, 10, 0.4); // straight enough to be a line
    clock->advance(1);
    auto line = at<PenAnnotation>(1);
    ASSERT_TRUE(line);
    ASSERT_EQ(line->points().size(), 2u);
    EXPECT_NEAR(line->points()[0].y, box.minY(), 1e-9) << "the line moved onto the rectangle's top edge";
    EXPECT_NEAR(line->points()[1].y, box.minY(), 1e-9);

    // Command pressed after pen-down (at the press it would toggle the rectangle's selection).
    canvas->mouseDown({150, box.maxY() + 4}, none, 1);
    for (int i = 1; i <= 10; ++i) canvas->mouseDragged({150 + 20.0 * i, box.maxY() + 4 - 0.1 * i}, command);
    canvas->mouseUp({350, box.maxY() + 3});
    clock->advance(1);
    auto free = at<PenAnnotation>(2);
    ASSERT_TRUE(free);
    ASSERT_EQ(free->points().size(), 2u);
    EXPECT_EQ(free->points()[0].y, free->points()[1].y) << "still straightened";
    EXPECT_GT(free->points()[0].y, box.maxY() + 1) << "but not aligned while Command is held";
}

TEST_F(TimingFixture, AStrokeAcrossARectangleBecomesItsDividerWithTheStrokesID) {
    snapping->setEnabled(true);
    state->selectTool(ToolType::rect);
    stroke({100, 100}, {400, 300}, none, 4, 0);
    state->selectTool(ToolType::pen);
    canvas->mouseDown({98, 200}, none, 1);
    for (int i = 1; i <= 20; ++i) canvas->mouseDragged({98 + i * 15.2, 200 + (i % 2) * 0.6}, none);
    ASSERT_EQ(canvas->annotations().size(), 2u);
    const Uuid strokeID = canvas->annotations().back()->id();
    ASSERT_TRUE(canvas->dividerPreview()) << "the divider is previewed while drawing";
    EXPECT_EQ(canvas->dividerStrokeID(), strokeID);
    canvas->mouseUp({402, 200});
    EXPECT_FALSE(canvas->dividerPreview()) << "divider snapping ends at pen-up";
    ASSERT_TRUE(canvas->pendingShape());
    clock->advance(1);
    auto divider = at<PenAnnotation>(1);
    ASSERT_TRUE(divider);
    EXPECT_EQ(divider->id(), strokeID);
    auto rect = as<RectAnnotation>(canvas->annotations()[0]);
    const Rect frame = Rect(rect->origin, rect->size).standardized();
    ASSERT_EQ(divider->points().size(), 2u);
    EXPECT_NEAR(divider->points()[0].x, frame.minX(), 1e-9);
    EXPECT_NEAR(divider->points()[1].x, frame.maxX(), 1e-9);
    EXPECT_NEAR(divider->points()[0].y, divider->points()[1].y, 1e-9);
}

TEST_F(TimingFixture, CommandSuppressesTheDividerPreview) {
    snapping->setEnabled(true);
    state->selectTool(ToolType::rect);
    stroke({100, 100}, {400, 300}, none, 4, 0);
    state->selectTool(ToolType::pen);
    canvas->mouseDown({98, 200}, command, 1);
    for (int i = 1; i <= 20; ++i) {
        canvas->mouseDragged({98 + i * 15.2, 200}, command);
        EXPECT_FALSE(canvas->dividerPreview());
    }
    canvas->mouseUp({402, 200});
}

// --- arrows drawn with the pen get a connected note by typing -----------------------------------------------------

TEST_F(TimingFixture, APenArrowJustConvertedTakesTypedTextAsAConnectedNote) {
    canvas->setSmartShapeRecognizer([](const PenAnnotation& pen, double) -> AnnotationPtr {
        auto arrow = std::make_shared<ArrowAnnotation>(pen.points().front(), pen.points().back(), std::nullopt,
                                                       std::nullopt, pen.color(), pen.strokeWidth());
        arrow->setId(pen.id());
        return arrow;
    });
    stroke({100, 100}, {400, 300});
    clock->advance(0.5);
    auto arrow = at<ArrowAnnotation>(0);
    ASSERT_TRUE(arrow);
    EXPECT_EQ(canvas->completedArrowLabelID(), arrow->id());
    KeyEvent key;
    key.characters = key.charactersIgnoringModifiers = "x";
    EXPECT_TRUE(canvas->keyDown(key));
    ASSERT_TRUE(canvas->textEditor());
    EXPECT_EQ(canvas->textEditor()->text, "x");
    EXPECT_EQ(canvas->pendingLabelArrowID(), arrow->id());
}

} // namespace
