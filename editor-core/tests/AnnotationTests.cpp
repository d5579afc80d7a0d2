/*
 * Checks geometry, hit testing, copying and drawing for the annotation kinds, built straight from
 * their constructors without files or real rendering. Drawing goes to a RecordingPainter, which
 * logs call names and some arguments, so a test can check which primitives were used and in what
 * order. Most hit tests probe one point just inside and one just outside the reach, which is
 * usually half the stroke width plus the tolerance. Two rectangles matter throughout: the bounds
 * cover what is painted, while the frame is the shape's own area.
 */
#include "quillora/editor/AnnotationListOperations.h"
#include "quillora/editor/HighlightPainting.h"

#include <gtest/gtest.h>

using namespace quillora::editor;

namespace {
const Color red = defaultAnnotationRed;
const Color yellow = Color::srgb(1, 1, 0);

// Allows for rounding, since most expected rectangles come out of floating-point steps. Being a
// function and not a macro, it reports failures at the lines below, so look at the running test to
// find the caller.
void expectRect(const Rect& actual, const Rect& expected, double eps = 1e-9) {
    EXPECT_NEAR(actual.x(), expected.x(), eps);
    EXPECT_NEAR(actual.y(), expected.y(), eps);
    EXPECT_NEAR(actual.width(), expected.width(), eps);
    EXPECT_NEAR(actual.height(), expected.height(), eps);
}

// Records the painter calls a draw makes.
struct RecordingPainter : Painter {
    // One short name per call, in call order. Most arguments are dropped, which lets tests compare
    // whole sequences.
    std::vector<std::string> calls;
    // Shared by fills, strokes and text, so the last entry belongs to whichever of the three came
    // last.
    std::vector<Color> colors;
    std::vector<StrokeStyle> strokes;
    std::vector<std::string> texts;
    std::vector<Font> fonts;
    void save() override { calls.push_back("save"); }
    void restore() override { calls.push_back("restore"); }
    void setAlpha(double) override { calls.push_back("alpha"); }
    void setBlendMode(BlendMode) override { calls.push_back("blend"); }
    // Setting and clearing a shadow get different names, so counting "shadow" ignores calls that
    // switch it off.
    void setShadow(const std::optional<Shadow>& s) override { calls.push_back(s ? "shadow" : "noShadow"); }
    void beginTransparencyLayer() override { calls.push_back("beginLayer"); }
    void endTransparencyLayer() override { calls.push_back("endLayer"); }
    void clipToRect(const Rect&) override { calls.push_back("clip"); }
    void fillPath(const Path&, const Color& c, FillRule) override {
        calls.push_back("fill");
        colors.push_back(c);
    }
    void strokePath(const Path&, const Color& c, const StrokeStyle& s) override {
        calls.push_back("stroke");
        colors.push_back(c);
        strokes.push_back(s);
    }
    void drawImage(const quillora::platform::RgbaImage&, const Rect&) override { calls.push_back("image"); }
    // The text arrives as a view, so it is copied into an owned string that outlives the call.
    void drawTextLine(std::string_view text, const Font& font, Point, const Color& c) override {
        calls.push_back("text");
        texts.emplace_back(text);
        fonts.push_back(font);
        colors.push_back(c);
    }
    size_t count(const std::string& name) const { return size_t(std::count(calls.begin(), calls.end(), name)); }
};
} // namespace

