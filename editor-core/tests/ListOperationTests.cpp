/*
 * Checks the operations that work on a whole annotation list, where notes and arrows affect one
 * another. An arrow belongs to a note through its source note ID, and that link decides what a
 * crop hides, how a start follows a moved note, what a copy points to and which items share a
 * colour. The last tests place or resize a note around a fixed point. Annotations are held by
 * shared pointer, so recolouring and reattaching change the very objects the tests hold.
 */
#include "quillora/editor/AnnotationListOperations.h"

#include <gtest/gtest.h>

using namespace quillora::editor;

namespace {
const Color red = defaultAnnotationRed;

std::shared_ptr<CalloutAnnotation> note(Rect r, CalloutShape shape = CalloutShape::rounded) {
    return std::make_shared<CalloutAnnotation>(r.origin, r.size, "note", 18, red, std::nullopt, std::vector<Point>{},
                                               TailStyle::straight, shape);
}
std::shared_ptr<ArrowAnnotation> arrow(Point s, Point e, double width = 2) {
    return std::make_shared<ArrowAnnotation>(s, e, std::nullopt, std::nullopt, red, width);
}
std::shared_ptr<RectAnnotation> box(Rect r) {
    return std::make_shared<RectAnnotation>(r.origin, r.size, red, 2, 0, std::nullopt);
}
} // namespace

TEST(AnnotationListOperations, CropThresholdsMarginsAndSpotlights) {
    Rect image(0, 0, 1000, 1000);
    auto inside = box(Rect(100, 100, 50, 50));
    auto outside = box(Rect(800, 800, 50, 50));
    auto margin = box(Rect(1200, 1200, 50, 50));
    auto spot = std::make_shared<SpotlightAnnotation>(Rect(900, 900, 10, 10), Size{3000, 3000}, red);
    AnnotationList list{inside, outside, margin, spot};
    // A crop 10 wide is too small to filter by and hides nothing; 10.5 by 10.5 is enough.
    EXPECT_TRUE(annotationIDsHiddenByCrop(list, image, Rect(0, 0, 10, 200)).empty());
    auto hidden = annotationIDsHiddenByCrop(list, image, Rect(50, 50, 200, 200));
    // Only the box at 800 is hidden. The one at 1200 lies outside the image itself, and the
    // spotlight stays although its rectangle is outside the crop.
    EXPECT_EQ(hidden, (UuidSet{outside->id()}));
    EXPECT_FALSE(annotationIDsHiddenByCrop(list, image, Rect(0, 0, 10.5, 10.5)).empty());
    EXPECT_EQ(annotationsInRect(list, Rect(0, 0, 0.5, 100), std::nullopt).size(), 4u);
    // A set passed in replaces the position test, so an empty set keeps even the box at 800.
    EXPECT_EQ(annotationsInRect(list, Rect(50, 50, 200, 200), UuidSet{}).size(), 4u);
    EXPECT_EQ(annotationsInRect(list, Rect(50, 50, 200, 200), hidden).size(), 3u);
}

TEST(AnnotationListOperations, NoteAndArrowStayVisibleTogether) {
    Rect image(0, 0, 1000, 1000);
    auto n = note(Rect(800, 800, 100, 40));
    auto a = arrow({800, 820}, {120, 120});
    a->setSourceNoteID(n->id());
    auto farNote = note(Rect(100, 100, 100, 40));
    auto farArrow = arrow({600, 600}, {700, 700});
    farArrow->setSourceNoteID(farNote->id());
    // The link works both ways: the first arrow ends inside the crop and keeps its distant note,
    // and the second note lies inside and keeps its distant arrow.
    auto hidden = annotationIDsHiddenByCrop({n, a, farNote, farArrow}, image, Rect(50, 50, 200, 200));
    EXPECT_TRUE(hidden.empty());
}

TEST(AnnotationListOperations, ReattachMovesStartsOntoOutlineAndIsStable) {
    auto n = note(Rect(0, 0, 100, 40));
    auto a = arrow({50, 40}, {50, 200});
    a->setSourceNoteID(n->id());
    AnnotationList list{n, a};
    n->move(100, 0);
    reattachNoteArrows(list);
    Point expected = n->edgeAttachPoint({50, 200});
    EXPECT_NEAR(distance(a->startPoint(), expected), 0, 1e-9);
    EXPECT_FALSE(a->sourceLabelFrame());
    Point after = a->startPoint();
    reattachNoteArrows(list);
    // Compared exactly, because repeated runs must not let the start creep.
    EXPECT_EQ(a->startPoint(), after);

    // A start placed on a corner with a matching label frame stays until the note moves.
    Point corner = n->edgeAttachPoint({n->bubbleRect().maxX() + 100, n->bubbleRect().maxY() + 100});
    a->setStartPoint(corner);
    a->setSourceLabelFrame(n->bubbleRect());
    reattachNoteArrows(list);
    EXPECT_EQ(a->startPoint(), corner);
    // Moving the note makes the stored frame differ from the bubble, which releases the pinned
    // start.
    n->move(0, 10);
    reattachNoteArrows(list);
    EXPECT_NE(a->startPoint(), corner);
}

