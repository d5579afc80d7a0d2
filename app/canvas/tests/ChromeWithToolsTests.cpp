// The connection handle with the full drawing tools installed: each way of using the handle to the
// annotations and undo steps it leaves.
#include "quillora/canvas/CanvasController.h"
#include "quillora/tools/DrawingTools.h"

#include <gtest/gtest.h>

#include <functional>

using namespace quillora::canvas;
using namespace quillora::editor;

namespace {

struct InspectorWatch final : CanvasChromeHost {
    bool inspectorMade = false, inspectorVisible = false, handleVisible = false;
    bool ensureOverlay() override { return true; }
    void showConnectionHandle(const ConnectionHandleModel&) override { handleVisible = true; }
    void hideConnectionChrome() override { handleVisible = false; }
    double hintLabelFittedWidth(const std::string& text) override { return 6.0 * double(text.size()); }
    void showHintLabel(const std::string&, const Rect&) override {}
    void hideHintLabel() override {}
    bool hasCalloutInspector() const override { return inspectorMade; }
    void showCalloutInspector(const CalloutAnnotation&) override { inspectorMade = inspectorVisible = true; }
    void syncCalloutInspector(const CalloutAnnotation&) override {}
    void hideCalloutInspector() override { inspectorVisible = false; }
    std::optional<Rect> calloutInspectorFrame() const override { return std::nullopt; }
    Size calloutInspectorPreferredSize(double) override { return Size{354, 44}; }
    void placeCalloutInspector(const Rect&) override { inspectorVisible = true; }
    void syncCropBarState(const CropBarModel&) override {}
    Size cropBarFittingSize() override { return Size{300, 60}; }
    void placeCropBar(const Rect&, bool) override {}
    void hideCropBar() override {}
    Size cropLockFittingSize() override { return Size{44, 44}; }
    void placeCropLock(const Rect&) override {}
    void hideCropLock() override {}
};

struct HandleCase {
    const char* name;
    ToolType tool;
    // Drives the handle from the note's handle position; returns nothing.
    std::function<void(CanvasController&, Point handle)> gesture;
    size_t arrows;
    size_t undo;
};

// A failing row names itself in the log.
void PrintTo(const HandleCase& c, std::ostream* os) { *os << c.name; }

class HandleGestures : public ::testing::TestWithParam<HandleCase> {};

TEST_P(HandleGestures, HandleToArrowAndUndoStep) {
    const auto& c = GetParam();
    auto clock = std::make_shared<ManualScheduler>();
    auto state = AnnotationState::make(false, std::make_shared<SmartShapePreferences>(false),
                                       std::make_shared<ObjectSnapPreferences>(false),
                                       std::make_shared<MemoryDefaultsStore>());
    state->selectTool(c.tool);
    CanvasController canvas(state, clock);
    InspectorWatch chrome;
    canvas.setChromeHost(&chrome);
    canvas.setImage(nullptr, Size{1000, 800}, Rect(0, 0, 1000, 800));
    canvas.setToolFactory(quillora::tools::makeDrawingToolFactory({}));
    auto note = std::make_shared<CalloutAnnotation>(Point{200, 200}, Size{200, 60}, "Note", 18, Color::srgb(1, 0.8, 0),
                                                    std::nullopt, std::vector<Point>{}, TailStyle::straight,
                                                    CalloutShape::note);
    canvas.appendAnnotation(note);
    canvas.selectAnnotation(note);
    ASSERT_TRUE(chrome.handleVisible) << c.name;
    if (c.tool == ToolType::select) {
        EXPECT_TRUE(chrome.inspectorVisible) << c.name;
    }

    c.gesture(canvas, canvas.connectButtonPosition(*note));

    size_t arrows = 0;
    for (auto& a : canvas.annotations())
        if (auto arrow = as<ArrowAnnotation>(a)) {
            ++arrows;
            EXPECT_EQ(arrow->sourceNoteID(), std::optional<Uuid>(note->id())) << c.name;
        }
    EXPECT_EQ(arrows, c.arrows) << c.name;
    EXPECT_EQ(canvas.undoStack().size(), c.undo) << c.name;
    EXPECT_FALSE(canvas.connectionPreview()) << c.name;
    if (c.arrows > 0) {
        EXPECT_EQ(canvas.confirmedConnectionID(), std::optional<Uuid>(note->id())) << c.name;
    }
    if (c.tool == ToolType::select) {
        clock->advance(0);
        EXPECT_TRUE(chrome.inspectorVisible) << "shown again after the gesture: " << c.name;
    }
    canvas.setChromeHost(nullptr);
}

void dragOut(CanvasController& canvas, Point from, Point to) {
    canvas.connectionHandleDown(from);
    for (int i = 1; i <= 4; ++i) canvas.connectionHandleDragged(from + (to - from) * (i / 4.0), ModifierFlags{});
    canvas.connectionHandleUp(to, true);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandleGestures,
    ::testing::Values(
        HandleCase{"drag with the selection tool", ToolType::select,
                   [](CanvasController& c, Point h) { dragOut(c, h, h + Point{150, 120}); }, 1, 1},
        HandleCase{"drag with the arrow tool", ToolType::arrow,
                   [](CanvasController& c, Point h) { dragOut(c, h, h + Point{150, 120}); }, 1, 1},
        HandleCase{"released on its own note", ToolType::select,
                   [](CanvasController& c, Point h) { dragOut(c, h, Point{300, 230}); }, 0, 0},
        HandleCase{"press then click the destination", ToolType::select,
                   [](CanvasController& c, Point h) {
                       c.connectionHandlePressed();
                       ASSERT_TRUE(c.connectionPreview());
                       c.mouseDown(h + Point{200, 150}, ModifierFlags{}, 1);
                       c.mouseUp(h + Point{200, 150});
                   },
                   1, 1},
        HandleCase{"press then Escape", ToolType::select,
                   [](CanvasController& c, Point) {
                       c.connectionHandlePressed();
                       KeyEvent escape;
                       escape.keyCode = KeyCode::escape;
                       EXPECT_TRUE(c.keyDown(escape));
                   },
                   0, 0}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

} // namespace