TEST(ShapeAnnotation, CopyKeepsIdentityAndIsIndependentForEveryKind) {
    // The positions in this list matter: the checks after the loop pick kinds by index.
    AnnotationList all{
        std::make_shared<PenAnnotation>(std::vector<Point>{{0, 0}, {10, 10}}, red, 4),
        std::make_shared<RectAnnotation>(Point{0, 0}, Size{10, 10}, red, 2, 3, yellow),
        std::make_shared<EllipseAnnotation>(Point{0, 0}, Size{10, 10}, red, 2),
        std::make_shared<ArrowAnnotation>(Point{0, 0}, Point{50, 0}, std::nullopt, std::nullopt, red, 2),
        std::make_shared<CalloutAnnotation>(Point{0, 0}, Size{100, 40}, "Hi", 18, red, std::nullopt,
                                            std::vector<Point>{}, TailStyle::curved, CalloutShape::rounded),
        std::make_shared<CounterAnnotation>(Point{5, 5}, 3, red, 2, 14),
        std::make_shared<BlurAnnotation>(Rect(0, 0, 10, 10)),
        std::make_shared<SpotlightAnnotation>(Rect(10, 10, 20, 20), Size{100, 100}, Color::srgb(0, 0, 0, 0.5)),
        std::make_shared<HighlightAnnotation>(std::vector<Rect>{Rect(0, 0, 40, 10)}, yellow, HighlightBlendMode::lightBg),
        std::make_shared<HighlightStrokeAnnotation>(std::vector<Point>{{0, 0}, {20, 0}}, yellow, 12,
                                                    HighlightBlendMode::darkBg),
    };
    for (const auto& a : all) {
        auto c = a->copy();
        EXPECT_EQ(c->id(), a->id());
        EXPECT_EQ(typeid(*c), typeid(*a));
        // The frame is used here and not the bounds, because a spotlight's bounds stay put when it
        // moves.
        Rect before = a->frame();
        c->move(7, 3);
        expectRect(a->frame(), before);
        EXPECT_NE(c->frame().origin, before.origin) << typeid(*a).name();
    }
    // Index 6 is the blur, 8 the highlight bands and 9 the highlight stroke; 5 is the counter and
    // 7 the spotlight.
    EXPECT_FALSE(all[6]->isSelectable());
    EXPECT_FALSE(all[8]->isSelectable());
    EXPECT_FALSE(all[9]->isSelectable());
    EXPECT_TRUE(all[5]->isSelectable());
    EXPECT_TRUE(all[7]->isSelectable());
}

TEST(ShapeAnnotation, ContrastTextColorTable) {
    // Mid grey still gets white text, so the switch to black happens at a brighter level than 0.5
    // grey.
    struct Case {
        Color color, expected;
    } cases[] = {{yellow, Color::black()}, {Color::srgb(0, 0, 1), Color::white()}, {Color::srgb(0.5, 0.5, 0.5), Color::white()},
                 {red, Color::white()}, {Color::srgb(1, 0.8, 0), Color::black()}};
    for (const auto& c : cases) EXPECT_EQ(contrastTextColor(c.color), c.expected);
}

TEST(PenAnnotation, DotStrokeAndHitRadius) {
    // Two equal points have no length to stroke, so the pen paints a filled dot. Its reach is half
    // the width plus the tolerance, 3 + 2 = 5, which puts 14.9 inside and 15.1 outside.
    PenAnnotation dot({{10, 10}, {10, 10}}, red, 6);
    RecordingPainter p;
    dot.draw(p, 1);
    EXPECT_EQ(p.calls, std::vector<std::string>{"fill"});
    EXPECT_TRUE(dot.hitTest({10, 14.9}, 2));
    EXPECT_FALSE(dot.hitTest({10, 15.1}, 2));
}

TEST(PenAnnotation, CurveEndsOnFirstAndLastSampleAndThinsCloseInput) {
    PenAnnotation pen({{0, 0}, {10, 5}, {10.1, 5}, {20, 0}, {30, 10}}, red, 2);
    const auto& samples = pen.resampledPoints();
    EXPECT_EQ(samples.size(), 4u); // 10.1 lies within 0.25 of 10
    const Path& path = pen.smoothedPath();
    EXPECT_EQ(path.elements().front().p[0], (Point{0, 0}));
    // A curve element keeps its end point in p[2], after the two control points, while the opening
    // move uses p[0].
    EXPECT_EQ(path.elements().back().p[2], (Point{30, 10}));
    // Two points give no curve: the path is one move and one line.
    PenAnnotation line({{0, 0}, {40, 30}}, red, 2);
    ASSERT_EQ(line.smoothedPath().elements().size(), 2u);
    EXPECT_EQ(line.smoothedPath().elements()[1].op, Path::Op::line);
    EXPECT_TRUE(line.isStraightSegment());
    // Here the close point is also the last one, so it takes the place of the point before it
    // instead of being dropped. The stroke then ends where the pointer did.
    PenAnnotation last({{0, 0}, {10, 0}, {10.1, 0}}, red, 2);
    EXPECT_EQ(last.resampledPoints().back(), (Point{10.1, 0})); // the final point is always reached
    EXPECT_EQ(last.resampledPoints().size(), 2u);
}

