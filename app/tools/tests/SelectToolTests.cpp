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

// Dragging the start of a bent arrow moves the start alone: the bend points stay where they were,
// for a free arrow and for one detached from its note.
TEST_F(SelectFixture, DraggingABentArrowsStartLeavesItsBendPointsInPlace) {
    struct Case {
        const char* name;
        std::optional<Point> control, control2;
        bool attached;
    };
    const Case cases[] = {
        {"one bend", Point{200, 200}, std::nullopt, false},
        {"two bends", Point{150, 200}, Point{250, 200}, false},
        {"one bend, detached from its note", Point{200, 200}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        canvas->clearSelection();
        canvas->setAnnotations({});
        auto arrow = std::make_shared<ArrowAnnotation>(Point{100, 300}, Point{300, 300}, c.control, c.control2,
                                                       Color::black(), 4);
        std::shared_ptr<CalloutAnnotation> note;
        if (c.attached) {
            // A note to the left whose right edge the start sits on.
            note = std::make_shared<CalloutAnnotation>(Point{0, 280}, Size{100, 40}, "Hi", 16, Color::srgb(0.9, 0.1, 0.1),
                                                       std::nullopt, std::vector<Point>{}, TailStyle::straight,
                                                       CalloutShape::note);
            canvas->appendAnnotation(note);
            arrow->setSourceNoteID(note->id());
        }
        canvas->appendAnnotation(arrow);
        canvas->refreshAfterToolEdit(); // an attached start goes to its note's edge
        click(arrow->curve().pointAt(0.5));
        ASSERT_EQ(canvas->selectedAnnotation(), arrow);
        const Point start = arrow->startPoint(); // on its note's edge when attached
        const size_t before = undoDepth();
        canvas->mouseDown(start, none, 1);
        canvas->mouseDragged(start + Point{-20, 60}, none);
        canvas->mouseDragged({60, 420}, none);
        ASSERT_TRUE(canvas->connectionPreview());
        EXPECT_EQ(canvas->connectionPreview()->controlPoint(), c.control) << "the preview keeps the bend";
        EXPECT_EQ(canvas->connectionHint(),
                  std::optional<std::string>(c.attached ? "Release to detach" : "Release to place"));
        canvas->mouseUp({60, 420});
        EXPECT_EQ(undoDepth(), before + 1);
        EXPECT_EQ(arrow->startPoint(), Point(60, 420));
        EXPECT_EQ(arrow->endPoint(), Point(300, 300));
        EXPECT_EQ(arrow->controlPoint(), c.control);
        EXPECT_EQ(arrow->controlPoint2(), c.control2);
        EXPECT_FALSE(arrow->sourceNoteID());
    }
}

// A second bend point without a first is never kept by an edit: the arrow is stored as drawn, straight.
TEST_F(SelectFixture, AnEditedArrowKeepsNoSecondBendWithoutAFirst) {
    struct Case {
        const char* name;
        std::vector<Point> path; // press, drag points, release
        size_t steps;            // undo steps kept
    };
    const Case cases[] = {
        // The end moved: committed, the lone second bend point dropped.
        {"end moved", {{300, 100}, {330, 140}, {350, 180}}, 1},
        // The bend pulled out and let go back within the straight zone: still straight, but the
        // stored lone second bend point differs from the preview's, so the arrow is stored without
        // it. Its saved form (which never carries a lone second bend) is unchanged: no step is kept.
        {"bend back to straight", {{200, 100}, {200, 130}, {202, 101}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        canvas->clearSelection();
        canvas->setAnnotations({});
        auto arrow = std::make_shared<ArrowAnnotation>(Point{100, 100}, Point{300, 100}, std::nullopt, Point{200, 40},
                                                       Color::black(), 4);
        canvas->appendAnnotation(arrow);
        click({150, 100});
        ASSERT_EQ(canvas->selectedAnnotation(), arrow);
        const size_t before = undoDepth();
        canvas->mouseDown(c.path.front(), none, 1);
        for (size_t i = 1; i < c.path.size(); ++i) canvas->mouseDragged(c.path[i], none);
        canvas->mouseUp(c.path.back());
        EXPECT_EQ(undoDepth(), before + c.steps);
        EXPECT_FALSE(arrow->controlPoint());
        EXPECT_FALSE(arrow->controlPoint2());
    }
}

// An end dragged away and back to exactly where it was records nothing.
TEST_F(SelectFixture, AnArrowEndDraggedBackToItsPlaceRecordsNoStep) {
    auto arrow = std::make_shared<ArrowAnnotation>(Point{100, 100}, Point{300, 100}, std::nullopt, std::nullopt,
                                                   Color::black(), 4);
    canvas->appendAnnotation(arrow);
    click({150, 100});
    ASSERT_EQ(canvas->selectedAnnotation(), arrow);
    const size_t before = undoDepth();
    canvas->mouseDown({300, 100}, none, 1);
    canvas->mouseDragged({340, 160}, none);
    canvas->mouseDragged({300, 100}, none);
    canvas->mouseUp({300, 100});
    EXPECT_EQ(undoDepth(), before);
    EXPECT_EQ(arrow->endPoint(), Point(300, 100));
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
