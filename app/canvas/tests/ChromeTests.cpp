// The canvas's floating chrome without widgets and the in-place text
// editor's sizes: placement numbers from worked examples, selection state to
// what is shown, each button to the state and undo step it leaves, and the bubble per keystroke.
// The text engine here is the built-in one (cap height 0.729, advance 0.6 of the font size).
#include "quillora/canvas/CanvasController.h"
#include "quillora/editor/AnnotationListOperations.h"
#include "quillora/editor/CalloutGeometry.h"
#include "quillora/platform/RgbaImage.h"

#include <gtest/gtest.h>

#include <functional>

using namespace quillora;
using namespace quillora::canvas;
using namespace quillora::editor;

namespace {

constexpr ModifierFlags none{};

std::string nameOf(std::string n) {
    for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
}

// The controls as a record of what the canvas asked for.
struct FakeChromeHost final : CanvasChromeHost {
    bool overlay = true;
    std::optional<ConnectionHandleModel> handle;
    bool handleVisible = false;
    std::optional<std::pair<std::string, Rect>> hint;
    bool inspectorMade = false, inspectorVisible = false;
    Rect inspectorFrame;
    double inspectorAvailableWidth = -1;
    int inspectorSyncs = 0;
    CropBarModel cropState;
    Size barSize{300, 60};
    int barMeasures = 0;
    std::optional<Rect> barFrame;
    bool barVisible = false;
    Size lockSize{44, 44};
    std::optional<Rect> lockFrame;
    bool lockVisible = false;
    int cursorInvalidations = 0;

    bool ensureOverlay() override { return overlay; }
    void showConnectionHandle(const ConnectionHandleModel& model) override {
        handle = model;
        handleVisible = true;
    }
    void hideConnectionChrome() override {
        handleVisible = false;
        hint.reset();
    }
    double hintLabelFittedWidth(const std::string& text) override { return 6.0 * double(text.size()); }
    void showHintLabel(const std::string& text, const Rect& frame) override { hint = std::make_pair(text, frame); }
    void hideHintLabel() override { hint.reset(); }
    bool hasCalloutInspector() const override { return inspectorMade; }
    void showCalloutInspector(const CalloutAnnotation&) override { inspectorMade = inspectorVisible = true; }
    void syncCalloutInspector(const CalloutAnnotation&) override { ++inspectorSyncs; }
    void hideCalloutInspector() override { inspectorVisible = false; }
    std::optional<Rect> calloutInspectorFrame() const override {
        return inspectorVisible ? std::optional<Rect>(inspectorFrame) : std::nullopt;
    }
    Size calloutInspectorPreferredSize(double available) override {
        inspectorAvailableWidth = available;
        return available < 354 ? Size{221, 89} : Size{354, 44};
    }
    void placeCalloutInspector(const Rect& frame) override {
        inspectorFrame = frame;
        inspectorVisible = true;
    }
    void syncCropBarState(const CropBarModel& model) override { cropState = model; }
    Size cropBarFittingSize() override {
        ++barMeasures;
        return barSize;
    }
    void placeCropBar(const Rect& frame, bool visible) override {
        barFrame = frame;
        barVisible = visible;
    }
    void hideCropBar() override { barVisible = false; }
    Size cropLockFittingSize() override { return lockSize; }
    void placeCropLock(const Rect& frame) override {
        lockFrame = frame;
        lockVisible = true;
    }
    void hideCropLock() override { lockVisible = false; }
    void cursorRectsInvalidated() override { ++cursorInvalidations; }
};

struct CountingHost final : CanvasHost {
    int cropApplied_ = 0, showWholeImage_ = 0;
    void cropApplied() override { ++cropApplied_; }
    void showWholeImage() override { ++showWholeImage_; }
};

struct Chrome : ::testing::Test {
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    std::shared_ptr<AnnotationState> state =
        AnnotationState::make(false, std::make_shared<SmartShapePreferences>(false),
                              std::make_shared<ObjectSnapPreferences>(false), std::make_shared<MemoryDefaultsStore>());
    std::unique_ptr<CanvasController> canvas;
    FakeChromeHost chrome;
    CountingHost host;

    void SetUp() override {
        state->selectTool(ToolType::select);
        canvas = std::make_unique<CanvasController>(state, clock);
        canvas->setHost(&host);
        canvas->setChromeHost(&chrome);
        // A 1000 x 800 capture of 2000 x 1600 pixels, shown whole at 100 %.
        auto image = std::make_shared<platform::RgbaImage>(2000, 1600);
        canvas->setImage(image, Size{1000, 800}, Rect(0, 0, 1000, 800));
        canvas->setViewport(1, Rect(0, 0, 1000, 800));
    }
    void TearDown() override { canvas->setHost(nullptr); }