TEST(PenAnnotation, HitOutlineCacheHoldsAtMostFour) {
    PenAnnotation pen({{0, 0}, {50, 0}, {100, 10}}, red, 2);
    // Each tolerance needs an outline of its own, so these four calls fill the cache.
    for (double t : {1.0, 2.0, 3.0, 4.0}) pen.hitTest({50, 0}, t);
    EXPECT_EQ(pen.cachedHitOutlineCount(), 4u);
    // A fifth tolerance empties the cache before adding its own outline, hence one entry and not
    // four.
    pen.hitTest({50, 0}, 5);
    EXPECT_EQ(pen.cachedHitOutlineCount(), 1u);
    EXPECT_TRUE(pen.hitTest({50, 2.5}, 2));
    EXPECT_FALSE(pen.hitTest({50, 8}, 2));
    // Both caches hold old coordinates, so a move has to drop them.
    pen.move(1, 1);
    EXPECT_FALSE(pen.cachedPath());
    EXPECT_EQ(pen.cachedHitOutlineCount(), 0u);
}

TEST(PenAnnotation, HorizontalLineResizeRule) {
    // The bounds include half the stroke on each side, so a flat line of width 4 needs a height of
    // at least 4. Resizing into 50 by 4 insets by 2 all round, which puts y at 2 and the right end
    // at 50 - 2 = 48.
    PenAnnotation line({{0, 10}, {100, 10}}, red, 4);
    EXPECT_TRUE(line.canResize(Rect(0, 0, 50, 4)));
    EXPECT_FALSE(line.canResize(Rect(0, 0, 50, 3.9)));
    line.resize(Rect(0, 0, 50, 4));
    for (Point p : line.points()) EXPECT_DOUBLE_EQ(p.y, 2);
    EXPECT_DOUBLE_EQ(line.points()[1].x, 48);
}

TEST(PenAnnotation, PointsAreSharedCopyOnWrite) {
    // Large enough for a full copy to be costly. The copy shares the points until one side changes
    // them, and the append must detach the copy while leaving the original at 10000.
    std::vector<Point> pts(10000);
    for (size_t i = 0; i < pts.size(); ++i) pts[i] = {double(i), 0};
    PenAnnotation pen(pts, red, 2);
    auto copy = std::dynamic_pointer_cast<PenAnnotation>(pen.copy());
    EXPECT_TRUE(copy->sharesPointsWith(pen));
    copy->appendPoint({1, 1});
    EXPECT_FALSE(copy->sharesPointsWith(pen));
    EXPECT_EQ(pen.points().size(), 10000u);
    EXPECT_EQ(copy->points().size(), 10001u);
}

// An undo snapshot is a copy: it must be drawn and hit where the stroke is, like the original.
TEST(PenAnnotation, ACopyHasTheOriginalsBoundsAndHits) {
    // The stroke starts from one point and grows by appending, so its bounds are extended step by
    // step. The copy has to match that final state and not the single starting point.
    PenAnnotation wave({{20, 40}}, red, 4);
    for (int i = 1; i <= 20; ++i) wave.appendPoint({20.0 + 10 * i, 40.0 + ((i % 2) ? 15 : -15)});
    auto copy = std::dynamic_pointer_cast<PenAnnotation>(wave.copy());
    expectRect(copy->bounds(), wave.bounds());
    // The points run from x 20 to 220, so a width near that of one dot would mean the copy lost
    // the stroke.
    EXPECT_GT(copy->bounds().width(), 150);
    // Wherever the original is hit, the copy is too.
    int hits = 0;
    // Probes 41 by 21 positions over the area of the wave.
    for (double x = 20; x <= 220; x += 5)
        for (double y = 20; y <= 60; y += 2) {
            EXPECT_EQ(copy->hitTest({x, y}, 3), wave.hitTest({x, y}, 3)) << x << "," << y;
            hits += wave.hitTest({x, y}, 3);
        }
    // Without this the comparison above would also pass if neither stroke were ever hit.
    EXPECT_GT(hits, 20);
    auto copyOfCopy = std::dynamic_pointer_cast<PenAnnotation>(copy->copy());
    expectRect(copyOfCopy->bounds(), wave.bounds());
}

