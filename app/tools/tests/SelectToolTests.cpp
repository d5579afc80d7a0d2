// The selection tool through the canvas: toggling, moving, copying, resizing and arrow handles.
#include "ToolFixture.h"

#include "quillora/editor/CalloutAnnotation.h"

namespace quillora::tools::testing {
namespace {

struct SelectFixture : ToolFixture {
    std::shared_ptr<RectAnnotation> addRect(Rect r) {
        auto a = std::make_shared<RectAnnotation>(r.origin, r.size, Color::black(), 4, 0, Color::white());
        canvas->appendAnnotation(a);
        return a;
    }
    std::shared_ptr<ArrowAnnotation> addArrow(Point a, Point b) {
        auto arrow = std::make_shared<ArrowAnnotation>(a, b, std::nullopt, std::nullopt, Color::black(), 4);
        canvas->appendAnnotation(arrow);
        return arrow;
    }
    AnnotationList selection() const { return canvas->selectedAnnotations(); }
};

TEST_F(SelectFixture, ShiftClicksToggleAndTheSelectedAnnotationFollowsTheLast) {
    auto a = addRect({100, 100, 100, 100});
    auto b = addRect({400, 100, 100, 100});
    click({100, 150});
    click({400, 150}, shift);
    EXPECT_EQ(selection().size(), 2u);
    EXPECT_EQ(canvas->selectedAnnotation(), b);
    click({400, 150}, shift);
    EXPECT_EQ(canvas->selectedAnnotation(), a);
    click({700, 700}, shift); // empty space: nothing changes
    EXPECT_EQ(canvas->selectedAnnotation(), a);
}

// The press lands inside the filled rectangle: its outline edge is the left resize handle of the
// selected rectangle (an 8-point band along the stroke-grown frame), which would resize it instead.
TEST_F(SelectFixture, MoveRecordsOneUndoStepAndAPressWithoutMovementNone) {
    auto a = addRect({100, 100, 100, 100});
    const size_t before = undoDepth();
    click({150, 150});
    EXPECT_EQ(undoDepth(), before);
    drag({150, 150}, {200, 170});
    EXPECT_EQ(undoDepth(), before + 1);
    EXPECT_EQ(a->origin, Point(150, 120));
}

TEST_F(SelectFixture, OptionDragCopiesAfterFourPointsAndLeavesTheOriginal) {
    auto a = addRect({100, 100, 100, 100});
    click({150, 150});
    canvas->mouseDown({150, 150}, option, 1);
    canvas->mouseDragged({153, 150}, option);
    EXPECT_EQ(canvas->annotations().size(), 1u) << "nothing before 4 points";
    canvas->mouseDragged({210, 150}, option);
    canvas->mouseUp({210, 150});
    ASSERT_EQ(canvas->annotations().size(), 2u);
    EXPECT_EQ(a->origin, Point(100, 100));
    auto copy = last<RectAnnotation>();
    EXPECT_NE(copy->id(), a->id());
    EXPECT_EQ(copy->origin, Point(160, 100));
}

TEST_F(SelectFixture, MoveSnapsToANeighbourEdgeWithinTolerance) {
    snapping->setEnabled(true);
    addRect({100, 300, 100, 100});
    auto moving = addRect({400, 100, 100, 100});
    click({400, 150});
    drag({400, 150}, {102, 150}); // the left edge lands 2 points from the neighbour's: it snaps
    EXPECT_NEAR(moving->origin.x, 100, 1e-9);
}

// The handle is the corner of the frame, which includes half the 4-point stroke: (202, 202).
TEST_F(SelectFixture, ResizeByCornerHandleRecordsOneStep) {
    auto a = addRect({100, 100, 100, 100});
    click({150, 150});
    const size_t before = undoDepth();
    drag({202, 202}, {262, 242});
    EXPECT_EQ(undoDepth(), before + 1);
    EXPECT_EQ(Rect(a->origin, a->size).standardized(), Rect(100, 100, 160, 140));
}

TEST_F(SelectFixture, ArrowEndDragEditsAPreviewAndCommitsAtRelease) {
    auto arrow = addArrow({100, 100}, {300, 100});
    click({200, 100});
    ASSERT_EQ(canvas->selectedAnnotation(), arrow);
    const size_t before = undoDepth();
    canvas->mouseDown({300, 100}, none, 1);
    canvas->mouseDragged({350, 180}, none);
    EXPECT_EQ(arrow->endPoint(), Point(300, 100)) << "the arrow keeps its geometry until release";
    ASSERT_TRUE(canvas->connectionPreview());
    EXPECT_EQ(canvas->connectionPreview()->endPoint(), Point(350, 180));
    canvas->mouseUp({350, 180});
    EXPECT_EQ(arrow->endPoint(), Point(350, 180));
    EXPECT_EQ(undoDepth(), before + 1);
    EXPECT_FALSE(canvas->connectionPreview());
}

TEST_F(SelectFixture, ArrowStartDraggedOntoANoteAttaches) {
    auto note = std::make_shared<CalloutAnnotation>(Point{500, 100}, Size{120, 60}, "Hi", 16, Color::srgb(0.9, 0.1, 0.1),
                                                    std::nullopt, std::vector<Point>{}, TailStyle::straight,
                                                    CalloutShape::rounded);
    canvas->appendAnnotation(note);
    auto arrow = addArrow({100, 300}, {300, 300});
    click({200, 300});
    canvas->mouseDown({100, 300}, none, 1);
    canvas->mouseDragged({560, 130}, none);
    EXPECT_EQ(canvas->connectionHint(), std::optional<std::string>("Release to attach"));
    canvas->mouseUp({560, 130});
    EXPECT_EQ(arrow->sourceNoteID(), note->id());
    EXPECT_EQ(arrow->color(), note->primaryColor());
}

TEST_F(SelectFixture, FreeArrowStartAwayFromNotesSaysReleaseToPlace) {
    addArrow({100, 300}, {300, 300});
    click({200, 300});
    canvas->mouseDown({100, 300}, none, 1);
    canvas->mouseDragged({80, 400}, none);
    EXPECT_EQ(canvas->connectionHint(), std::optional<std::string>("Release to place"));
    canvas->mouseUp({80, 400});
}

TEST_F(SelectFixture, PressOnEmptySpaceClearsTheSelection) {
    addRect({100, 100, 100, 100});
    click({100, 150});
    click({700, 700});
    EXPECT_TRUE(selection().empty());
    EXPECT_FALSE(canvas->selectedAnnotation());
}

TEST_F(SelectFixture, BlurIsNeverPickedUp) {
    auto blur = std::make_shared<BlurAnnotation>(Rect(100, 100, 100, 100));
    canvas->appendAnnotation(blur);
    click({150, 150});
    EXPECT_FALSE(canvas->selectedAnnotation());
}

} // namespace
} // namespace quillora::tools::testing