    std::shared_ptr<CalloutAnnotation> addNote(Rect bubble, std::string text = "Note") {
        auto note = std::make_shared<CalloutAnnotation>(bubble.origin, bubble.size, std::move(text), 18,
                                                        Color::srgb(1, 0.8, 0), std::nullopt, std::vector<Point>{},
                                                        TailStyle::straight, CalloutShape::note);
        canvas->appendAnnotation(note);
        return note;
    }
    std::shared_ptr<ArrowAnnotation> addArrow(Point from, Point to, std::optional<Uuid> note = std::nullopt) {
        auto arrow = std::make_shared<ArrowAnnotation>(from, to, std::nullopt, std::nullopt, Color::srgb(0, 0.478, 1), 4);
        if (note) arrow->setSourceNoteID(note);
        canvas->appendAnnotation(arrow);
        return arrow;
    }
    size_t undoDepth() const { return canvas->undoStack().size(); }
    SelectionToolAccess* selectionTool() { return canvas->currentTool()->selectionAccess(); }
};

// --- where the handle of a note goes ------------------------------------------------------------------

struct ButtonCase {
    const char* name;
    Rect bubble;
    Rect visible;
    double magnification;
    Point expected;
};

// A failing row names itself in the log.
void PrintTo(const ButtonCase& c, std::ostream* os) { *os << c.name; }

class ConnectButtonTable : public ::testing::TestWithParam<ButtonCase> {};

TEST_P(ConnectButtonTable, HandlePosition) {
    const auto& c = GetParam();
    const Point p = connectButtonPositionFor(c.bubble, c.visible, c.magnification);
    EXPECT_DOUBLE_EQ(p.x, c.expected.x) << c.name;
    EXPECT_DOUBLE_EQ(p.y, c.expected.y) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectButtonTable,
    ::testing::Values(
        ButtonCase{"18 points below the bubble", {100, 100, 200, 50}, {0, 0, 1000, 800}, 1, {200, 168}},
        ButtonCase{"near the bottom edge it goes above", {100, 740, 200, 40}, {0, 0, 1000, 800}, 1, {200, 722}},
        ButtonCase{"no room above or below: right", {100, 0, 200, 800}, {0, 0, 1000, 800}, 1, {318, 400}},
        ButtonCase{"no room right: left", {800, 0, 200, 800}, {0, 0, 1000, 800}, 1, {782, 400}},
        ButtonCase{"corner: the inset right edge at mid height", {10, 10, 80, 80}, {0, 0, 100, 100}, 1, {86, 50}},
        ButtonCase{"at 50 % 36 canvas points below", {100, 100, 200, 50}, {0, 0, 2000, 1600}, 0.5, {200, 186}},
        ButtonCase{"at 50 % 28 canvas points inside", {100, 1500, 200, 80}, {0, 0, 2000, 1600}, 0.5, {200, 1464}},
        ButtonCase{"at 50 % corner", {0, 0, 200, 200}, {0, 0, 200, 200}, 0.5, {172, 100}}),
    [](const auto& info) { return nameOf(info.param.name); });

// --- the hint beside the handle ------------------------------------------------------------------------

struct HintCase {
    const char* name;
    Rect handle;
    std::vector<Rect> obstacles;
    std::optional<Rect> expected;
};

// A failing row names itself in the log.
void PrintTo(const HintCase& c, std::ostream* os) { *os << c.name; }

class HintTable : public ::testing::TestWithParam<HintCase> {};

TEST_P(HintTable, HintLabelFrame) {
    const auto& c = GetParam();
    // "Add arrow" measures 58 here: 70 x 20 with the label's margins.
    auto frame = hintLabelFrameFor(c.handle, 58, Rect(0, 0, 800, 600), c.obstacles);
    ASSERT_EQ(frame.has_value(), c.expected.has_value()) << c.name;
    if (frame) {
        EXPECT_EQ(*frame, *c.expected) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HintTable,
    ::testing::Values(
        HintCase{"right of the handle", {100, 100, 24, 24}, {}, Rect(132, 102, 70, 20)},
        HintCase{"left at the right edge", {750, 100, 24, 24}, {}, Rect(672, 102, 70, 20)},
        HintCase{"below when both sides are taken",
                 {100, 100, 24, 24},
                 {{130, 95, 100, 35}, {0, 95, 100, 35}},
                 Rect(77, 132, 70, 20)},
        HintCase{"above when below is taken too",
                 {100, 100, 24, 24},
                 {{130, 95, 100, 35}, {0, 95, 100, 35}, {0, 130, 800, 40}},
                 Rect(77, 72, 70, 20)},
        HintCase{"nowhere: hidden", {100, 100, 24, 24}, {{0, 0, 800, 600}}, std::nullopt}),
    [](const auto& info) { return nameOf(info.param.name); });

// --- the callout inspector's place ----------------------------------------------------------------------

struct InspectorCase {
    const char* name;
    Rect bubble;
    Point handle;
    Size size;
    std::optional<Rect> expected;
};

// A failing row names itself in the log.
void PrintTo(const InspectorCase& c, std::ostream* os) { *os << c.name; }

class InspectorTable : public ::testing::TestWithParam<InspectorCase> {};

TEST_P(InspectorTable, InspectorFrame) {
    const auto& c = GetParam();
    auto frame = calloutInspectorFrameFor(c.bubble, c.handle, c.size, Rect(0, 0, 800, 600));
    ASSERT_EQ(frame.has_value(), c.expected.has_value()) << c.name;
    if (frame) {
        EXPECT_EQ(*frame, *c.expected) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, InspectorTable,
    ::testing::Values(
        InspectorCase{"above the note and its handle", {300, 300, 200, 60}, {400, 378}, {354, 44}, Rect(223, 248, 354, 44)},
        InspectorCase{"below near the top", {300, 20, 200, 60}, {400, 98}, {354, 44}, Rect(223, 120, 354, 44)},
        InspectorCase{"top of the view when neither fits", {300, 20, 200, 540}, {518, 290}, {354, 44},
                      Rect(223, 10, 354, 44)},
        InspectorCase{"hidden when the top covers the handle", {300, 20, 200, 540}, {400, 40}, {354, 44}, std::nullopt},
        InspectorCase{"hidden when wider than the view", {300, 300, 200, 60}, {400, 378}, {900, 44}, std::nullopt},
        InspectorCase{"hidden when the note is out of view", {900, 100, 100, 50}, {950, 168}, {354, 44},
                      std::nullopt}),
    [](const auto& info) { return nameOf(info.param.name); });

// --- the crop bar and badge places -------------------------------------------------------------------------

struct BarCase {
    const char* name;
    Rect crop;
    Size bar;
    Rect expected;
};

// A failing row names itself in the log.
void PrintTo(const BarCase& c, std::ostream* os) { *os << c.name; }

class CropBarTable : public ::testing::TestWithParam<BarCase> {};

TEST_P(CropBarTable, CropBarFrame) {
    const auto& c = GetParam();
    EXPECT_EQ(cropBarFrameFor(c.crop, c.bar, Rect(8, 8, 784, 584)), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CropBarTable,
    ::testing::Values(BarCase{"10 below, centred", {200, 100, 200, 100}, {300, 60}, {150, 210, 300, 60}},
                      BarCase{"near the bottom: 10 above", {200, 450, 200, 100}, {300, 60}, {150, 380, 300, 60}},
                      BarCase{"full height: inside, 10 above the lower edge", {200, 8, 200, 584}, {300, 60},
                              {150, 522, 300, 60}},
                      BarCase{"wider than the area: right edge wins", {200, 100, 200, 100}, {900, 60},
                              {-108, 210, 900, 60}},
                      BarCase{"halves round away from zero", {200.5, 100.4, 200, 100}, {300, 60}, {151, 210, 300, 60}}),
    [](const auto& info) { return nameOf(info.param.name); });

TEST(CropLock, SixPointsRightOfAndAboveTheCornerInsideTheArea) {
    const Rect inner(8, 8, 784, 584);
    EXPECT_EQ(cropLockFrameFor(Rect(200, 100, 200, 100), Size{44, 44}, inner), Rect(406, 50, 44, 44));
    EXPECT_EQ(cropLockFrameFor(Rect(600, 100, 180, 100), Size{44, 44}, inner), Rect(748, 50, 44, 44))
        << "near the right edge the badge slides left";
    EXPECT_EQ(cropLockFrameFor(Rect(200, 10, 200, 100), Size{44, 44}, inner), Rect(406, 8, 44, 44));
}

// --- the placeholder note ----------------------------------------------------------------------------------

TEST(LabelPlaceholder, TypeHereSizedToItsFont) {
    for (double fs : {14.0, 18.0, 24.0}) {
        auto note = makeLabelPlaceholder(CalloutShape::rounded, fs);
        const double cap = 0.729 * fs;
        const double text = std::ceil(9 * 0.6 * fs);
        EXPECT_EQ(note->text, "Type here");
        EXPECT_EQ(note->shape, CalloutShape::note) << "never rounded";
        EXPECT_EQ(note->textAlignment, NoteAlignment::center);
        EXPECT_NEAR(note->bubbleSize.width, std::max({text, 1.2 * fs, 24.0}) + 2 * 0.9 * cap, 1e-9);
        EXPECT_GE(note->bubbleSize.width, std::max(24.0, 1.2 * fs) + 2 * 0.9 * cap);
        EXPECT_GT(note->bubbleSize.height, 1) << "fitted to its text";
        EXPECT_TRUE(note->color() == secondaryLabelColor);
    }
    EXPECT_EQ(makeLabelPlaceholder(CalloutShape::plainLabel, 14)->shape, CalloutShape::plainLabel);
}

// --- what shows for which selection --------------------------------------------------------------------------

TEST_F(Chrome, ASelectedNoteShowsItsHandle) {
    auto note = addNote(Rect(100, 100, 200, 50));
    canvas->selectAnnotation(note);
    ASSERT_TRUE(chrome.handleVisible);
    const auto& h = *chrome.handle;
    EXPECT_EQ(h.frame, Rect(188, 156, 24, 24)) << "a 24 x 24 square on the handle position (200, 168)";
    EXPECT_TRUE(h.hasSubjectNote);
    EXPECT_EQ(h.title, "+");
    EXPECT_EQ(h.titleSize, 17);
    EXPECT_EQ(h.accessibilityLabel, "Add arrow");
    EXPECT_EQ(h.toolTip, "Add arrow");
    EXPECT_EQ(h.background, ConnectionHandleModel::Background::accent);
    EXPECT_EQ(h.cornerRadius, 12);
    EXPECT_EQ(h.borderWidth, 1.5);
    EXPECT_FALSE(h.labelPreview);
    EXPECT_FALSE(h.excludedHandle);
    EXPECT_FALSE(h.tint);

    // At 50 %, scrolled: overlay points are screen points.
    canvas->setViewport(0.5, Rect(50, 20, 2000, 1600));
    canvas->layoutSelectionChrome();
    const Point p = canvas->connectButtonPosition(*note);
    EXPECT_EQ(p, (Point{200, 186}));
    EXPECT_EQ(chrome.handle->frame, Rect((200 - 50) * 0.5 - 12, (186 - 20) * 0.5 - 12, 24, 24));
    EXPECT_EQ(chrome.handle->previewScale, 0.5);
}

TEST_F(Chrome, RemovingAConnectionTurnsThePlusIntoAMinus) {
    auto note = addNote(Rect(100, 100, 200, 50));
    canvas->selectAnnotation(note);
    canvas->removingConnection() = true;
    canvas->updateConnectionChrome();
    EXPECT_EQ(chrome.handle->title, "\u2212");
    EXPECT_EQ(chrome.handle->background, ConnectionHandleModel::Background::removal);
}

TEST_F(Chrome, ArrowOfANoteShowsTheNotesHandle) {
    auto note = addNote(Rect(100, 100, 200, 50));
    auto arrow = addArrow({300, 125}, {600, 400}, note->id());
    canvas->selectAnnotation(arrow);
    ASSERT_TRUE(chrome.handleVisible);
    EXPECT_TRUE(chrome.handle->hasSubjectNote);
    const Point p = canvas->connectButtonPosition(*note);
    EXPECT_EQ(chrome.handle->frame, Rect(p.x - 12, p.y - 12, 24, 24));
}

TEST_F(Chrome, ALooseArrowShowsTheTypeHerePlaceholderAtItsStart) {
    auto arrow = addArrow({400, 300}, {700, 300});
    canvas->selectAnnotation(arrow);
    ASSERT_TRUE(chrome.handleVisible);
    const auto& h = *chrome.handle;
    EXPECT_FALSE(h.hasSubjectNote);
    EXPECT_TRUE(h.labelAtNaturalPlace);
    ASSERT_TRUE(h.labelPreview);
    EXPECT_EQ(h.title, "Type here");
    EXPECT_EQ(h.titleSize, 12);
    EXPECT_EQ(h.titleColor, ConnectionHandleModel::TitleColor::secondaryLabel);
    EXPECT_EQ(h.accessibilityLabel, "Type to add text");
    EXPECT_EQ(h.toolTip, "Type to add text. Esc or click away keeps just the arrow.");
    EXPECT_EQ(h.background, ConnectionHandleModel::Background::clear);
    EXPECT_EQ(h.cornerRadius, 5);
    EXPECT_EQ(h.borderWidth, 0);
    EXPECT_TRUE(h.showsCaret) << "typing goes to this arrow";
    ASSERT_TRUE(h.tint);
    EXPECT_TRUE(*h.tint == arrow->color());
    // The placeholder's edge facing the arrow sits on the arrow's start.
    auto placeholder = makeLabelPlaceholder(state->calloutShape(), pointSize(state->calloutFontTier()));
    const Point origin = makeNoteForArrow(state->calloutShape(), *arrow, placeholder->bubbleSize, placeholder->fontSize);
    EXPECT_EQ(h.frame, Rect(origin, placeholder->bubbleSize));
    EXPECT_NEAR(h.frame.maxX(), 400, 1e-4); // the edge point is found by bisection
    ASSERT_TRUE(h.excludedHandle);
    EXPECT_EQ(*h.excludedHandle, (Point{400 - h.frame.minX(), 300 - h.frame.minY()}));
}

TEST_F(Chrome, HoveringALooseArrowsStartOffersThePlaceholderUntilThePointerLeavesForElsewhere) {
    auto arrow = addArrow({400, 300}, {700, 300});
    canvas->clearSelection();
    ASSERT_FALSE(chrome.handleVisible);
    canvas->mouseMoved({420, 330});  // near the start, off the line
    ASSERT_TRUE(chrome.handleVisible);
    EXPECT_EQ(chrome.handle->title, "Type here");
    // Leaving the canvas onto the placeholder keeps it; leaving anywhere else takes it away.
    const Rect frame = chrome.handle->frame;
    canvas->mouseExited(Point{frame.midX(), frame.midY()});
    EXPECT_TRUE(chrome.handleVisible);
    canvas->mouseExited(Point{900, 700});
    EXPECT_FALSE(chrome.handleVisible);
    (void)arrow;
}

TEST_F(Chrome, APlaceholderWithoutRoomAtItsStartMovesAndReadsAddText) {
    // The natural spot, left of a start at the left edge, is out of view.
    auto arrow = addArrow({5, 400}, {300, 400});
    canvas->selectAnnotation(arrow);
    ASSERT_TRUE(chrome.handleVisible);
    EXPECT_FALSE(chrome.handle->labelAtNaturalPlace);
    EXPECT_FALSE(chrome.handle->labelPreview);
    EXPECT_EQ(chrome.handle->title, "Add text\u2026");
    EXPECT_TRUE(Rect(0, 0, 1000, 800).contains(chrome.handle->frame));
}

struct VisibilityCase {
    const char* name;
    ToolType tool;
    int selected; // 0: the note, 1: a loose arrow, 2: both, 3: nothing
    bool shown;
};

// A failing row names itself in the log.
void PrintTo(const VisibilityCase& c, std::ostream* os) { *os << c.name; }

class ChromeVisibility : public Chrome, public ::testing::WithParamInterface<VisibilityCase> {};

TEST_P(ChromeVisibility, SelectionAndToolToHandle) {
    const auto& c = GetParam();
    auto note = addNote(Rect(100, 100, 200, 50));
    auto arrow = addArrow({500, 300}, {800, 500});
    state->selectTool(c.tool);
    clock->advance(0); // the tool reaches the canvas on the next turn
    AnnotationList selection;
    if (c.selected == 0) selection = {note};
    if (c.selected == 1) selection = {arrow};
    if (c.selected == 2) selection = {note, arrow};
    canvas->selectAnnotations(selection);
    canvas->layoutSelectionChrome();
    EXPECT_EQ(chrome.handleVisible, c.shown) << c.name;
    if (!c.shown) {
        EXPECT_FALSE(chrome.hint.has_value()) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChromeVisibility,
    ::testing::Values(VisibilityCase{"note with the selection tool", ToolType::select, 0, true},
                      VisibilityCase{"note with the arrow tool", ToolType::arrow, 0, true},
                      VisibilityCase{"two selected", ToolType::select, 2, false},
                      VisibilityCase{"nothing selected", ToolType::select, 3, false},
                      VisibilityCase{"loose arrow with the pen", ToolType::pen, 1, true},
                      VisibilityCase{"loose arrow with the rectangle tool", ToolType::rect, 1, true},
                      VisibilityCase{"loose arrow with the text tool", ToolType::text, 1, false},
                      VisibilityCase{"note with the pen", ToolType::pen, 0, false},
                      VisibilityCase{"note with the blur tool", ToolType::blur, 0, false}),
    [](const auto& info) { return nameOf(info.param.name); });

TEST_F(Chrome, AnArrowJustDrawnGetsThePlaceholderAndTypingGoesThere) {
    state->selectTool(ToolType::arrow);
    canvas->mouseDown({300, 300}, none, 1);
    canvas->mouseDragged({450, 350}, none);
    canvas->mouseDragged({600, 400}, none);
    canvas->mouseUp({600, 400});
    ASSERT_EQ(canvas->annotations().size(), 1u);
    ASSERT_TRUE(canvas->completedArrowLabelID());
    ASSERT_TRUE(chrome.handleVisible) << "pointer up shows the chrome of the arrow awaiting a label";
    EXPECT_EQ(chrome.handle->title, "Type here");
    EXPECT_TRUE(chrome.handle->showsCaret);
}

TEST_F(Chrome, HiddenWhileEditingTextAndWhenScrolledAway) {
    auto note = addNote(Rect(100, 100, 200, 50));
    canvas->selectAnnotation(note);
    ASSERT_TRUE(chrome.handleVisible);
    canvas->setViewport(1, Rect(0, 600, 1000, 800));
    canvas->layoutSelectionChrome();
    EXPECT_FALSE(chrome.handleVisible) << "the note is out of view";
    canvas->setViewport(1, Rect(0, 0, 1000, 800));
    canvas->layoutSelectionChrome();
    EXPECT_TRUE(chrome.handleVisible);
    canvas->beginTextEditing(note, note->bubbleOrigin, note->bubbleOrigin);
    EXPECT_FALSE(chrome.handleVisible);
    EXPECT_FALSE(chrome.inspectorVisible);
    canvas->commitTextEditing(1);
    EXPECT_TRUE(chrome.handleVisible) << "the committed note is selected again";
    EXPECT_TRUE(chrome.inspectorVisible);
}

TEST_F(Chrome, NoOverlayNoChrome) {
    chrome.overlay = false;
    auto note = addNote(Rect(100, 100, 200, 50));
    canvas->selectAnnotation(note);
    EXPECT_FALSE(chrome.handleVisible);
    EXPECT_FALSE(chrome.inspectorMade);
}

// --- the handle's callbacks ----------------------------------------------------------------------------------

TEST_F(Chrome, HoveringTheHandleShowsAddArrowBesideIt) {
    auto note = addNote(Rect(100, 100, 200, 50));
    canvas->selectAnnotation(note);
    canvas->connectionHandleHovered(true);
    ASSERT_TRUE(chrome.hint);
    EXPECT_EQ(chrome.hint->first, "Add arrow");
    const Rect f = chrome.handle->frame;
    EXPECT_EQ(chrome.hint->second, Rect(f.maxX() + 8, f.midY() - 10, 6 * 9 + 12, 20)) << "to the right";
    canvas->connectionHandleHovered(false);
    EXPECT_FALSE(chrome.hint);
    EXPECT_FALSE(canvas->connectionHint());

    // While an arrow is dragged out, hovering leaves the hint alone.
    canvas->connectionHandleDown(canvas->connectButtonPosition(*note));
    ASSERT_TRUE(canvas->connectionPreview());
    EXPECT_EQ(canvas->connectionHint(), std::optional<std::string>("Drag to add an arrow"));
    canvas->connectionHandleHovered(false);
    EXPECT_EQ(canvas->connectionHint(), std::optional<std::string>("Drag to add an arrow"));
}

TEST_F(Chrome, PressingTheHandleWithKeysLeavesAnArrowWaitingForItsDestination) {
    auto note = addNote(Rect(100, 100, 200, 50));
    canvas->selectAnnotation(note);
    canvas->connectionHandlePressed();
    ASSERT_TRUE(canvas->connectionPreview());
    EXPECT_EQ(canvas->connectionPreview()->sourceNoteID(), note->id());
    EXPECT_TRUE(selectionTool()->awaitingArrowDestination());
    EXPECT_EQ(canvas->connectionHint(), std::optional<std::string>("Click to place \u00B7 Esc to cancel"));
    ASSERT_TRUE(chrome.hint);
    EXPECT_EQ(chrome.hint->first, "Click to place \u00B7 Esc to cancel");
    EXPECT_EQ(undoDepth(), 0u);
    // Escape drops the waiting arrow and its hint; the note stays selected with its handle.
    KeyEvent escape;
    escape.keyCode = KeyCode::escape;
    EXPECT_TRUE(canvas->keyDown(escape));
    EXPECT_FALSE(canvas->connectionPreview());
    EXPECT_FALSE(chrome.hint);
    EXPECT_TRUE(chrome.handleVisible);
    EXPECT_TRUE(chrome.inspectorVisible);
}

TEST_F(Chrome, WithTheArrowToolTheHandleDrivesADirectEditSelectionTool) {
    auto note = addNote(Rect(100, 100, 200, 50));
    state->selectTool(ToolType::arrow);
    clock->advance(0); // the tool reaches the canvas on the next turn
    canvas->selectAnnotation(note);
    ASSERT_TRUE(chrome.handleVisible);
    canvas->connectionHandleDown(canvas->connectButtonPosition(*note));
    ASSERT_TRUE(canvas->directEditTool());
    EXPECT_TRUE(canvas->directEditTool()->selectionAccess()->hasArrowGesture());
    EXPECT_TRUE(chrome.handleVisible) << "the arrow tool keeps the chrome while a direct-edit tool draws";
}

TEST_F(Chrome, ClickingThePlaceholderOpensTheLabelEditor) {
    auto arrow = addArrow({400, 300}, {700, 300});
    canvas->selectAnnotation(arrow);
    canvas->connectionHandleUp({390, 300}, false);
    EXPECT_FALSE(canvas->isTextEditing()) << "a release the handle refuses does nothing";
    canvas->connectionHandleUp({390, 300}, true);
    ASSERT_TRUE(canvas->isTextEditing());
    EXPECT_EQ(canvas->pendingLabelArrowID(), std::optional<Uuid>(arrow->id()));
    EXPECT_EQ(canvas->textEditor()->anchorArrowID, std::optional<Uuid>(arrow->id()));
    EXPECT_FALSE(chrome.handleVisible);
}

// --- fades and the confirmation flash ---------------------------------------------------------------------------

struct FadeView final : ConnectionHandleFade::View {
    bool hidden = true;
    double alphaValue = 1;
    std::vector<std::pair<double, double>> animations; // target, seconds
    std::function<void()> pendingCompletion;
    bool isHidden() const override { return hidden; }
    double alpha() const override { return alphaValue; }
    void setHidden(bool h) override { hidden = h; }
    void setAlpha(double a) override { alphaValue = a; }
    void animateAlpha(double target, double seconds, std::function<void()> completion) override {
        animations.emplace_back(target, seconds);
        pendingCompletion = [this, target, completion] {
            alphaValue = target;
            if (completion) completion();
        };
    }
    void updateCaretTimer() override {}
    void finish() {
        auto f = std::move(pendingCompletion);
        pendingCompletion = nullptr;
        if (f) f();
    }
};

TEST(HandleFade, FadesInAndOutAndANewerShowWins) {
    ConnectionHandleFade fade;
    FadeView view;
    fade.show(view, false);
    EXPECT_FALSE(view.hidden);
    ASSERT_EQ(view.animations.size(), 1u);
    EXPECT_EQ(view.animations.back(), (std::pair<double, double>{1, 0.12}));
    view.finish();
    EXPECT_EQ(view.alphaValue, 1);

    fade.hide(view, false);
    EXPECT_EQ(view.animations.back(), (std::pair<double, double>{0, 0.12}));
    view.alphaValue = 0.5; // half way, a show arrives
    fade.show(view, false);
    EXPECT_EQ(view.alphaValue, 1) << "visible with alpha above 0: alpha 1 at once";
    view.finish(); // the old fade-out completes
    view.alphaValue = 1;
    EXPECT_FALSE(view.hidden) << "the newer show keeps the handle";

    fade.hide(view, true);
    EXPECT_EQ(view.animations.back(), (std::pair<double, double>{0, 0})) << "Reduce Motion: no fade";
    view.finish();
    EXPECT_TRUE(view.hidden);
    const auto generation = fade.generation();
    fade.hide(view, false);
    EXPECT_EQ(fade.generation(), generation) << "hiding a hidden handle changes nothing";
}

TEST_F(Chrome, ConfirmationsRestartTheirPeriod) {
    auto note = addNote(Rect(100, 100, 200, 50));
    canvas->flashConnectionConfirmation(note->id());
    clock->advance(0.1);
    canvas->flashConnectionConfirmation(note->id());
    clock->advance(0.15);
    EXPECT_EQ(canvas->confirmedConnectionID(), std::optional<Uuid>(note->id())) << "0.25 s after the first";
    clock->advance(0.06);
    EXPECT_FALSE(canvas->confirmedConnectionID());
}

// --- the callout inspector ---------------------------------------------------------------------------------------

TEST_F(Chrome, InspectorBesideASelectedNoteHiddenWhileAnArrowIsDrawnOutOfIt) {
    auto note = addNote(Rect(300, 300, 200, 60));
    canvas->selectAnnotation(note);
    ASSERT_TRUE(chrome.inspectorVisible);
    EXPECT_EQ(chrome.inspectorAvailableWidth, 980);
    auto expected = calloutInspectorFrameFor(note->bubbleRect(), canvas->connectButtonPosition(*note), Size{354, 44},
                                             Rect(0, 0, 1000, 800));
    ASSERT_TRUE(expected);
    EXPECT_EQ(chrome.inspectorFrame, *expected);
    EXPECT_EQ(chrome.inspectorFrame.maxY(), 300 - 8) << "above the note";

    canvas->connectionHandleDown(canvas->connectButtonPosition(*note));
    EXPECT_FALSE(chrome.inspectorVisible) << "hidden during the arrow gesture";
    EXPECT_TRUE(canvas->cancelPendingArrowPlacement());
    canvas->layoutSelectionChrome();
    EXPECT_TRUE(chrome.inspectorVisible) << "shown again afterwards";

    state->selectTool(ToolType::pen);
    clock->advance(0); // the tool reaches the canvas on the next turn
    canvas->layoutSelectionChrome();
    EXPECT_FALSE(chrome.inspectorVisible) << "only with the selection tool";
}

TEST_F(Chrome, ANarrowViewGivesTheInspectorTwoRows) {
    canvas->setViewport(1, Rect(0, 0, 300, 800));
    auto note = addNote(Rect(20, 300, 200, 60));
    canvas->selectAnnotation(note);
    EXPECT_EQ(chrome.inspectorAvailableWidth, 280);
    ASSERT_TRUE(chrome.inspectorVisible);
    EXPECT_EQ(chrome.inspectorFrame.size, (Size{221, 89}));
}

struct InspectorActionCase {
    const char* name;
    std::function<void(CanvasController&)> action;
    CalloutFontTier stateTierBefore;
    double fontSize;
    CalloutShape shape;
    NoteAlignment alignment;
    size_t tails;
    size_t undo;
    CalloutFontTier stateTierAfter;
};

// A failing row names itself in the log.
void PrintTo(const InspectorActionCase& c, std::ostream* os) { *os << c.name; }

class InspectorActions : public Chrome, public ::testing::WithParamInterface<InspectorActionCase> {};

TEST_P(InspectorActions, ButtonToStateAndUndoStep) {
    const auto& c = GetParam();
    state->setCalloutFontTier(c.stateTierBefore);
    auto note = addNote(Rect(300, 300, 200, 60));
    canvas->selectAnnotation(note);
    const double heightBefore = note->bubbleSize.height;
    c.action(*canvas);
    EXPECT_EQ(note->fontSize, c.fontSize) << c.name;
    EXPECT_EQ(note->shape, c.shape) << c.name;
    EXPECT_EQ(note->textAlignment, c.alignment) << c.name;
    EXPECT_EQ(note->tailTargets.size(), c.tails) << c.name;
    EXPECT_EQ(undoDepth(), c.undo) << c.name;
    EXPECT_EQ(state->calloutFontTier(), c.stateTierAfter) << c.name;
    if (c.fontSize != 18) {
        EXPECT_NE(note->bubbleSize.height, heightBefore) << "refitted: " << c.name;
    }
    if (c.undo > 0) {
        canvas->undo();
        auto restored = as<CalloutAnnotation>(canvas->annotations().front());
        EXPECT_EQ(restored->fontSize, 18) << c.name;
        EXPECT_EQ(restored->shape, CalloutShape::note) << c.name;
        EXPECT_EQ(restored->textAlignment, NoteAlignment::left) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, InspectorActions,
    ::testing::Values(
        InspectorActionCase{"large", [](CanvasController& c) { c.setSelectedCalloutFontTier(CalloutFontTier::large); },
                            CalloutFontTier::medium, 24, CalloutShape::note, NoteAlignment::left, 0, 1,
                            CalloutFontTier::large},
        InspectorActionCase{"same size and tier: nothing",
                            [](CanvasController& c) { c.setSelectedCalloutFontTier(CalloutFontTier::medium); },
                            CalloutFontTier::medium, 18, CalloutShape::note, NoteAlignment::left, 0, 0,
                            CalloutFontTier::medium},
        InspectorActionCase{"same size, other tier: the tier only",
                            [](CanvasController& c) { c.setSelectedCalloutFontTier(CalloutFontTier::medium); },
                            CalloutFontTier::small, 18, CalloutShape::note, NoteAlignment::left, 0, 0,
                            CalloutFontTier::medium},
        InspectorActionCase{"callout mode grows a tail",
                            [](CanvasController& c) { c.setSelectedCalloutMode(CalloutShape::rounded); },
                            CalloutFontTier::medium, 18, CalloutShape::rounded, NoteAlignment::left, 1, 1,
                            CalloutFontTier::medium},
        InspectorActionCase{"text mode", [](CanvasController& c) { c.setSelectedCalloutMode(CalloutShape::plainLabel); },
                            CalloutFontTier::medium, 18, CalloutShape::plainLabel, NoteAlignment::left, 0, 1,
                            CalloutFontTier::medium},
        InspectorActionCase{"same mode: nothing",
                            [](CanvasController& c) { c.setSelectedCalloutMode(CalloutShape::note); },
                            CalloutFontTier::medium, 18, CalloutShape::note, NoteAlignment::left, 0, 0,
                            CalloutFontTier::medium},
        InspectorActionCase{"centre", [](CanvasController& c) { c.setSelectedCalloutAlignment(NoteAlignment::center); },
                            CalloutFontTier::medium, 18, CalloutShape::note, NoteAlignment::center, 0, 1,
                            CalloutFontTier::medium},
        InspectorActionCase{"same alignment: nothing",
                            [](CanvasController& c) { c.setSelectedCalloutAlignment(NoteAlignment::left); },
                            CalloutFontTier::medium, 18, CalloutShape::note, NoteAlignment::left, 0, 0,
                            CalloutFontTier::medium}),
    [](const auto& info) { return nameOf(info.param.name); });

TEST_F(Chrome, CalloutModeTailAndArrowColours) {
    auto note = addNote(Rect(300, 300, 200, 60));
    auto arrow = addArrow({300, 330}, {100, 500}, note->id());
    canvas->selectAnnotation(note);
    canvas->setSelectedCalloutMode(CalloutShape::rounded);
    ASSERT_EQ(note->tailTargets.size(), 1u);
    EXPECT_EQ(note->tailTargets[0], (Point{300 - 42, 330})) << "0.7 x 60 to the left, at mid height";
    EXPECT_EQ(state->calloutShape(), CalloutShape::rounded);
    EXPECT_TRUE(arrow->color() == note->color()) << "attached arrows take the note's colour";
    EXPECT_GT(chrome.inspectorSyncs, 0);
}

// --- the crop bar -------------------------------------------------------------------------------------------------

TEST_F(Chrome, TheBarFollowsThePendingCrop) {
    state->selectTool(ToolType::crop);
    canvas->setPendingCropRect(Rect(200, 100, 200, 100));
    ASSERT_TRUE(chrome.barFrame);
    EXPECT_TRUE(chrome.barVisible);
    EXPECT_EQ(*chrome.barFrame, Rect(150, 210, 300, 60));
    EXPECT_EQ(chrome.cropState.pixelSize, (Size{400, 200})) << "two image pixels per point";
    EXPECT_FALSE(chrome.cropState.canReset);
    EXPECT_FALSE(chrome.lockVisible) << "free aspect: no badge";

    canvas->setPendingCropRect(Rect(200, 100, 1, 300));
    EXPECT_FALSE(chrome.barVisible) << "a crop 1 point wide hides the bar";
    canvas->setPendingCropRect(Rect(200, 100, 200, 100));
    EXPECT_TRUE(chrome.barVisible);

    // Scrolled out of sight and back.
    canvas->setViewport(1, Rect(0, 900, 1000, 800));
    canvas->layoutSelectionChrome();
    EXPECT_FALSE(chrome.barVisible);
    canvas->setViewport(1, Rect(0, 0, 1000, 800));
    canvas->layoutSelectionChrome();
    EXPECT_TRUE(chrome.barVisible);

    canvas->setPendingCropRect(std::nullopt);
    EXPECT_FALSE(chrome.barVisible);
    EXPECT_FALSE(chrome.cropState.showingAspectPicker);
}

TEST_F(Chrome, PixelSizeCountsOnlyThePartOnTheCanvasRoundedUp) {
    canvas->setPendingCropRect(Rect(950.2, 750, 100, 100));
    EXPECT_EQ(chrome.cropState.pixelSize, (Size{100, 100})) << "49.8 x 50 points on the canvas";
    canvas->setPendingCropRect(Rect(1100, 100, 100, 100));
    EXPECT_EQ(chrome.cropState.pixelSize, (Size{0, 0}));
}

TEST_F(Chrome, AContentChangeMeasuresTheBarOnceMore) {
    canvas->setPendingCropRect(Rect(200, 100, 200, 100));
    const int first = chrome.barMeasures;
    clock->advance(0);
    EXPECT_EQ(chrome.barMeasures, first + 1) << "one more run after the content changed";
    clock->advance(0);
    EXPECT_EQ(chrome.barMeasures, first + 1) << "the second run finds the content unchanged";
    // Moving the crop keeps the content; changing the aspect does not.
    canvas->setPendingCropRect(Rect(210, 100, 200, 100));
    const int moved = chrome.barMeasures;
    clock->advance(0);
    EXPECT_EQ(chrome.barMeasures, moved);
    canvas->setCropAspect(CropAspect::fourThree);
    const int changed = chrome.barMeasures;
    clock->advance(0);
    EXPECT_EQ(chrome.barMeasures, changed + 1);
    EXPECT_EQ(cropBarContentSignature(chrome.cropState), "fourThree false " +
                                                             std::to_string(int(chrome.cropState.pixelSize.width)) +
                                                             " " + std::to_string(int(chrome.cropState.pixelSize.height)));
}

TEST_F(Chrome, ChoosingSquareReshapesAndLocksFreeKeepsTheSquare) {
    state->selectTool(ToolType::crop);
    canvas->setPendingCropRect(Rect(200, 100, 300, 100));
    canvas->showCropAspectPicker();
    EXPECT_TRUE(chrome.cropState.showingAspectPicker);
    canvas->cropAspectPickerClosed();
    canvas->setCropAspect(CropAspect::square);
    const Rect square = canvas->pendingCropRect()->standardized();
    EXPECT_DOUBLE_EQ(square.width(), square.height());
    EXPECT_TRUE(Rect(0, 0, 1000, 800).contains(square));
    EXPECT_EQ(chrome.cropState.aspect, CropAspect::square);
    ASSERT_TRUE(chrome.lockVisible);
    EXPECT_EQ(*chrome.lockFrame, cropLockFrameFor(square, Size{44, 44}, Rect(8, 8, 984, 784)));
    EXPECT_EQ(undoDepth(), 0u) << "a pending crop is no undo step";

    // The badge's unlock.
    canvas->setCropAspect(CropAspect::free);
    EXPECT_EQ(canvas->pendingCropRect()->standardized(), square);
    EXPECT_FALSE(chrome.lockVisible);
    EXPECT_EQ(chrome.cropState.aspect, CropAspect::free);
    EXPECT_EQ(canvas->cropAspect(), CropAspect::free);
}

struct CropActionCase {
    const char* name;
    bool applied;          // a crop is applied under the pending one
    std::function<void(CanvasController&)> action;
    ToolType tool;
    bool pending;
    bool cropApplied;
    int reports;           // onApplyCrop
    int wholeImage;        // onShowWholeImage
    size_t undo;
};

// A failing row names itself in the log.
void PrintTo(const CropActionCase& c, std::ostream* os) { *os << c.name; }

class CropActions : public Chrome, public ::testing::WithParamInterface<CropActionCase> {};

TEST_P(CropActions, ButtonToStateAndReport) {
    const auto& c = GetParam();
    state->selectTool(ToolType::crop);
    clock->advance(0); // the tool reaches the canvas on the next turn
    if (c.applied) {
        canvas->setPendingCropRect(Rect(100, 100, 400, 300));
        ASSERT_TRUE(canvas->applyPendingCrop());
        state->selectTool(ToolType::crop); // the applied crop becomes pending again
        clock->advance(0); // the tool reaches the canvas on the next turn
        ASSERT_TRUE(canvas->pendingCropRect());
        canvas->setPendingCropRect(Rect(120, 100, 380, 300));
    } else {
        canvas->setPendingCropRect(Rect(100, 100, 400, 300));
    }
    host.cropApplied_ = host.showWholeImage_ = 0;
    const size_t undoBefore = undoDepth();
    c.action(*canvas);
    EXPECT_EQ(state->currentToolType(), c.tool) << c.name;
    EXPECT_EQ(canvas->pendingCropRect().has_value(), c.pending) << c.name;
    EXPECT_EQ(canvas->cropRect().has_value(), c.cropApplied) << c.name;
    EXPECT_EQ(host.cropApplied_, c.reports) << c.name;
    EXPECT_EQ(host.showWholeImage_, c.wholeImage) << c.name;
    EXPECT_EQ(undoDepth() - undoBefore, c.undo) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CropActions,
    ::testing::Values(
        CropActionCase{"cancel over an applied crop leaves the crop tool", true,
                       [](CanvasController& c) { c.cancelCropFromBar(); }, ToolType::select, false, true, 1, 0, 0},
        CropActionCase{"cancel a first crop keeps the crop tool", false,
                       [](CanvasController& c) { c.cancelCropFromBar(); }, ToolType::crop, false, false, 0, 0, 0},
        CropActionCase{"apply", false, [](CanvasController& c) { c.applyPendingCrop(); }, ToolType::select, false, true,
                       1, 0, 1},
        CropActionCase{"reset removes the applied crop", true, [](CanvasController& c) { c.removeCrop(); },
                       ToolType::select, false, false, 0, 1, 1},
        CropActionCase{"leave the crop tool reports", false, [](CanvasController& c) { c.leaveCropToolAfterCrop(); },
                       ToolType::select, true, false, 1, 0, 0}),
    [](const auto& info) { return nameOf(info.param.name); });

TEST_F(Chrome, ResetSetsTheAspectFree) {
    state->selectTool(ToolType::crop);
    canvas->setPendingCropRect(Rect(100, 100, 400, 300));
    canvas->setCropAspect(CropAspect::square);
    canvas->applyPendingCrop();
    canvas->removeCrop();
    EXPECT_EQ(canvas->cropAspect(), CropAspect::free);
    EXPECT_EQ(chrome.cropState.aspect, CropAspect::free);
}

TEST_F(Chrome, APendingCropEditedBackToTheAppliedOneIsDropped) {
    state->selectTool(ToolType::crop);
    clock->advance(0); // the tool reaches the canvas on the next turn
    canvas->setPendingCropRect(Rect(100, 100, 400, 300));
    canvas->applyPendingCrop();
    state->selectTool(ToolType::crop);
    clock->advance(0); // the tool reaches the canvas on the next turn
    ASSERT_EQ(canvas->pendingCropRect(), std::optional<Rect>(Rect(100, 100, 400, 300)));
    canvas->setPendingCropRect(Rect(150, 100, 350, 300));
    host.cropApplied_ = 0;
    canvas->dropPendingCropEqualToApplied();
    EXPECT_TRUE(canvas->pendingCropRect()) << "a different crop stays pending";
    canvas->setPendingCropRect(Rect(500, 400, -400, -300)); // the applied crop, drawn backwards
    canvas->dropPendingCropEqualToApplied();
    EXPECT_FALSE(canvas->pendingCropRect());
    EXPECT_EQ(host.cropApplied_, 1);
}

TEST_F(Chrome, CursorRectangleWhileACropIsEdited) {
    state->selectTool(ToolType::crop);
    clock->advance(0); // the tool reaches the canvas on the next turn
    ASSERT_TRUE(canvas->cursorRectCursor()) << "no pending crop: the tool's cursor";
    const int before = chrome.cursorInvalidations;
    canvas->setPendingCropRect(Rect(100, 100, 400, 300));
    EXPECT_EQ(chrome.cursorInvalidations, before + 1) << "a pending crop appeared";
    canvas->setPendingCropRect(Rect(110, 100, 400, 300));
    EXPECT_EQ(chrome.cursorInvalidations, before + 1) << "moved: no change";
    EXPECT_FALSE(canvas->cursorRectCursor()) << "the crop tool sets the cursor itself";
    state->selectTool(ToolType::pen);
    clock->advance(0); // the tool reaches the canvas on the next turn
    canvas->setPendingCropRect(Rect(110, 100, 400, 300));
    ASSERT_TRUE(canvas->cursorRectCursor());
    EXPECT_EQ(canvas->cursorRectCursor()->kind, ToolCursor::Kind::pen);
}

// --- the in-place text editor's sizes ------------------------------------------------------------------------------

// Font 18: cap height 13.122, descender 4.248, 10.8 per character; line height 24.0948.
constexpr double fs18 = 18;
const double cap18 = 0.729 * fs18;
const double hPad18 = 0.9 * cap18;

struct KeystrokeCase {
    const char* text;
    double innerWidth;
    double height;
};

TEST_F(Chrome, NewTextGrowsWithItsWidestLineAndWrapsAtTheLimit) {
    state->setCalloutFontTier(CalloutFontTier::medium);
    state->selectTool(ToolType::text);
    canvas->beginTextEditing(nullptr, Point{100, 100}, {100, 100});
    ASSERT_TRUE(canvas->textEditor());
    const auto& g = canvas->textEditor()->geometry;
    EXPECT_DOUBLE_EQ(g.horizontalPadding, hPad18);
    EXPECT_DOUBLE_EQ(g.verticalPadding, 0.75 * cap18);
    EXPECT_DOUBLE_EQ(g.maxInnerWidth, 396) << "min(0.55 x 1000, 22 x 18, 440), at least 12 x 18";
    EXPECT_FALSE(g.preservesExistingWidth);
    EXPECT_EQ(g.minimumInnerWidth, 0);
    const std::string forty(40, 'w');
    const KeystrokeCase steps[] = {
        {"", 24, 38},
        {"a", 24, 38},                 // 1.2 x 18 = 21.6 < 24
        {"abcdefghij", 108, 38},
        {"abc   ", 33, 38},            // trailing spaces do not widen
        {"abc\n", 33, 62},             // Return adds a line at once
        {"abc\n\nd", 33, 86},          // empty lines add height, no width
        {forty.c_str(), 396, 62},      // 432 > 396: the limit, wrapped
        {"abcdefghij", 108, 38},       // and back while it fits
    };
    for (const auto& step : steps) {
        canvas->setEditorText(step.text);
        const auto& e = *canvas->textEditor();
        EXPECT_NEAR(e.size.width, step.innerWidth + 2 * hPad18, 1e-9) << '"' << step.text << '"';
        EXPECT_DOUBLE_EQ(e.size.height, step.height) << '"' << step.text << '"';
        EXPECT_EQ(e.origin, (Point{100, 100})) << "a new note keeps its top-left corner";
        EXPECT_DOUBLE_EQ(e.geometry.textViewFrame.minX(), hPad18);
        EXPECT_DOUBLE_EQ(e.geometry.textViewFrame.width(), step.innerWidth + 2);
        EXPECT_DOUBLE_EQ(e.geometry.caretCapHeight, cap18);
    }
}

TEST_F(Chrome, ADraggedWidthKeepsTheWidthAndWraps) {
    canvas->beginTextEditing(nullptr, Point{100, 100}, {100, 100}, 240.0);
    canvas->setEditorText("a");
    EXPECT_DOUBLE_EQ(canvas->textEditor()->size.width, 240);
    canvas->setEditorText(std::string(30, 'w')); // 324 > 240 - 2 x padding
    EXPECT_DOUBLE_EQ(canvas->textEditor()->size.width, 240);
    EXPECT_DOUBLE_EQ(canvas->textEditor()->size.height, 62);
}

TEST_F(Chrome, AnEditedNoteKeepsItsWidthAndHeightDifference) {
    auto note = addNote(Rect(100, 100, 200, 58), "Hello"); // 20 taller than its one line needs
    canvas->beginTextEditing(note, note->bubbleOrigin, note->bubbleOrigin);
    ASSERT_TRUE(canvas->textEditor());
    const auto& e = *canvas->textEditor();
    EXPECT_TRUE(e.geometry.preservesExistingWidth);
    EXPECT_DOUBLE_EQ(e.geometry.maxInnerWidth, 200 - 2 * hPad18);
    EXPECT_EQ(e.geometry.retainedHeightAdjustment, std::optional<double>(20));
    EXPECT_EQ(e.size, (Size{200, 58}));
    canvas->setEditorText("Hello world and more text"); // two lines in 176 points
    EXPECT_EQ(canvas->textEditor()->size, (Size{200, 82}));
    canvas->setEditorText("Hi");
    EXPECT_EQ(canvas->textEditor()->size, (Size{200, 58}));
}

TEST_F(Chrome, AnArrowLabelIsNeverNarrowerThanTypeHereAndStaysOnTheArrow) {
    auto arrow = addArrow({300, 300}, {600, 300});
    canvas->beginArrowLabelTyping(arrow);
    ASSERT_TRUE(canvas->textEditor());
    const double typeHere = std::ceil(9 * 0.6 * fs18);
    EXPECT_DOUBLE_EQ(canvas->textEditor()->geometry.minimumInnerWidth, typeHere);
    EXPECT_EQ(canvas->textEditor()->geometry.alignment, NoteAlignment::center);
    EXPECT_TRUE(canvas->textEditor()->bubbleColor == arrow->color()) << "the label takes the arrow's colour";
    for (const char* text : {"a", "a much longer label that wraps at the limit of the bubble", "two\nlines\nthree"}) {
        canvas->setEditorText(text);
        const auto& e = *canvas->textEditor();
        EXPECT_GE(e.size.width, typeHere + 2 * hPad18) << text;
        // The arrow points right: the bubble's right edge stays on the start, centred on it.
        EXPECT_NEAR(e.origin.x + e.size.width, 300, 1e-4) << text;
        EXPECT_NEAR(e.origin.y + e.size.height / 2, 300, 1e-4) << text;
    }
}

TEST_F(Chrome, TheCommittedNoteIsTheBubbleSeenWhileTyping) {
    state->setCalloutShape(CalloutShape::rounded);
    state->selectTool(ToolType::text);
    canvas->beginTextEditing(nullptr, Point{100, 100}, {100, 100});
    canvas->setEditorText("Hello\nworld, this is a note");
    const Point origin = canvas->textEditor()->origin;
    const Size size = canvas->textEditor()->size;
    canvas->commitTextEditing(1);
    ASSERT_EQ(canvas->annotations().size(), 1u);
    auto note = as<CalloutAnnotation>(canvas->annotations().front());
    ASSERT_TRUE(note);
    EXPECT_EQ(note->bubbleOrigin, origin);
    EXPECT_EQ(note->bubbleSize, size);
    EXPECT_EQ(note->shape, CalloutShape::note) << "a new note is never rounded";
    EXPECT_EQ(note->textAlignment, NoteAlignment::left);
    EXPECT_FALSE(note->textColorOverride);
    EXPECT_EQ(note->strokeWidth(), 0);

    // Edited: same frame again, and the note keeps its id and style.
    canvas->beginTextEditing(note, note->bubbleOrigin, note->bubbleOrigin);
    canvas->setEditorText("Hello\nworld, this is a longer note now");
    const Size edited = canvas->textEditor()->size;
    canvas->commitTextEditing(1);
    auto again = as<CalloutAnnotation>(canvas->annotations().front());
    EXPECT_EQ(again->id(), note->id());
    EXPECT_EQ(again->bubbleSize, edited);
}

TEST_F(Chrome, AnArrowLabelCommitsCentredAndAttached) {
    auto arrow = addArrow({300, 300}, {600, 300});
    canvas->beginArrowLabelTyping(arrow);
    canvas->setEditorText("Label");
    const Point origin = canvas->textEditor()->origin;
    const Size size = canvas->textEditor()->size;
    canvas->commitTextEditing(2);
    auto note = as<CalloutAnnotation>(canvas->annotations().back());
    ASSERT_TRUE(note);
    EXPECT_EQ(note->bubbleOrigin, origin);
    EXPECT_EQ(note->bubbleSize, size);
    EXPECT_EQ(note->textAlignment, NoteAlignment::center);
    EXPECT_EQ(arrow->sourceNoteID(), note->id());
    EXPECT_TRUE(note->color() == arrow->color());
}

TEST_F(Chrome, APlainLabelEditorHasNoBubble) {
    state->setCalloutShape(CalloutShape::plainLabel);
    canvas->beginTextEditing(nullptr, Point{100, 100}, {100, 100});
    const auto& e = *canvas->textEditor();
    EXPECT_EQ(e.bubbleColor.alpha, 0);
    EXPECT_TRUE(e.textColor == state->currentColor());
    ASSERT_TRUE(e.backgroundAnnotation);
    EXPECT_EQ(e.backgroundAnnotation->shape, CalloutShape::plainLabel);
    canvas->setEditorText("Plain");
    canvas->commitTextEditing(1);
    auto note = as<CalloutAnnotation>(canvas->annotations().front());
    EXPECT_EQ(note->shape, CalloutShape::plainLabel);
    EXPECT_TRUE(note->color() == state->currentColor()) << "a label's colour is its text colour";
}

} // namespace