TEST(RectAnnotation, NegativeSizeAndOutlineHitTest) {
    // A drag up and to the left gives negative sizes. Origin (100, 100) with size (-100, -50)
    // normalises to (0, 50, 100, 50), and half the stroke width of 4 widens it to (-2, 48, 104,
    // 54).
    RectAnnotation drawnBack({100, 100}, {-100, -50}, red, 4, 0, std::nullopt);
    RectAnnotation drawnForward({0, 50}, {100, 50}, red, 4, 0, std::nullopt);
    expectRect(drawnBack.bounds(), Rect(-2, 48, 104, 54));
    expectRect(drawnBack.frame(), drawnForward.frame());
    EXPECT_EQ(drawnBack.hitTest({50, 75}, 1), drawnForward.hitTest({50, 75}, 1));
    // The outline test treats a fully clear fill like no fill, so the centre misses and just the
    // border counts. The plain hitTest still accepts the centre.
    RectAnnotation clearFill({0, 0}, {100, 100}, red, 4, 0, Color::clear());
    RectAnnotation opaque({0, 0}, {100, 100}, red, 4, 0, yellow);
    EXPECT_FALSE(shapeOutlineHitTest(clearFill, {50, 50}, 2));
    EXPECT_TRUE(shapeOutlineHitTest(clearFill, {1, 50}, 2));
    EXPECT_TRUE(shapeOutlineHitTest(opaque, {50, 50}, 2));
    EXPECT_TRUE(clearFill.hitTest({50, 50}, 2));
    // The target rectangle is the outer bounds, stroke included, so the bounds afterwards equal it
    // exactly.
    clearFill.resize(Rect(0, 0, 20, 20));
    expectRect(clearFill.bounds(), Rect(0, 0, 20, 20));
}

TEST(ArrowAnnotation, HeadSizesBoundsAndLabelFrameRule) {
    // The bounds leave room for the head, and that margin does not scale in proportion to the
    // stroke: 7 for width 2, but 22 for width 10.
    ArrowAnnotation thin({0, 0}, {100, 0}, std::nullopt, std::nullopt, red, 2);
    expectRect(thin.bounds(), Rect(-7, -7, 114, 14));
    ArrowAnnotation thick({0, 0}, {100, 0}, std::nullopt, std::nullopt, red, 10);
    expectRect(thick.bounds(), Rect(-22, -22, 144, 44));
    thin.setSourceNoteID(Uuid::random());
    thin.setSourceLabelFrame(Rect(0, 0, 10, 10));
    // The remembered label frame travels with the arrow.
    thin.move(5, 5);
    expectRect(*thin.sourceLabelFrame(), Rect(5, 5, 10, 10));
    // Setting the same end point is not a change and keeps the label frame; a different end point
    // makes it out of date, so it is cleared.
    thin.setEndPoint(thin.endPoint());
    EXPECT_TRUE(thin.sourceLabelFrame());
    thin.setEndPoint({200, 5});
    EXPECT_FALSE(thin.sourceLabelFrame());
    // A second control point without a first one is not carried into a copy.
    ArrowAnnotation stale({0, 0}, {10, 0}, std::nullopt, Point{5, 5}, red, 2);
    EXPECT_FALSE(std::dynamic_pointer_cast<ArrowAnnotation>(stale.copy())->controlPoint2());
    // The shaft now lies at y = 5 and its reach is 1 + 1.5 = 2.5, so y = 6 hits and y = 8 misses.
    EXPECT_TRUE(thin.hitTest({50, 6}, 1.5));
    EXPECT_FALSE(thin.hitTest({50, 8}, 1.5));
}

TEST(ArrowAnnotation, DrawsShaftThenRoundedHeadAndNothingWithoutDirection) {
    RecordingPainter p;
    ArrowAnnotation arrow({0, 0}, {100, 0}, Point{50, 40}, std::nullopt, red, 4);
    arrow.draw(p, 1);
    EXPECT_EQ(p.calls, (std::vector<std::string>{"stroke", "fill"}));
    EXPECT_EQ(p.strokes[0].cap, LineCap::round);
    RecordingPainter none;
    // With equal ends there is no direction to point the head in, so nothing is drawn, not even
    // the shaft.
    ArrowAnnotation zero({3, 3}, {3, 3}, std::nullopt, std::nullopt, red, 4);
    zero.draw(none, 1);
    EXPECT_TRUE(none.calls.empty());
    // Rounding must cut corners inward: the middle stays filled and nothing sticks out past the
    // tip at x = 10.
    Path head = roundedPolygonPath({{10, 0}, {0, 5}, {0, -5}}, 1.33);
    EXPECT_TRUE(head.contains({5, 0}, FillRule::nonZero));
    EXPECT_FALSE(head.contains({10.5, 0}, FillRule::nonZero));
}

