// The recogniser over a corpus of strokes: clean synthetic shapes, the same drawn with a hand-like
// wobble, recorded-looking fixtures, and strokes that must stay drawings.
#include "StrokeCorpus.h"

#include <gtest/gtest.h>

#include <functional>

using namespace quillora::recognition;
using namespace quillora::recognition::corpus;

namespace {
// The stroke is a function so that it is built, or its fixture loaded, inside the test that uses
// it.
struct Sample {
    std::string name;
    std::function<Points()> stroke;
    std::optional<SmartShapeKind> expected;  // none: stays a drawing
};

// GoogleTest finds this through the namespace of Sample and shows the name in failures rather than
// the raw bytes of the struct.
void PrintTo(const Sample& s, std::ostream* os) { *os << s.name; }

class Corpus : public ::testing::TestWithParam<Sample> {};

const std::vector<Sample>& samples() {
    using K = SmartShapeKind;
    // The near misses matter as much as the matches. sCurve comes from the same builder as
    // longArcArrow, but with control points on opposite sides of the line from start to end, and
    // has to stay a drawing. rectangleTallThin is 20 wide, just above the minimum of 18 in
    // rectangleCandidate.
    static const std::vector<Sample> all = {
        {"rectangle", [] { return rectangle(10, 20, 200, 120); }, K::rectangle},
        {"rectangleAnticlockwise", [] { return rectangle(10, 20, 200, 120, false); }, K::rectangle},
        {"rectangleOvershoot", [] { return rectangle(10, 20, 200, 120, true, 0.3); }, K::rectangle},
        {"rectangleWobbly", [] { return wobble(rectangle(10, 20, 200, 120), 3, 1); }, K::rectangle},
        {"rectangleTallThin", [] { return rectangle(0, 0, 20, 200); }, K::rectangle},
        {"circle", [] { return ellipse(100, 100, 60, 60); }, K::ellipse},
        {"ellipseWide", [] { return ellipse(100, 100, 100, 50); }, K::ellipse},
        {"circleOneAndAHalfTurns", [] { return ellipse(100, 100, 60, 60, 1.5); }, K::ellipse},
        {"circleWobbly", [] { return wobble(ellipse(100, 100, 60, 60, 1.05), 3, 2); }, K::ellipse},
        {"line", [] { return line({0, 0}, {200, 50}); }, K::line},
        {"lineWobbly", [] { return wobble(line({0, 0}, {200, 50}), 2, 3); }, K::line},
        {"arrowTwoBarbs", [] { return arrow({0, 0}, {200, 50}, 30, true); }, K::arrow},
        {"arrowOneBarb", [] { return arrow({0, 0}, {200, 50}, 30, false); }, K::arrow},
        {"arrowHeadFirst", [] { return arrowHeadFirst({0, 0}, {200, 50}, 30); }, K::arrow},
        {"arrowWobbly", [] { return wobble(arrow({0, 0}, {260, -40}, 35, true), 1.5, 4); }, K::arrow},
        {"curvedArrow", [] { return curvedArrow({0, 0}, {100, -80}, {200, 0}, 25); }, K::curvedArrow},
        {"longArcArrow", [] { return bezierArrow({0, 0}, {0, -200}, {300, -250}, {320, -40}, 30); }, K::bezierArrow},
        {"spiral", [] { return spiral(100, 100, 20, 80, 2); }, std::nullopt},
        {"zigzag", [] { return zigzag({0, 0}, 200, 60, 6); }, std::nullopt},
        {"sCurve", [] { return bezierArrow({0, 0}, {150, -200}, {150, 200}, {300, 0}, 30); }, std::nullopt},
        {"triangle", [] { return polyline({{0, 100}, {100, 0}, {200, 100}, {0, 100}}); }, std::nullopt},
        {"openU", [] { return polyline({{0, 0}, {0, 120}, {200, 120}, {200, 0}}); }, std::nullopt},
        {"handRectangle", [] { return loadFixture("tests/fixtures/hand-rectangle.txt"); }, K::rectangle},
        {"handEllipse", [] { return loadFixture("tests/fixtures/hand-ellipse.txt"); }, K::ellipse},
        {"handArrow", [] { return loadFixture("tests/fixtures/hand-arrow.txt"); }, K::arrow},
        {"handLine", [] { return loadFixture("tests/fixtures/hand-line.txt"); }, K::line},
        {"handCheckmark", [] { return loadFixture("tests/fixtures/hand-checkmark.txt"); }, std::nullopt},
        {"handScribble", [] { return loadFixture("tests/fixtures/hand-scribble.txt"); }, std::nullopt},
        {"handOpenArc", [] { return loadFixture("tests/fixtures/hand-open-arc.txt"); }, std::nullopt},
    };
    return all;
}
} // namespace

TEST_P(Corpus, RecognisesTheExpectedKind) {
    Points stroke = GetParam().stroke();
    // A stroke of fewer than three points is refused by recognizeSmartShape, so without this check
    // a fixture that loaded nothing would pass every case that expects a drawing.
    ASSERT_GE(stroke.size(), 3u) << "empty fixture";
    auto shape = recognizeSmartShape(stroke, 1.0);
    if (GetParam().expected) {
        // Stops the test here, because the next line dereferences shape.
        ASSERT_TRUE(shape) << "stayed a drawing";
        // Compared as text so that a failure prints the names of both kinds.
        EXPECT_EQ(toString(shape->kind), toString(*GetParam().expected));
    } else {
        EXPECT_FALSE(shape) << "became " << toString(shape->kind);
    }
}

// Halving the points and the scale cancels out: (p / 2 - origin / 2) / 0.5 is p - origin. Both
// calls thus match the same normalised stroke, and a size limit applied to raw canvas points would
// show up here.
TEST_P(Corpus, SameStrokeAtHalfSizeAndMagnificationTwoGivesTheSameKind) {
    Points stroke = GetParam().stroke();
    Points half;
    for (const Point& p : stroke) half.push_back(p / 2);
    auto full = recognizeSmartShape(stroke, 1.0), zoomed = recognizeSmartShape(half, 0.5);
    // Checked first, since strokes that stay drawings must do so at both sizes and have no kind to
    // compare.
    ASSERT_EQ(full.has_value(), zoomed.has_value());
    if (full) {
        EXPECT_EQ(full->kind, zoomed->kind);
    }
}

// The sample's name becomes part of the test's name, so each has to be unique and made of letters,
// digits or underscores only.
INSTANTIATE_TEST_SUITE_P(Strokes, Corpus, ::testing::ValuesIn(samples()),
                         [](const auto& info) { return info.param.name; });
