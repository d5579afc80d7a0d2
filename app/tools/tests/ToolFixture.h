#pragma once
// A canvas controller with the full tools installed, driven by scripted input.
#include "quillora/canvas/CanvasController.h"
#include "quillora/tools/DrawingTools.h"

#include <gtest/gtest.h>

namespace quillora::tools::testing {

using namespace quillora::canvas;
using namespace quillora::editor;

constexpr ModifierFlags none{};
constexpr ModifierFlags shift{ModifierFlags::shift};
constexpr ModifierFlags option{ModifierFlags::option};
constexpr ModifierFlags command{ModifierFlags::command};

struct ToolFixture : ::testing::Test {
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    std::shared_ptr<SmartShapePreferences> smart = std::make_shared<SmartShapePreferences>(false);
    std::shared_ptr<ObjectSnapPreferences> snapping = std::make_shared<ObjectSnapPreferences>(false);
    std::shared_ptr<AnnotationState> state =
        AnnotationState::make(false, smart, snapping, std::make_shared<MemoryDefaultsStore>());
    std::unique_ptr<CanvasController> canvas;
    ToolEnvironment environment;

    void SetUp() override {
        state->selectTool(ToolType::select);
        canvas = std::make_unique<CanvasController>(state, clock);
        canvas->setImage(nullptr, Size{1000, 800}, Rect(0, 0, 1000, 800));
        canvas->setToolFactory(makeDrawingToolFactory(environment));
    }
    void install() { canvas->setToolFactory(makeDrawingToolFactory(environment)); }
    void drag(Point a, Point b, ModifierFlags m = none, int steps = 4) {
        canvas->mouseDown(a, m, 1);
        for (int i = 1; i <= steps; ++i) canvas->mouseDragged(a + (b - a) * (double(i) / steps), m);
        canvas->mouseUp(b);
    }
    void click(Point p, ModifierFlags m = none) {
        canvas->mouseDown(p, m, 1);
        canvas->mouseUp(p);
    }
    template <typename T>
    std::shared_ptr<T> last() const {
        return canvas->annotations().empty() ? nullptr : as<T>(canvas->annotations().back());
    }
    size_t undoDepth() const { return canvas->undoStack().size(); }
};

} // namespace quillora::tools::testing
