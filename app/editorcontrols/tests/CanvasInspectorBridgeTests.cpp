// The canvas seen by the inspector, on the real canvas controller without any widgets.
#include "quillora/canvas/CanvasController.h"
#include "quillora/editorcontrols/CanvasInspectorBridge.h"

#include <gtest/gtest.h>

using namespace quillora::canvas;
using namespace quillora::editor;
using namespace quillora::editorcontrols;
namespace in = quillora::inspector;

namespace {

// The members are declared in order of need: state is built from defaults, and bridge works on
// *canvas and is destroyed before it. defaults is kept as a member of its own so that a case can
// read what the state has stored.
struct Bridge : ::testing::Test {
    std::shared_ptr<MemoryDefaultsStore> defaults = std::make_shared<MemoryDefaultsStore>();
    std::shared_ptr<AnnotationState> state =
        AnnotationState::make(false, std::make_shared<SmartShapePreferences>(false),
                              std::make_shared<ObjectSnapPreferences>(false), defaults);
    std::unique_ptr<CanvasController> canvas;
    std::unique_ptr<CanvasInspectorBridge> bridge;
    void SetUp() override {
        canvas = std::make_unique<CanvasController>(state, std::make_shared<ManualScheduler>());
        canvas->setImage(nullptr, Size{1000, 800}, Rect(0, 0, 1000, 800));
        bridge = std::make_unique<CanvasInspectorBridge>(*canvas);
    }
    // Appends without selecting, so a case decides for itself when the bridge sees a selection.
    // The returned pointer is shared with the canvas, which lets a case read changes made through
    // the bridge.
    std::shared_ptr<RectAnnotation> rect(Color c = Color::black(), double width = 6) {
        auto a = std::make_shared<RectAnnotation>(Point{10, 10}, Size{100, 80}, c, width, 0, std::nullopt);
        canvas->appendAnnotation(a);
        return a;
    }
    std::shared_ptr<PenAnnotation> pen(Color c = Color::black(), double width = 6) {
        auto a = std::make_shared<PenAnnotation>(std::vector<Point>{{300, 300}, {350, 320}}, c, width);
        canvas->appendAnnotation(a);
        return a;
    }
};

TEST_F(Bridge, nothingSelectedDescribesTheCurrentTool) {
    struct Row {
        ToolType tool;
        in::ShapeKind kind;
    };
    // Crop and select are reported as pen, so the inspector still gets a shape kind when the
    // current tool draws none.
    const Row rows[] = {{ToolType::rect, in::ShapeKind::rect}, {ToolType::crop, in::ShapeKind::pen},
                        {ToolType::select, in::ShapeKind::pen}, {ToolType::text, in::ShapeKind::text}};
    state->setCurrentColor(Color::srgb(1, 0.231, 0.188));
    state->setCurrentWidth(6);
    for (const auto& r : rows) {
        state->selectTool(r.tool);
        EXPECT_EQ(bridge->inspectorSelectionProperties(),
                  in::InspectorContext::empty(in::ToolDefaults{{1, 0.231, 0.188, 1}, 6, r.kind}));
    }
}

TEST_F(Bridge, singleSelectionProperties) {
    auto r = rect();
    canvas->setSelectedAnnotation(r);
    auto context = bridge->inspectorSelectionProperties();
    ASSERT_EQ(context.selectedKind(), in::ShapeKind::rect);
    // The rectangle was made without a fill. The secondary colour still comes back, on the fill
    // surface, as white at alpha 0.
    EXPECT_EQ(context.selectedProperties()->secondaryColor,
              (in::SecondaryColorState{in::SecondarySurface::fill, {1, 1, 1, 0}, false}));

    struct Row {
        Color bubble;
        in::RGBColor text;
    };
    // The text colour is chosen to contrast with the bubble: black on white and on yellow, white
    // on the darker blue.
    const Row rows[] = {{Color::white(), in::colors::black}, {Color::srgb(1, 0.8, 0), in::colors::black},
                        {Color::srgb(0, 0.478, 1), in::colors::white}};
    for (const auto& row : rows) {
        auto note = std::make_shared<CalloutAnnotation>(Point{500, 500}, Size{120, 40}, "hi", 18, row.bubble,
                                                        std::nullopt, std::vector<Point>{}, TailStyle::straight,
                                                        CalloutShape::rounded);
        canvas->appendAnnotation(note);
        canvas->setSelectedAnnotation(note);
        auto props = bridge->inspectorSelectionProperties().selectedProperties();
        ASSERT_TRUE(props);
        EXPECT_EQ(props->secondaryColor, (in::SecondaryColorState{in::SecondarySurface::text, row.text, false}));
        // A rounded shape maps to bubble here even with no tails, while CalloutInspectorState
        // reports note mode for the same shape.
        EXPECT_EQ(props->calloutShape, in::CalloutShapeMode::bubble);
    }
}

TEST_F(Bridge, multipleSelectionSharesOnlyExactEquals) {
    // Both shapes are black, so the colour is shared; 6 and 12 differ, so the width is nullopt and
    // not an average. The 2 is the number of selected shapes.
    rect(Color::black(), 6);
    pen(Color::black(), 12);
    canvas->selectAll();
    ASSERT_GE(canvas->selectedAnnotations().size(), 2u);
    EXPECT_EQ(bridge->inspectorSelectionProperties(),
              in::InspectorContext::multiSelection(in::SharedProperties{in::colors::black, std::nullopt, 2}));
}

TEST_F(Bridge, sizeStepKeysChangeDefaultsOrSelectionWithoutUndo) {
    state->setCurrentWidth(6);
    // With nothing selected the key moves the tool's own width one step, from 6 to 12, and the new
    // value is stored at once. The return value tells whether the key was used: the same key with
    // shift and an unknown key both give false.
    EXPECT_TRUE(bridge->handleSizeStepKey("]", {}));
    EXPECT_EQ(state->currentWidth(), 12);
    EXPECT_EQ(defaults->value("annotation.captures.width"), nlohmann::json(12.0));
    EXPECT_FALSE(bridge->handleSizeStepKey("]", ModifierFlags(ModifierFlags::shift)));
    EXPECT_FALSE(bridge->handleSizeStepKey("x", {}));
    // A selected shape takes the step instead of the tool's width; from 7 the step down lands on
    // 6. The undo depth is read after the shape is added, so that it measures the key alone.
    auto p = pen(Color::black(), 7);
    canvas->setSelectedAnnotation(p);
    const auto undoDepth = canvas->undoStack().size();
    EXPECT_TRUE(bridge->handleSizeStepKey("[", {}));
    EXPECT_EQ(p->strokeWidth(), 6);
    EXPECT_EQ(canvas->undoStack().size(), undoDepth);
    auto note = std::make_shared<CalloutAnnotation>(Point{500, 500}, Size{120, 40}, "hi", 18, Color::white(),
                                                    std::nullopt, std::vector<Point>{}, TailStyle::straight,
                                                    CalloutShape::rounded);
    canvas->appendAnnotation(note);
    canvas->setSelectedAnnotation(note);
    EXPECT_FALSE(bridge->handleSizeStepKey("]", {})); // notes step their size tier elsewhere
}

TEST_F(Bridge, selectionChanges) {
    auto r = rect();
    auto e = std::make_shared<EllipseAnnotation>(Point{600, 100}, Size{50, 50}, Color::black(), 4);
    canvas->appendAnnotation(e);
    bridge->applySelectionChange(in::SelectionChange::size(20)); // nothing selected: nothing changes
    EXPECT_EQ(r->strokeWidth(), 6);
    // What the secondary surface means depends on the selected shape. For a rectangle it is the
    // optional fill, and clearing empties the option instead of storing a transparent colour.
    canvas->setSelectedAnnotation(r);
    bridge->applySelectionChange(in::SelectionChange::color({0, 1, 0, 1}, in::ColorSurface::secondary));
    EXPECT_EQ(r->fillColor, Color::srgb(0, 1, 0));
    bridge->applySelectionChange(in::SelectionChange::clearColor(in::ColorSurface::secondary));
    EXPECT_FALSE(r->fillColor);
    canvas->setSelectedAnnotation(e);
    bridge->applySelectionChange(in::SelectionChange::color({0, 1, 0, 1}, in::ColorSurface::secondary));
    EXPECT_EQ(e->color(), Color::black()); // an ellipse takes no secondary colour here
    bridge->applySelectionChange(in::SelectionChange::color({0, 0, 1, 1}, in::ColorSurface::primary));
    EXPECT_EQ(e->color(), Color::srgb(0, 0, 1));
}

} // namespace