TEST(AnnotationListOperations, EdgeAttachPointTable) {
    auto rounded = note(Rect(0, 0, 100, 40));
    // A target at the bubble's own centre gives no direction, and the bottom middle is used.
    EXPECT_EQ(rounded->edgeAttachPoint({50, 20}), (Point{50, 40}));
    auto label = note(Rect(0, 0, 100, 40), CalloutShape::plainLabel);
    Point right = label->edgeAttachPoint({1000, 20});
    EXPECT_NEAR(right.x, 100, 1e-9);
    EXPECT_NEAR(right.y, 20, 1e-9);
    // Seen from the centre (50, 20) the target has slope 200 / 500, equal to 20 / 50 for the
    // corner (100, 40), so the line meets the rounded part.
    Point diag = rounded->edgeAttachPoint({550, 220}); // straight at the corner
    double r = 9; // the corner circle centred at (91, 31)
    EXPECT_NEAR(distance(diag, {100 - r, 40 - r}), r, 1e-4);
}

TEST(AnnotationListOperations, DuplicateRemapsLinksAndOffsets) {
    auto n = note(Rect(0, 0, 100, 40));
    auto a = arrow({50, 40}, {50, 200});
    a->setSourceNoteID(n->id());
    auto both = duplicateAnnotations({n, a}, {20, 20});
    ASSERT_EQ(both.size(), 2u);
    auto n2 = as<CalloutAnnotation>(both[0]);
    auto a2 = as<ArrowAnnotation>(both[1]);
    EXPECT_NE(n2->id(), n->id());
    EXPECT_NE(a2->id(), a->id());
    EXPECT_EQ(a2->sourceNoteID(), n2->id());
    EXPECT_EQ(n2->bubbleOrigin, (Point{20, 20}));
    EXPECT_EQ(a2->endPoint(), (Point{70, 220}));
    EXPECT_EQ(n->bubbleOrigin, (Point{0, 0}));
    // Without its note in the copied set, the new arrow loses the link instead of pointing at the
    // original note.
    auto alone = duplicateAnnotations({a}, {20, 20});
    EXPECT_FALSE(as<ArrowAnnotation>(alone[0])->sourceNoteID());
}

TEST(AnnotationListOperations, WidthsColoursAndPartners) {
    auto n = note(Rect(0, 0, 100, 40));
    auto a1 = arrow({0, 0}, {10, 10}, 4), a2 = arrow({0, 0}, {20, 20}, 8), a3 = arrow({0, 0}, {30, 30}, 2);
    for (auto& a : {a1, a2, a3}) a->setSourceNoteID(n->id());
    AnnotationList list{n, a1, a2};
    EXPECT_EQ(arrowStrokeWidthForNote(n.get(), list, 6), 8);
    EXPECT_EQ(arrowStrokeWidthForNote(nullptr, list, 6), 6);
    list.push_back(a3);
    // One arrow brings in its note and, through it, the note's other arrows; the input stays
    // first.
    auto widened = annotationsWithAttachedArrows({a1}, list);
    EXPECT_EQ(widened.size(), 4u);
    EXPECT_EQ(widened[0], a1);
    applyColorToAnnotations(widened, Color::srgb(0, 0, 1));
    for (const auto& a : list) EXPECT_EQ(a->color(), Color::srgb(0, 0, 1));

    auto label = note(Rect(0, 0, 100, 40), CalloutShape::plainLabel);
    label->textColorOverride = Color::white();
    auto la = arrow({0, 0}, {50, 50});
    la->setSourceNoteID(label->id());
    // Only the label is passed, so its arrow is left to syncNoteArrowColors. Recolouring also
    // clears the label's separate text colour.
    applyColorToAnnotations({label}, Color::srgb(0, 1, 0));
    EXPECT_FALSE(label->textColorOverride);
    syncNoteArrowColors(*label, {label, la});
    EXPECT_EQ(la->color(), Color::srgb(0, 1, 0));
    detachArrowsFromNote(label->id(), {label, la});
    EXPECT_FALSE(la->sourceNoteID());
}

TEST(AnnotationListOperations, NotePlacementForArrows) {
    auto a = arrow({500, 500}, {700, 500});
    Point origin = makeNoteForArrow(CalloutShape::rounded, *a, {100, 40}, 18);
    EXPECT_NEAR(origin.x + 100, 500, 1e-4); // the note lies behind the start, its right edge on it
    EXPECT_EQ(occupiedRects(*a).size(), 68u);
    EXPECT_FALSE(placeNoteForArrow(*a, CalloutShape::rounded, std::nullopt, Rect(0, 0, 100, 100), {100, 40}, 18));
    EXPECT_FALSE(placeNoteForArrow(*a, CalloutShape::rounded, std::nullopt, Rect(450, 450, 93, 100), {100, 40}, 18));
    auto fits = placeNoteForArrow(*a, CalloutShape::rounded, std::nullopt, Rect(0, 0, 1000, 1000), {100, 40}, 18);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->origin, origin);
    auto squeezed = placeNoteForArrow(*a, CalloutShape::rounded, std::nullopt, Rect(420, 420, 200, 200), {100, 40}, 18);
    ASSERT_TRUE(squeezed);
    // Given a region of 200 by 200, the note shrinks from 100 by 40 to 86 by 28 rather than fail.
    EXPECT_EQ(squeezed->size, (Size{86, 28}));
}

TEST(AnnotationListOperations, BubbleOutlineKeepsAnchorOnResize) {
    auto n = note(Rect(100, 100, 100, 40));
    BubbleAnchor anchor = n->bubbleOutline({200, 120}); // on the right edge
    Point origin = resizeBubbleOutline(anchor, 160, 60);
    // The anchor on the right edge stays at x = 200, so growing to 160 moves the origin to x = 40.
    EXPECT_NEAR(origin.x + 160, 200, 1e-9);
    EXPECT_EQ(resizeBubbleOutline(anchor, 100, 40), (Point{100, 100}));
}
