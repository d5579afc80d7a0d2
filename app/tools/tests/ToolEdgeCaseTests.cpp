// Edge cases of the drawing tools as a user meets them: slops, thresholds, aspect rules, colours
// taken from notes and the highlighter's ghost.
#include "ToolFixture.h"

#include "quillora/editor/CalloutAnnotation.h"
#include "quillora/tools/ToolCursors.h"

namespace quillora::tools::testing {
namespace {

std::shared_ptr<CalloutAnnotation> note(Rect r, CalloutShape shape, Color color = Color::srgb(0.2, 0.4, 0.9)) {
    return std::make_shared<CalloutAnnotation>(r.origin, r.size, "Hi", 16, color, std::nullopt, std::vector<Point>{},
                                               TailStyle::straight, shape);
}

TEST_F(ToolFixture, TextWidthComesFromTheLastDragPointWhilePreviewKeepsTheFarRect) {
    state->selectTool(ToolType::text);
    canvas->mouseDown({100, 100}, none, 1);
    canvas->mouseDragged({300, 100}, none);
    canvas->mouseDragged({102, 100}, none);
    ASSERT_TRUE(canvas->dragPreviewRect());
    EXPECT_EQ(*canvas->dragPreviewRect(), Rect(100, 100, 200, 24));
    canvas->mouseUp({102, 100});
    ASSERT_TRUE(canvas->textEditor());
    EXPECT_EQ(canvas->textEditor()->origin, Point(100, 100));
}

TEST_F(ToolFixture, CounterNumberCountsTheCountersAndAppendRenumbers) {
    state->selectTool(ToolType::counter);
    click({100, 100});
    click({300, 100});
    auto first = as<CounterAnnotation>(canvas->annotations().front());
    canvas->removeAnnotation(first);
    click({500, 100});
    ASSERT_EQ(canvas->annotations().size(), 2u);
    EXPECT_EQ(as<CounterAnnotation>(canvas->annotations()[0])->number, 1);
    EXPECT_EQ(as<CounterAnnotation>(canvas->annotations()[1])->number, 2);
}

TEST_F(ToolFixture, CounterUnderARectangleIsStillGrabbed) {
    state->selectTool(ToolType::counter);
    click({200, 200});
    canvas->appendAnnotation(std::make_shared<RectAnnotation>(Point{150, 150}, Size{100, 100}, Color::black(), 4, 0,
                                                              Color::black()));
    drag({200, 200}, {260, 200});
    EXPECT_EQ(as<CounterAnnotation>(canvas->annotations().front())->center, Point(260, 200));
}

TEST_F(ToolFixture, CounterResizeToFiveOrLessLeavesItUnchanged) {
    state->selectTool(ToolType::counter);
    click({200, 200});
    auto c = last<CounterAnnotation>();
    canvas->selectAnnotation(c);
    // 186...191 is 5 points wide: too small, the counter stays as it was.
    drag({214, 214}, {191, 191}, none, 1);
    EXPECT_EQ(c->radius, 14);
    EXPECT_EQ(c->center, Point(200, 200));
}

TEST_F(ToolFixture, CropCornerGrabIsTwelvePointsForThePointer) {
    state->selectTool(ToolType::crop);
    drag({100, 100}, {500, 500});
    drag({512, 500}, {600, 600});
    EXPECT_EQ(canvas->pendingCropRect(), Rect(100, 100, 500, 500));
    canvas->setPendingCropRect(Rect(100, 100, 400, 400));
    drag({513, 513}, {600, 600});
    EXPECT_EQ(canvas->pendingCropRect(), Rect(100, 100, 400, 400));
}

TEST_F(ToolFixture, SmallCropMovesFromItsMiddleAndResizesFromACorner) {
    state->selectTool(ToolType::crop);
    canvas->setPendingCropRect(Rect(100, 100, 20, 20));
    drag({110, 110}, {140, 110});
    EXPECT_EQ(canvas->pendingCropRect(), Rect(130, 100, 20, 20));
    drag({151, 121}, {170, 140});
    EXPECT_EQ(canvas->pendingCropRect(), Rect(130, 100, 40, 40));
}

TEST_F(ToolFixture, PendingCropMovesOffTheImage) {
    state->selectTool(ToolType::crop);
    canvas->setPendingCropRect(Rect(100, 100, 200, 200));
    drag({200, 200}, {0, 0});
    EXPECT_EQ(canvas->pendingCropRect(), Rect(-100, -100, 200, 200));
}

TEST_F(ToolFixture, TooSmallNewCropReopensTheAppliedCrop) {
    canvas->setCropRect(Rect(50, 50, 300, 300));
    state->selectTool(ToolType::crop);
    canvas->setPendingCropRect(std::nullopt);
    drag({600, 600}, {609, 650});
    EXPECT_EQ(canvas->pendingCropRect(), Rect(50, 50, 300, 300));
}

TEST_F(ToolFixture, OriginalAspectOnAFlatImageIsFree) {
    canvas->setImage(nullptr, Size{1000, 800}, Rect(0, 0, 1000, 0));
    canvas->setCropAspect(CropAspect::original);
    state->selectTool(ToolType::crop);
    drag({100, 100}, {300, 150});
    EXPECT_EQ(canvas->pendingCropRect(), Rect(100, 100, 200, 50));
}

TEST_F(ToolFixture, ArrowFromAPlainLabelTakesItsTextColour) {
    auto label = note(Rect(100, 100, 120, 60), CalloutShape::plainLabel, Color::srgb(0.9, 0.9, 0.1));
    canvas->appendAnnotation(label);
    state->selectTool(ToolType::arrow);
    drag({150, 130}, {400, 130});
    auto arrow = last<ArrowAnnotation>();
    ASSERT_TRUE(arrow);
    EXPECT_EQ(arrow->color(), label->effectiveTextColor());
}

TEST_F(ToolFixture, ArrowOptionPressOnANoteReattachesWhenOptionIsReleased) {
    auto n = note(Rect(100, 100, 120, 60), CalloutShape::rounded);
    canvas->appendAnnotation(n);
    state->setCurrentColor(Color::srgb(1, 0, 0));
    state->selectTool(ToolType::arrow);
    canvas->mouseDown({150, 130}, option, 1);
    canvas->mouseDragged({400, 130}, option);
    ASSERT_TRUE(canvas->connectionPreview());
    EXPECT_EQ(canvas->connectionPreview()->color(), Color::srgb(1, 0, 0));
    canvas->mouseDragged({400, 130}, none);
    EXPECT_EQ(canvas->connectionPreview()->color(), n->color());
    EXPECT_NEAR(canvas->connectionPreview()->startPoint().x, 220, 1e-4);
    canvas->mouseUp({400, 130});
    EXPECT_EQ(last<ArrowAnnotation>()->sourceNoteID(), n->id());
}

TEST_F(ToolFixture, ArrowOnANoteUnderARectangleOutlineIsFree) {
    auto n = note(Rect(100, 100, 120, 60), CalloutShape::rounded);
    canvas->appendAnnotation(n);
    canvas->appendAnnotation(std::make_shared<RectAnnotation>(Point{150, 80}, Size{100, 100}, Color::black(), 4, 0,
                                                              std::nullopt));
    state->selectTool(ToolType::arrow);
    drag({150, 130}, {400, 300});
    auto arrow = last<ArrowAnnotation>();
    ASSERT_TRUE(arrow);
    EXPECT_FALSE(arrow->sourceNoteID());
}

TEST_F(ToolFixture, HighlighterGhostOffTextIsAsHighAsTheToolWidth) {
    state->setCurrentWidth(6);
    state->setContentScale(1);
    state->selectTool(ToolType::highlight);
    clock->advance(0); // the tool reaches the canvas on the next turn
    canvas->mouseMoved({200, 300});
    ASSERT_TRUE(canvas->hoverGhostFrame());
    EXPECT_EQ(*canvas->hoverGhostFrame(), Rect(197, 291, 6, 18));
    canvas->mouseExited();
    EXPECT_FALSE(canvas->hoverGhostFrame());
}

TEST_F(ToolFixture, CancellingAFreehandHighlightRemovesTheStroke) {
    state->selectTool(ToolType::highlight);
    canvas->mouseDown({100, 100}, none, 1);
    canvas->mouseDragged({200, 100}, none);
    ASSERT_EQ(canvas->annotations().size(), 1u);
    state->selectTool(ToolType::pen);
    clock->advance(0); // the tool reaches the canvas on the next turn
    EXPECT_TRUE(canvas->annotations().empty());
}

TEST_F(ToolFixture, ConstrainSwitchDrawsSquaresAndCircles) {
    for (auto type : {ToolType::rect, ToolType::ellipse}) {
        state->selectTool(type); // a tool switch turns the switch off
        state->set(state->constrainShape, true);
        drag({100, 100}, {200, 150});
        auto shape = canvas->annotations().back();
        Size size = type == ToolType::rect ? as<RectAnnotation>(shape)->size : as<EllipseAnnotation>(shape)->size;
        EXPECT_EQ(size, Size(100, 100)) << static_cast<int>(type);
    }
}

// A straight stroke that recognition would turn into a two-point line stays ink.
TEST_F(ToolFixture, PenStrokeWithSmartShapesOffStaysInk) {
    state->selectTool(ToolType::pen);
    drag({100, 100}, {300, 100}, none, 8);
    clock->advance(5);
    auto pen = last<PenAnnotation>();
    ASSERT_TRUE(pen);
    EXPECT_GT(pen->points().size(), 2u);
}

TEST_F(ToolFixture, PenCursorFollowsMagnification) {
    state->setCurrentWidth(6);
    state->setContentScale(1);
    state->selectTool(ToolType::pen);
    clock->advance(0); // the tool reaches the canvas on the next turn
    canvas->setViewport(2, Rect(0, 0, 500, 400));
    auto c = canvas->toolCursor();
    EXPECT_EQ(c.kind, ToolCursor::Kind::pen);
    EXPECT_EQ(cursorCacheKey(c), "pen " + colorCacheKey(state->currentColor()) + " 7.0");
    EXPECT_EQ(cursorImageSide(c), 22);
}

} // namespace
} // namespace quillora::tools::testing
