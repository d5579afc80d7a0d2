// The canvas's own rules with scripted input and a manual clock: the working area around an image,
// the press test of the drawing tools, a tool change ending the last shape's turn, note text that
// keeps its arrows, the background's luminance beside the image, crops in documents and undo,
// the highlighter's hover ghost, and the content scale reaching the tools.
#include "quillora/canvas/CanvasController.h"
#include "quillora/platform/RgbaImage.h"

#include <gtest/gtest.h>

using namespace quillora;
using namespace quillora::canvas;
using namespace quillora::editor;

namespace {

constexpr ModifierFlags none{};

struct CountingHost final : CanvasHost {
    int cropReports = 0;
    int toolbarChecks = 0;
    bool reduce = false;
    void cropApplied() override { ++cropReports; }
    void toolbarNeedsValidation() override { ++toolbarChecks; }
    bool reducesMotion() const override { return reduce; }
};

struct Rules : ::testing::Test {
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    std::shared_ptr<AnnotationState> state =
        AnnotationState::make(false, std::make_shared<SmartShapePreferences>(false),
                              std::make_shared<ObjectSnapPreferences>(false), std::make_shared<MemoryDefaultsStore>());
    std::unique_ptr<CanvasController> canvas;
    CountingHost host;

    void SetUp() override {
        state->selectTool(ToolType::select);
        canvas = std::make_unique<CanvasController>(state, clock);
        canvas->setHost(&host);
        canvas->setImage(nullptr, Size{1000, 800}, Rect(0, 0, 1000, 800));
    }
    void TearDown() override { canvas->setHost(nullptr); }
    void drag(Point a, Point b, int steps = 4) {
        canvas->mouseDown(a, none, 1);
        for (int i = 1; i <= steps; ++i) canvas->mouseDragged(a + (b - a) * (double(i) / steps), none);
        canvas->mouseUp(b);
    }
    void click(Point p, int count = 1) {
        canvas->mouseDown(p, none, count);
        canvas->mouseUp(p);
    }
    // A white capture of this many pixels, laid out with its working area.
    void showWhiteImage(int w, int h) {
        auto image = std::make_shared<platform::RgbaImage>(w, h);
        std::fill(image->pixels.begin(), image->pixels.end(), 255);
        canvas->setImageSize(Size{double(w), double(h)});
        canvas->setImage(image, canvas->canvasSize(), canvas->imageRect());
    }
};

// --- the working area around an image -----------------------------------------------------------------

struct LayoutCase {
    const char* name;
    Size image;
    Size canvasSize;
    Rect imageRect;
    double contentScale;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class WorkingArea : public Rules, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(WorkingArea, TheImageSitsCentredInAMarginAndTheContentScaleFollowsOnALaterTurn) {
    const auto& c = GetParam();
    canvas->setImageSize(c.image);
    EXPECT_EQ(canvas->canvasSize(), c.canvasSize);
    EXPECT_EQ(canvas->imageRect(), c.imageRect);
    EXPECT_DOUBLE_EQ(state->contentScale(), 1) << "the content scale is published on a later turn";
    clock->advance(0);
    EXPECT_DOUBLE_EQ(state->contentScale(), c.contentScale);
    // The same size again changes nothing and schedules nothing.
    const size_t pending = clock->pendingCount();
    canvas->setImageSize(c.image);
    EXPECT_EQ(clock->pendingCount(), pending);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, WorkingArea,
    ::testing::Values(LayoutCase{"a 1000 x 600 image", {1000, 600}, {3000, 3000}, {1000, 1200, 1000, 600}, 0.4},
                      LayoutCase{"a small image", {400, 300}, {3000, 3000}, {1300, 1350, 400, 300}, 0.25},
                      LayoutCase{"a large image", {5000, 4000}, {7000, 6000}, {1000, 1000, 5000, 4000}, 2.5},
                      LayoutCase{"fractional sizes", {100.5, 100.4}, {3000, 3000}, {1450, 1450, 101, 100}, 0.25},
                      LayoutCase{"no width", {0, 500}, {3000, 3000}, {1500, 1250, 0, 500}, 1}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (auto& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST_F(Rules, ARectangleReachesPastTheImagesEdgeIntoTheMargin) {
    showWhiteImage(1000, 600);
    state->selectTool(ToolType::rect);
    const Rect image = canvas->imageRect();
    drag(Point{image.maxX() - 100, image.maxY() - 100}, Point{image.maxX() + 400, image.maxY() + 300});
    ASSERT_EQ(canvas->annotations().size(), 1u);
    const Rect r = canvas->annotations()[0]->bounds().standardized();
    EXPECT_GE(r.maxX(), image.maxX() + 390);
    EXPECT_GE(r.maxY(), image.maxY() + 290);
    // A press left of the image lands where it was made, not clamped onto the image.
    canvas->clearSelection();
    drag(Point{image.minX() - 500, image.minY() + 10}, Point{image.minX() - 300, image.minY() + 100});
    ASSERT_EQ(canvas->annotations().size(), 2u);
    EXPECT_NEAR(canvas->annotations()[1]->bounds().standardized().minX(), image.minX() - 500, 4);
}

// --- the press test of the drawing tools ------------------------------------------------------------------

struct PressCase {
    const char* name;
    Point press;
    bool drags;        // a drag from the press; otherwise a click
    int newShapes;     // rectangles drawn by the gesture
    int selected;      // index of the annotation selected afterwards, -1 for none
};

void PrintTo(const PressCase& c, std::ostream* os) { *os << c.name; }

class PressTest : public Rules, public ::testing::WithParamInterface<PressCase> {};

// A rectangle with a 4 pt outline along (100, 100, 200, 100) and a spotlight lighting (400, 300, 200, 200).
TEST_P(PressTest, DrawingToolsPressThroughAnythingButAShapesOutline) {
    const auto& c = GetParam();
    auto rect = std::make_shared<RectAnnotation>(Point{100, 100}, Size{200, 100}, Color::black(), 4, 0, std::nullopt);
    auto spotlight = std::make_shared<SpotlightAnnotation>(Rect(400, 300, 200, 200), Size{1000, 800},
                                                           Color::srgb(0, 0, 0, 0.6));
    canvas->appendAnnotation(rect);
    canvas->appendAnnotation(spotlight);
    state->selectTool(ToolType::rect);
    if (c.drags) drag(c.press, c.press + Point{60, 50});
    else click(c.press);
    EXPECT_EQ(int(canvas->annotations().size()) - 2, c.newShapes) << c.name;
    const auto selected = canvas->selectedAnnotation();
    if (c.selected < 0) EXPECT_FALSE(selected && (selected == rect || selected == spotlight)) << c.name;
    else EXPECT_EQ(selected, canvas->annotations()[size_t(c.selected)]) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Pointer, PressTest,
    ::testing::Values(PressCase{"inside the spotlight draws", {500, 400}, true, 1, -1},
                      PressCase{"inside the spotlight, a click selects nothing", {500, 400}, false, 0, -1},
                      PressCase{"4 pt off the spotlight's edge selects it", {404, 400}, false, 0, 1},
                      PressCase{"10 pt outside the rectangle draws", {90, 150}, true, 1, -1},
                      PressCase{"4 pt outside the rectangle's outline selects it", {96, 150}, false, 0, 0},
                      PressCase{"on the rectangle's outline, a drag draws from there", {100, 150}, true, 1, -1}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (auto& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// --- a tool change ----------------------------------------------------------------------------------------

TEST_F(Rules, AToolChangeEndsTheLastShapesTurnAsTheTargetOfColourAndWidth) {
    state->selectTool(ToolType::rect);
    drag(Point{100, 100}, Point{300, 200});
    ASSERT_EQ(canvas->annotations().size(), 1u);
    ASSERT_TRUE(canvas->justDrawnID());
    ASSERT_TRUE(state->hasActionTarget());
    const Color before = canvas->annotations()[0]->color();
    const size_t undo = canvas->undoStack().size();

    state->selectTool(ToolType::pen);
    clock->advance(0); // the tool reaches the canvas on the next turn
    EXPECT_FALSE(canvas->justDrawnID());
    EXPECT_FALSE(state->hasActionTarget());
    state->setCurrentColor(Color::srgb(0, 0.478, 1, 1));
    state->setCurrentWidth(12);
    clock->advance(0);
    EXPECT_TRUE(canvas->annotations()[0]->color() == before) << "the rectangle keeps its colour";
    EXPECT_DOUBLE_EQ(canvas->annotations()[0]->strokeWidth(), 6);
    EXPECT_EQ(canvas->undoStack().size(), undo);
}

// A tool chosen with the controls reaches the canvas on a later turn, once the change that named it
// has completed; a press or a key that comes first acts with it at once. A colour chosen right after
// the tool goes to the new tool, not to the shape drawn before.
TEST_F(Rules, AToolChoiceReachesTheCanvasOnALaterTurnAndAPressTakesItAtOnce) {
    state->selectTool(ToolType::rect);
    EXPECT_EQ(canvas->currentToolType(), ToolType::select) << "not yet: the delivery waits for the next turn";
    clock->advance(0);
    EXPECT_EQ(canvas->currentToolType(), ToolType::rect);

    drag(Point{100, 100}, Point{300, 200});
    ASSERT_EQ(canvas->annotations().size(), 1u);
    const Color before = canvas->annotations()[0]->color();
    state->selectTool(ToolType::pen);
    state->setCurrentColor(Color::srgb(0, 0.478, 1, 1));
    EXPECT_TRUE(canvas->justDrawnID()) << "still the rectangle's turn until the deliveries run";
    clock->advance(0); // tool first, then colour, in the order they were made
    EXPECT_TRUE(canvas->annotations()[0]->color() == before) << "the rectangle keeps its colour";

    // A press before the delivery runs draws with the chosen tool.
    state->selectTool(ToolType::ellipse);
    drag(Point{400, 400}, Point{500, 480});
    ASSERT_EQ(canvas->annotations().size(), 2u);
    EXPECT_TRUE(as<EllipseAnnotation>(canvas->annotations()[1])) << "drawn with the tool chosen just before";
    clock->advance(0);
    EXPECT_EQ(canvas->currentToolType(), ToolType::ellipse);
    EXPECT_EQ(canvas->annotations().size(), 2u) << "the late delivery takes nothing back";
}

// A tool chosen and chosen back before the canvas took it still ends the last shape's turn: the
// rectangle is no longer the target of the colour and width controls.
TEST_F(Rules, AToolChosenAndChosenBackWithinOneTurnEndsTheLastShapesTurn) {
    state->selectTool(ToolType::rect);
    clock->advance(0);
    drag(Point{100, 100}, Point{300, 200});
    ASSERT_EQ(canvas->annotations().size(), 1u);
    ASSERT_TRUE(canvas->justDrawnID());
    const Color before = canvas->annotations()[0]->color();

    state->selectTool(ToolType::pen);
    state->selectTool(ToolType::rect);
    clock->advance(0);
    EXPECT_EQ(canvas->currentToolType(), ToolType::rect);
    EXPECT_FALSE(canvas->justDrawnID());
    EXPECT_FALSE(state->hasActionTarget());
    state->setCurrentColor(Color::srgb(0, 0.478, 1, 1));
    clock->advance(0);
    EXPECT_TRUE(canvas->annotations()[0]->color() == before) << "the rectangle keeps its colour";

    // Choosing the tool already in use is no change: the next shape keeps its turn.
    drag(Point{400, 400}, Point{500, 480});
    ASSERT_TRUE(canvas->justDrawnID());
    state->selectTool(ToolType::rect);
    clock->advance(0);
    EXPECT_TRUE(canvas->justDrawnID());
}

// --- note text and its arrows -------------------------------------------------------------------------------

TEST_F(Rules, EditingANotesTextKeepsEveryArrowDrawnOutOfIt) {
    auto note = std::make_shared<CalloutAnnotation>(Point{300, 300}, Size{120, 40}, "Hello", 18, Color::black(),
                                                    std::nullopt, std::vector<Point>{}, TailStyle::straight,
                                                    CalloutShape::note);
    canvas->appendAnnotation(note);
    std::vector<std::shared_ptr<ArrowAnnotation>> arrows;
    for (Point end : {Point{100, 100}, Point{700, 600}, Point{700, 100}}) {
        auto arrow = std::make_shared<ArrowAnnotation>(Point{360, 320}, end, std::nullopt, std::nullopt, Color::black(), 4);
        arrow->setSourceNoteID(note->id());
        canvas->appendAnnotation(arrow);
        arrows.push_back(arrow);
    }
    canvas->refreshAfterToolEdit(); // the arrows leave the note's edge
    click(Point{330, 320}, 2); // a double click opens the note's text
    ASSERT_TRUE(canvas->textEditor());
    canvas->typeIntoEditor(" there");
    canvas->commitTextEditing(2);
    auto edited = as<CalloutAnnotation>(canvas->annotations()[0]);
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->text, "Hello there");
    EXPECT_EQ(edited->id(), note->id());
    for (const auto& arrow : arrows) EXPECT_EQ(arrow->sourceNoteID(), note->id());
    const auto document = canvas->makeEditableDocument(1, std::nullopt);
    for (size_t i = 1; i < document.annotations.size(); ++i)
        EXPECT_EQ(document.annotations[i].sourceNoteID, note->id()) << "arrow " << i << " is saved attached";
    // One undo step brings the old text back, still with its arrows.
    canvas->undo();
    EXPECT_EQ(as<CalloutAnnotation>(canvas->annotations()[0])->text, "Hello");
    for (size_t i = 1; i < canvas->annotations().size(); ++i)
        EXPECT_EQ(as<ArrowAnnotation>(canvas->annotations()[i])->sourceNoteID(), note->id());
}

TEST_F(Rules, EveryRelayoutOfTheOpenEditorAsksForTheToolbarAgain) {
    state->selectTool(ToolType::text);
    click(Point{200, 200});
    ASSERT_TRUE(canvas->textEditor());
    const int before = host.toolbarChecks;
    canvas->typeIntoEditor("a");
    EXPECT_GT(host.toolbarChecks, before);
}

// --- the background beside the image ------------------------------------------------------------------------

TEST_F(Rules, TheBackgroundBesideTheImageIsTheCanvasColour) {
    showWhiteImage(400, 300);
    const Color c = canvas->canvasColor;
    EXPECT_NEAR(c.red, 30.0 / 255, 1e-9) << "a dark grey canvas until the window chooses another";
    EXPECT_NEAR(c.blue, 32.0 / 255, 1e-9);
    const double grey = 0.299 * c.red + 0.587 * c.green + 0.114 * c.blue;
    const Rect image = canvas->imageRect();
    EXPECT_NEAR(canvas->backgroundLuminance(Rect(image.minX() + 10, image.minY() + 10, 50, 20)), 1.0, 1e-9);
    EXPECT_NEAR(canvas->backgroundLuminance(Rect(image.minX() - 300, image.minY(), 50, 20)), grey, 1e-9);
    EXPECT_NEAR(canvas->backgroundLuminance(Rect(image.maxX() + 5, image.maxY() + 5, 50, 20)), grey, 1e-9);
}

// --- crops in documents and undo -------------------------------------------------------------------------------

TEST_F(Rules, ADocumentNamesNoCroppedSetWhileTheCanvasHasNotWorkedOneOut) {
    auto inside = std::make_shared<RectAnnotation>(Point{100, 100}, Size{50, 50}, Color::black(), 4, 0, std::nullopt);
    auto outside = std::make_shared<RectAnnotation>(Point{800, 700}, Size{50, 50}, Color::black(), 4, 0, std::nullopt);
    EditableImageDocument document;
    document.imageRect = Rect(0, 0, 1000, 800);
    document.canvasSize = Size{1000, 800};
    document.cropRect = Rect(0, 0, 500, 500);
    document.annotations = {AnnotationRecord(*inside), AnnotationRecord(*outside)};
    canvas->restore(document);
    EXPECT_FALSE(canvas->makeEditableDocument(1, std::nullopt).croppedAnnotationIDs);
    // A new annotation fixes the set first: the file then names what the crop cuts.
    canvas->appendAnnotation(std::make_shared<RectAnnotation>(Point{900, 700}, Size{30, 30}, Color::black(), 4, 0,
                                                              std::nullopt));
    const auto saved = canvas->makeEditableDocument(1, std::nullopt).croppedAnnotationIDs;
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, (UuidSet{outside->id()}));
}

TEST_F(Rules, UndoingAPendingCropOverAnAppliedOneTellsTheWindowWhateverTheTool) {
    state->selectTool(ToolType::crop);
    clock->advance(0); // the tool reaches the canvas on the next turn
    drag(Point{100, 100}, Point{500, 400});
    ASSERT_TRUE(canvas->applyPendingCrop());
    ASSERT_EQ(state->currentToolType(), ToolType::select);
    // The crop tool again, the crop moved, and back to the selection tool: it stays pending.
    state->selectTool(ToolType::crop);
    clock->advance(0); // the tool reaches the canvas on the next turn
    ASSERT_TRUE(canvas->pendingCropRect());
    drag(Point{300, 250}, Point{340, 270});
    state->selectTool(ToolType::select);
    clock->advance(0); // the tool reaches the canvas on the next turn
    ASSERT_TRUE(canvas->pendingCropRect());
    const int before = host.cropReports;
    canvas->undo();
    EXPECT_FALSE(canvas->pendingCropRect());
    EXPECT_TRUE(canvas->cropRect());
    EXPECT_EQ(host.cropReports, before + 1);
}

TEST_F(Rules, AShapeTheCropCutsIsAnAlignmentTargetOnlyWhenItShowsWholeInsideTheCrop) {
    canvas->setViewport(1, Rect(0, 0, 1000, 800));
    auto inside = std::make_shared<RectAnnotation>(Point{100, 100}, Size{100, 100}, Color::black(), 4, 0, std::nullopt);
    auto straddling = std::make_shared<RectAnnotation>(Point{400, 100}, Size{200, 100}, Color::black(), 4, 0, std::nullopt);
    canvas->appendAnnotation(inside);
    canvas->appendAnnotation(straddling);
    canvas->setPendingCropRect(Rect(0, 0, 500, 500));
    ASSERT_TRUE(canvas->applyPendingCrop());
    auto later = std::make_shared<RectAnnotation>(Point{450, 300}, Size{200, 100}, Color::black(), 4, 0, std::nullopt);
    canvas->appendAnnotation(later); // drawn after the crop: not cut by it
    const auto targets = canvas->alignmentCandidatesByGeometry({});
    auto has = [&](const Rect& r) { return std::find(targets.begin(), targets.end(), r) != targets.end(); };
    EXPECT_TRUE(has(inside->frame()));
    EXPECT_FALSE(has(straddling->frame())) << "only part of it shows";
    EXPECT_TRUE(has(later->frame()));
}

// --- the highlighter's hover ghost -------------------------------------------------------------------------------

TEST_F(Rules, TheHoverGhostGrowsToANewLineHeightOverAShortEaseOut) {
    auto show = [&](double height) {
        canvas->hoverGhostFrame() = Rect(200, 300 - height / 2, 6, height);
        canvas->hoverPreviewColor() = Color::srgb(1, 0.8, 0, 1);
        canvas->updateHoverGhost();
    };
    EXPECT_FALSE(canvas->hoverGhostDrawnHeight());
    show(20);
    EXPECT_EQ(canvas->hoverGhostDrawnHeight(), 20.0) << "a ghost that appears does not animate";
    show(40);
    EXPECT_EQ(canvas->hoverGhostDrawnHeight(), 20.0);
    clock->advance(0.07);
    const double halfway = *canvas->hoverGhostDrawnHeight();
    EXPECT_GT(halfway, 30) << "ease-out: more than half the way at half the time";
    EXPECT_LT(halfway, 40);
    clock->advance(0.08);
    EXPECT_EQ(canvas->hoverGhostDrawnHeight(), 40.0);
    EXPECT_EQ(clock->pendingCount(), 0u) << "the animation's redraws end with it";
    show(40.4);
    EXPECT_EQ(canvas->hoverGhostDrawnHeight(), 40.4) << "half a point or less is not animated";
    host.reduce = true;
    show(10);
    EXPECT_EQ(canvas->hoverGhostDrawnHeight(), 10.0) << "no animation with reduced motion";
    canvas->hoverGhostFrame().reset();
    canvas->updateHoverGhost();
    EXPECT_FALSE(canvas->hoverGhostDrawnHeight());
}

// --- the content scale -------------------------------------------------------------------------------------------

TEST_F(Rules, ANewContentScaleReachesTheNextStroke) {
    state->selectTool(ToolType::pen);
    state->setCurrentWidth(6);
    canvas->setImageSize(Size{3000, 3000}); // content scale 2
    clock->advance(0);                       // published
    clock->advance(0);                       // the canvas follows
    const Rect image = canvas->imageRect();
    drag(image.origin + Point{100, 100}, image.origin + Point{300, 200});
    ASSERT_EQ(canvas->annotations().size(), 1u);
    EXPECT_DOUBLE_EQ(canvas->annotations()[0]->strokeWidth(), 12);
}

} // namespace
