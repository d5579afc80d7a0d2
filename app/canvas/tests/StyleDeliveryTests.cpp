// Colour and width picked in the editor state reach the action targets one turn later: which
// annotations change, to what, and whether the change leaves an undo step.
#include "quillora/canvas/BuiltinTools.h"
#include "quillora/canvas/CanvasController.h"

#include <gtest/gtest.h>

#include <functional>

using namespace quillora::canvas;
using namespace quillora::editor;

namespace {

const Color blue = Color::srgb(0, 0.478, 1);
const Color green = Color::srgb(0.204, 0.78, 0.349);

struct StyleFixture : ::testing::Test {
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    std::shared_ptr<AnnotationState> state =
        AnnotationState::make(false, std::make_shared<SmartShapePreferences>(false),
                              std::make_shared<ObjectSnapPreferences>(false), std::make_shared<MemoryDefaultsStore>());
    std::unique_ptr<CanvasController> canvas;
    int toolsMade = 0;

    void SetUp() override {
        state->selectTool(ToolType::select);
        state->setCurrentColor(Color::srgb(1, 0.231, 0.188));
        state->setCurrentWidth(6);
        canvas = std::make_unique<CanvasController>(state, clock);
        canvas->setImage(nullptr, Size{1000, 800}, Rect(0, 0, 1000, 800));
        state->setContentScale(1); // widths below are then taken as they are
        canvas->setToolFactory([this](ToolType type, AnnotationCanvasProtocol& c) {
            ++toolsMade;
            return makeBuiltinTool(type, c);
        });
    }
    template <class T>
    std::shared_ptr<T> add(std::shared_ptr<T> a) {
        canvas->appendAnnotation(a);
        return a;
    }
    std::shared_ptr<RectAnnotation> rect(Color c, double width = 4) {
        return add(std::make_shared<RectAnnotation>(Point{100, 100}, Size{80, 60}, c, width, 0, Color::white()));
    }
    std::shared_ptr<PenAnnotation> pen(Color c, double width) {
        return add(std::make_shared<PenAnnotation>(std::vector<Point>{{300, 300}, {340, 320}}, c, width));
    }
    std::shared_ptr<CalloutAnnotation> note(Color c, CalloutShape shape = CalloutShape::rounded,
                                            std::optional<Color> textColor = std::nullopt) {
        return add(std::make_shared<CalloutAnnotation>(Point{500, 100}, Size{120, 40}, "Hi", 18, c, textColor,
                                                       std::vector<Point>{}, TailStyle::straight, shape));
    }
    std::shared_ptr<ArrowAnnotation> arrow(Color c, double width, std::shared_ptr<CalloutAnnotation> from = nullptr) {
        auto a = add(std::make_shared<ArrowAnnotation>(Point{560, 140}, Point{700, 400}, std::nullopt, std::nullopt, c, width));
        if (from) a->setSourceNoteID(from->id());
        return a;
    }
    size_t undoDepth() const { return canvas->undoStack().size(); }
    // Runs the turn after the change.
    void nextTurn() { clock->advance(0); }
};

// --- colour ---------------------------------------------------------------------------------------

struct ColorCase {
    const char* name;
    // Builds the scene, selects what the change acts on and returns the annotations with the
    // colour each must show afterwards.
    std::function<std::vector<std::pair<AnnotationPtr, Color>>(StyleFixture&)> scene;
    Color picked;
    size_t undoSteps;
};

// A failing row names itself in the log.
void PrintTo(const ColorCase& c, std::ostream* os) { *os << c.name; }

class ColorTable : public StyleFixture, public ::testing::WithParamInterface<ColorCase> {};

TEST_P(ColorTable, PickedColourReachesTheTargets) {
    const auto& c = GetParam();
    auto expected = c.scene(*this);
    const auto before = undoDepth();
    state->setCurrentColor(c.picked);
    nextTurn();
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(expected[i].first->color() == expected[i].second) << c.name << ": annotation " << i;
    EXPECT_EQ(undoDepth() - before, c.undoSteps) << c.name;
    EXPECT_EQ(canvas->cropUndo().size(), undoDepth());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ColorTable,
    ::testing::Values(
        ColorCase{"selection takes the colour",
                  [](StyleFixture& f) {
                      auto r = f.rect(Color::black());
                      auto other = f.rect(Color::black());
                      f.canvas->selectAnnotations({r});
                      return std::vector<std::pair<AnnotationPtr, Color>>{{r, blue}, {other, Color::black()}};
                  },
                  blue, 1},
        // The state's previous colour differs from the pick, but the selection already shows it.
        ColorCase{"selection already in the picked colour",
                  [](StyleFixture& f) {
                      auto r = f.rect(blue);
                      f.canvas->selectAnnotations({r});
                      return std::vector<std::pair<AnnotationPtr, Color>>{{r, blue}};
                  },
                  blue, 0},
        ColorCase{"one target differs among several",
                  [](StyleFixture& f) {
                      auto a = f.rect(blue);
                      auto b = f.pen(Color::black(), 4);
                      f.canvas->selectAnnotations({a, b});
                      return std::vector<std::pair<AnnotationPtr, Color>>{{a, blue}, {b, blue}};
                  },
                  blue, 1},
        ColorCase{"a selected note brings its arrows",
                  [](StyleFixture& f) {
                      auto n = f.note(Color::white());
                      auto a1 = f.arrow(Color::white(), 4, n);
                      auto a2 = f.arrow(Color::white(), 4, n);
                      auto loose = f.arrow(Color::white(), 4);
                      f.canvas->selectAnnotations({n});
                      return std::vector<std::pair<AnnotationPtr, Color>>{
                          {n, green}, {a1, green}, {a2, green}, {loose, Color::white()}};
                  },
                  green, 1},
        ColorCase{"a selected arrow brings its note and the note's other arrows",
                  [](StyleFixture& f) {
                      auto n = f.note(Color::white());
                      auto a1 = f.arrow(Color::white(), 4, n);
                      auto a2 = f.arrow(Color::white(), 4, n);
                      f.canvas->selectAnnotations({a1});
                      return std::vector<std::pair<AnnotationPtr, Color>>{{n, green}, {a1, green}, {a2, green}};
                  },
                  green, 1},
        ColorCase{"an attached arrow that differs is enough for a step",
                  [](StyleFixture& f) {
                      auto n = f.note(green);
                      auto a = f.arrow(Color::white(), 4, n);
                      f.canvas->selectAnnotations({n});
                      return std::vector<std::pair<AnnotationPtr, Color>>{{n, green}, {a, green}};
                  },
                  green, 1},
        ColorCase{"plain label whose text matches but whose colour differs",
                  [](StyleFixture& f) {
                      auto n = f.note(Color::white(), CalloutShape::plainLabel, blue);
                      f.canvas->selectAnnotations({n});
                      return std::vector<std::pair<AnnotationPtr, Color>>{{n, blue}};
                  },
                  blue, 1},
        ColorCase{"plain label whose colour matches but whose text differs",
                  [](StyleFixture& f) {
                      auto n = f.note(blue, CalloutShape::plainLabel, Color::white());
                      f.canvas->selectAnnotations({n});
                      return std::vector<std::pair<AnnotationPtr, Color>>{{n, blue}};
                  },
                  blue, 1},
        ColorCase{"plain label already in the colour",
                  [](StyleFixture& f) {
                      auto n = f.note(blue, CalloutShape::plainLabel);
                      f.canvas->selectAnnotations({n});
                      return std::vector<std::pair<AnnotationPtr, Color>>{{n, blue}};
                  },
                  blue, 0},
        ColorCase{"nothing selected and nothing just drawn",
                  [](StyleFixture& f) {
                      auto r = f.rect(Color::black());
                      return std::vector<std::pair<AnnotationPtr, Color>>{{r, Color::black()}};
                  },
                  blue, 0}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (auto& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST_F(StyleFixture, ColourWaitsForTheNextTurn) {
    auto r = rect(Color::black());
    canvas->selectAnnotations({r});
    state->setCurrentColor(blue);
    EXPECT_TRUE(r->color() == Color::black()) << "nothing happens while the change is still being announced";
    EXPECT_EQ(undoDepth(), 0u);
    nextTurn();
    EXPECT_TRUE(r->color() == blue);
    EXPECT_EQ(undoDepth(), 1u);
    canvas->undo();
    EXPECT_TRUE(as<RectAnnotation>(canvas->annotations().front())->color() == Color::black());
}

TEST_F(StyleFixture, JustDrawnShapeTakesTheColourWhileNothingIsSelected) {
    state->selectTool(ToolType::rect);
    canvas->mouseDown({100, 100}, {}, 1);
    canvas->mouseDragged({200, 180}, {});
    canvas->mouseUp({200, 180});
    ASSERT_EQ(canvas->annotations().size(), 1u);
    ASSERT_TRUE(canvas->justDrawnAnnotation());
    canvas->clearSelection();
    const auto before = undoDepth();
    state->setCurrentColor(green);
    nextTurn();
    EXPECT_TRUE(canvas->annotations().front()->color() == green);
    EXPECT_EQ(undoDepth(), before + 1);
}

TEST_F(StyleFixture, AChangeThatFindsNothingToDoStillRebuildsTheTool) {
    auto r = rect(blue);
    canvas->selectAnnotations({r});
    const int made = toolsMade;
    state->setCurrentColor(blue == state->currentColor() ? green : blue);
    state->setCurrentColor(blue);
    nextTurn();
    EXPECT_EQ(undoDepth(), 0u);
    EXPECT_GT(toolsMade, made);
    EXPECT_EQ(canvas->selectedAnnotations(), AnnotationList{r}) << "the new tool keeps the selection";
}

TEST_F(StyleFixture, DeliveryAfterTheCanvasIsGoneDoesNothing) {
    auto r = rect(Color::black());
    canvas->selectAnnotations({r});
    state->setCurrentColor(blue);
    canvas.reset();
    nextTurn();
    EXPECT_TRUE(r->color() == Color::black());
}

// --- width ----------------------------------------------------------------------------------------

struct WidthCase {
    const char* name;
    // Builds the scene for a change to width 12 (scaled 12) and returns the annotations with the
    // stroke width each must have afterwards.
    std::function<std::vector<std::pair<AnnotationPtr, double>>(StyleFixture&)> scene;
    size_t undoSteps;
};

// A failing row names itself in the log.
void PrintTo(const WidthCase& c, std::ostream* os) { *os << c.name; }

class WidthTable : public StyleFixture, public ::testing::WithParamInterface<WidthCase> {};

TEST_P(WidthTable, PickedWidthReachesTheTargets) {
    const auto& c = GetParam();
    auto expected = c.scene(*this);
    const auto before = undoDepth();
    state->setCurrentWidth(12);
    ASSERT_EQ(state->scaledStrokeWidth(), 12);
    nextTurn();
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(expected[i].first->strokeWidth(), expected[i].second) << c.name << ": annotation " << i;
    EXPECT_EQ(undoDepth() - before, c.undoSteps) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, WidthTable,
    ::testing::Values(
        WidthCase{"pen and rectangle",
                  [](StyleFixture& f) {
                      auto p = f.pen(Color::black(), 4);
                      auto r = f.rect(Color::black(), 3);
                      f.canvas->selectAnnotations({p, r});
                      return std::vector<std::pair<AnnotationPtr, double>>{{p, 12}, {r, 12}};
                  },
                  1},
        WidthCase{"already at the width",
                  [](StyleFixture& f) {
                      auto p = f.pen(Color::black(), 12);
                      f.canvas->selectAnnotations({p});
                      return std::vector<std::pair<AnnotationPtr, double>>{{p, 12}};
                  },
                  0},
        WidthCase{"compared exactly",
                  [](StyleFixture& f) {
                      auto p = f.pen(Color::black(), 12.000001);
                      f.canvas->selectAnnotations({p});
                      return std::vector<std::pair<AnnotationPtr, double>>{{p, 12}};
                  },
                  1},
        WidthCase{"a counter is no target",
                  [](StyleFixture& f) {
                      auto c = f.add(std::make_shared<CounterAnnotation>(Point{50, 50}, 1, Color::black(), 2, 14));
                      f.canvas->selectAnnotations({c});
                      return std::vector<std::pair<AnnotationPtr, double>>{{c, 2}};
                  },
                  0},
        WidthCase{"a note's arrows change, loose arrows do not",
                  [](StyleFixture& f) {
                      auto n = f.note(Color::white());
                      auto a = f.arrow(Color::white(), 4, n);
                      auto loose = f.arrow(Color::white(), 4);
                      f.canvas->selectAnnotations({n});
                      return std::vector<std::pair<AnnotationPtr, double>>{{a, 12}, {loose, 4}};
                  },
                  1},
        WidthCase{"a note without an arrow width counts as different",
                  [](StyleFixture& f) {
                      auto n = f.note(Color::white());
                      auto a = f.arrow(Color::white(), 12, n);
                      f.canvas->selectAnnotations({n});
                      return std::vector<std::pair<AnnotationPtr, double>>{{a, 12}};
                  },
                  1},
        WidthCase{"a note and its arrows already at the width",
                  [](StyleFixture& f) {
                      auto n = f.note(Color::white());
                      n->arrowStrokeWidth = 12;
                      auto a = f.arrow(Color::white(), 12, n);
                      f.canvas->selectAnnotations({n});
                      return std::vector<std::pair<AnnotationPtr, double>>{{a, 12}};
                  },
                  0}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (auto& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST_F(StyleFixture, WidthSetsTheArrowWidthOfSelectedNotes) {
    auto n = note(Color::white());
    canvas->selectAnnotations({n});
    state->setCurrentWidth(20);
    EXPECT_FALSE(n->arrowStrokeWidth) << "nothing happens while the change is still being announced";
    nextTurn();
    ASSERT_TRUE(n->arrowStrokeWidth);
    EXPECT_EQ(*n->arrowStrokeWidth, state->scaledStrokeWidth());
    EXPECT_EQ(undoDepth(), 1u);
    canvas->undo();
    EXPECT_FALSE(as<CalloutAnnotation>(canvas->annotations().front())->arrowStrokeWidth);
}

// --- width targets --------------------------------------------------------------------------------

TEST_F(StyleFixture, StrokeWidthTargetsTakeEachOnceAndLeaveNotesOut) {
    auto n = note(Color::white());
    auto a1 = arrow(Color::white(), 4, n);
    auto a2 = arrow(Color::white(), 4, n);
    auto r = rect(Color::black());
    auto c = add(std::make_shared<CounterAnnotation>(Point{50, 50}, 1, Color::black(), 2, 14));
    EXPECT_EQ(canvas->strokeWidthTargets({n, r}), (AnnotationList{r, a1, a2}));
    EXPECT_EQ(canvas->strokeWidthTargets({n, r, a2}), (AnnotationList{r, a2, a1}));
    EXPECT_TRUE(canvas->strokeWidthTargets({c}).empty());
}

} // namespace