TEST(CalloutAnnotation, CornerRadiusTextColourAndPlainLabel) {
    // At font size 18 the radius is 9, half the font size. At size 6 half would be 3, but the
    // radius does not go below 4.
    CalloutAnnotation note({0, 0}, {100, 40}, "Hi", 18, red, std::nullopt, {}, TailStyle::straight, CalloutShape::rounded);
    EXPECT_DOUBLE_EQ(note.cornerRadius(), 9);
    note.bubbleSize = {100, 12};
    note.fontSize = 6;
    EXPECT_DOUBLE_EQ(note.cornerRadius(), 4);
    EXPECT_EQ(note.effectiveTextColor(), Color::white());
    // No text colour was given, so it follows the bubble colour and has to be worked out again
    // when that changes.
    note.setColor(Color::srgb(1, 0.8, 0));
    EXPECT_EQ(note.effectiveTextColor(), Color::black());

    // A plain label has no bubble to contrast with, so its text takes the annotation's own colour.
    // The tail target must not bring in a fill either.
    CalloutAnnotation label({0, 0}, {100, 40}, "Label", 18, red, std::nullopt, {{50, 200}}, TailStyle::straight,
                            CalloutShape::plainLabel);
    RecordingPainter p;
    label.draw(p, 1);
    EXPECT_EQ(p.count("fill"), 0u);
    EXPECT_EQ(p.count("shadow"), 0u);
    ASSERT_EQ(p.texts.size(), 1u);
    EXPECT_EQ(p.colors.back(), red);
}

TEST(CalloutAnnotation, NoteShapeIgnoresTargetsRoundedShapeReachesThem) {
    // A note-shaped callout ignores its targets in both bounds and hits. The point at y = 41 lies
    // outside the bubble's edge at 40 and hits through the tolerance.
    CalloutAnnotation note({0, 0}, {100, 40}, "x", 18, red, std::nullopt, {{50, 200}}, TailStyle::straight, CalloutShape::note);
    expectRect(note.bounds(), Rect(0, 0, 100, 40));
    EXPECT_FALSE(note.hitTest({50, 150}, 2));
    EXPECT_TRUE(note.hitTest({50, 41}, 2));
    // The shape is a plain field with no setter, so bounds and hits must follow it without any
    // refresh call.
    note.shape = CalloutShape::rounded;
    EXPECT_GT(note.bounds().maxY(), 199);
    EXPECT_TRUE(note.hitTest({50, 150}, 2));
    // Targets point at something in the image, so moving the bubble leaves them where they are.
    note.move(100, 0);
    EXPECT_EQ(note.tailTargets[0], (Point{50, 200}));
}

TEST(CalloutAnnotation, FitHeightResizeAndCopy) {
    CalloutAnnotation note({0, 0}, {200, 10}, "one line", 18, red, std::nullopt, {}, TailStyle::straight, CalloutShape::rounded);
    note.fitHeightToText();
    double one = note.bubbleSize.height;
    // The trailing newline opens an empty second line that must add height: 18 * 1.164 * 1.15 is
    // about 24.1, checked to within 1.
    note.text = "one line\n";
    note.fitHeightToText();
    double two = note.bubbleSize.height;
    EXPECT_NEAR(two - one, 18 * (0.928 + 0.236) * 1.15, 1.0);
    // Widths below 60 are raised to 60.
    note.resize(Rect(0, 0, 20, 10));
    EXPECT_DOUBLE_EQ(note.bubbleSize.width, 60);
    CalloutAnnotation wide({0, 0}, {100, 40}, "x", 18, red, std::nullopt, {}, TailStyle::straight, CalloutShape::rounded);
    // The requested right edge is 150 + 10 = 160. With the minimum width of 60 the origin becomes
    // 100, so the right edge holds and the left one gives way.
    wide.resize(Rect(150, 0, 10, 40)); // left edge dragged past the right edge
    EXPECT_DOUBLE_EQ(wide.bubbleOrigin.x, 100);
    // Neither field is a constructor argument, so a copy that just calls the constructor would
    // lose them.
    wide.textAlignment = NoteAlignment::right;
    wide.arrowStrokeWidth = 5;
    auto c = std::dynamic_pointer_cast<CalloutAnnotation>(wide.copy());
    EXPECT_EQ(c->textAlignment, NoteAlignment::right);
    EXPECT_EQ(c->arrowStrokeWidth, 5);
}

TEST(RegionAnnotations, CounterSpotlightBlurHighlight) {
    // The reach ends between 15 and 16: radius 14 plus tolerance 1 is still a hit.
    CounterAnnotation counter({0, 0}, 3, yellow, 2, 14);
    EXPECT_TRUE(counter.hitTest({15, 0}, 1));
    EXPECT_FALSE(counter.hitTest({16, 0}, 1));
    RecordingPainter p;
    counter.draw(p, 1);
    ASSERT_EQ(p.fonts.size(), 1u);
    // The number scales with the circle: 14 * 1.1 = 15.4.
    EXPECT_DOUBLE_EQ(p.fonts[0].size, 15.4);
    EXPECT_EQ(p.fonts[0].weight, FontWeight::bold);
    EXPECT_EQ(p.colors.back(), Color::black());
    // The circle takes half the shorter side, 20 / 2 = 10, and sits in the middle of the given
    // rectangle.
    counter.resize(Rect(0, 0, 40, 20));
    EXPECT_DOUBLE_EQ(counter.radius, 10);
    EXPECT_EQ(counter.center, (Point{20, 10}));

    // The dimming covers the whole image, so that is the bounds; the frame is the bright opening.
    // Hits and moves go by the opening, which is why (100, 100) misses although it is dimmed.
    SpotlightAnnotation spot(Rect(10, 10, 20, 20), {300, 200}, Color::srgb(0, 0, 0, 0.5));
    expectRect(spot.bounds(), Rect(0, 0, 300, 200));
    expectRect(spot.frame(), Rect(10, 10, 20, 20));
    EXPECT_FALSE(spot.hitTest({100, 100}, 2));
    spot.move(5, 0);
    expectRect(spot.bounds(), Rect(0, 0, 300, 200));
    expectRect(spot.frame(), Rect(15, 10, 20, 20));

    // With no bands the bounds are a zero rectangle widened by 6 sideways and 2 up and down, and
    // drawing has to cope with the empty list.
    HighlightAnnotation empty({}, yellow, HighlightBlendMode::lightBg);
    expectRect(empty.bounds(), Rect(-6, -2, 12, 4));
    RecordingPainter none;
    empty.draw(none, 1);
    EXPECT_TRUE(none.calls.empty());

    // Two equal points act as a dot with reach 5 + 1 = 6. A single point is not a stroke yet and
    // cannot be hit, even at its own position.
    HighlightStrokeAnnotation stroke({{10, 10}, {10, 10}}, yellow, 10, HighlightBlendMode::lightBg);
    EXPECT_TRUE(stroke.hitTest({10, 16}, 1));
    EXPECT_FALSE(stroke.hitTest({10, 16.5}, 1));
    HighlightStrokeAnnotation single({{10, 10}}, yellow, 10, HighlightBlendMode::lightBg);
    EXPECT_FALSE(single.hitTest({10, 10}, 5));
}

TEST(HighlightPainting, FillColoursAndBandMerging) {
    auto light = highlightFillColor(yellow, HighlightBlendMode::lightBg);
    EXPECT_EQ(light.blendMode, BlendMode::multiply);
    // Yellow has no blue at all, so the value is lifted to 0.22 for multiplying onto a light
    // background.
    EXPECT_NEAR(light.color.blue, 0.22, 1e-12);
    auto dark = highlightFillColor(yellow, HighlightBlendMode::darkBg);
    EXPECT_EQ(dark.blendMode, BlendMode::color);
    // Greys have no hue for a colour blend to apply, so they use normal blending. The alpha grows
    // with lightness and levels off at 0.34.
    struct Grey {
        double L, alpha;
    } greys[] = {{0.5, 0.22}, {0.62, 0.28}, {0.72, 0.34}, {0.9, 0.34}};
    for (const auto& g : greys) {
        auto f = highlightFillColor(Color::srgb(g.L, g.L, g.L), HighlightBlendMode::darkBg);
        EXPECT_EQ(f.blendMode, BlendMode::normal);
        EXPECT_NEAR(f.alpha, g.alpha, 1e-9) << g.L;
    }
    EXPECT_TRUE(highlightShadowColor(yellow, HighlightBlendMode::darkBg));
    EXPECT_FALSE(highlightShadowColor(Color::white(), HighlightBlendMode::darkBg));
    // The bands overlap from 18 to 20. Once each is padded by 2 when drawn, they must not overlap,
    // or the translucent paint would show a darker stripe.
    auto merged = mergeBandsForDrawing({Rect(0, 0, 100, 20), Rect(0, 18, 100, 20)}, 2, 2);
    EXPECT_LE(merged[0].maxY() + 2, merged[1].minY() - 2 + 1e-9);
    auto remapped = remapBands({Rect(0, 0, 10, 10)}, Rect(0, 0, 10, 10), Rect(5, 5, 20, 40));
    expectRect(remapped[0], Rect(5, 5, 20, 40));
}
