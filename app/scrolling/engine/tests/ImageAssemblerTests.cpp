// Image assembler, seam choice, stitch results and engine state.
#include "TestFrames.h"

#include "quillora/scrolling/FrameMatching.h"
#include "quillora/scrolling/ImageAssembler.h"
#include "quillora/scrolling/ProvenEngine.h"
#include "quillora/scrolling/StitchResult.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <unordered_set>

using namespace quillora::scrolling;
using namespace quillora::scrolling::test;

namespace {
// True only when placeSeam throws noReliableMotion. Another FrameMatchError, or no exception at
// all, gives false, and exceptions of other types escape to the test. A placement that is accepted
// does change the assembler, so the order of calls on one object matters.
bool refuses(ImageAssembler& a, const CaptureFrame& f, std::int64_t t, std::int64_t skip = 0, bool choose = true) {
    try {
        a.placeSeam(f, t, std::nullopt, false, skip, choose);
    } catch (const FrameMatchException& e) {
        return e.error() == FrameMatchError::noReliableMotion;
    }
    return false;
}
} // namespace

// The second frame differs in width, height and page offset, so whichever of them a repeated
// start() took over would show in the values below.
TEST(ImageAssembler, StartOnlyOnce) {
    ImageAssembler a(ScrollAxis::vertical, 200000, 1.0);
    a.start(pageFrame(100, 80, 0));
    a.start(pageFrame(120, 90, 5));
    EXPECT_EQ(a.viewportWidth, 100);
    EXPECT_EQ(a.totalLength, 80);
    EXPECT_EQ(a.strips.size(), 1u);
    EXPECT_EQ(a.framesLaid, 1);
    EXPECT_EQ(a.lastStripStart, 0);
}

// A header is refused before start(), when its width differs from the body, and once one is laid.
// The length is checked again after a refusal, because a refused header must not add rows.
TEST(ImageAssembler, HeaderRules) {
    ImageAssembler a(ScrollAxis::vertical, 200000, 1.0);
    EXPECT_FALSE(a.layHeader(pageFrame(100, 20, 0)));
    a.start(pageFrame(100, 80, 0));
    EXPECT_FALSE(a.layHeader(pageFrame(90, 20, 0)));
    EXPECT_EQ(a.totalLength, 80);
    EXPECT_TRUE(a.layHeader(pageFrame(100, 20, 0)));
    EXPECT_EQ(a.totalLength, 100);
    EXPECT_FALSE(a.layHeader(pageFrame(100, 20, 0)));
    EXPECT_EQ(a.totalLength, 100);
    // The expected row is 105: the 80 body rows, the argument 5 and the 20 header rows that push
    // the body down.
    EXPECT_EQ(a.outputRow(5), 80 + 5 + 20);
}

// Follows one placement through every figure the assembler keeps. The frame moved 200 rows and the
// seam is given as 300, so frame row 300, which is page row 500, is the first row taken from it.
TEST(ImageAssembler, SeamArithmetic) {
    ImageAssembler a(ScrollAxis::vertical, 200000, 1.0);
    a.start(pageFrame(1000, 800, 0));
    // The last argument turns the seam choice off, so the given 300 is used as it stands.
    a.placeSeam(pageFrame(1000, 800, 200), 200, std::nullopt, false, 300, false);
    // Overlap 600: the strip (rows 300 to 799 of the frame) starts at body row 800 - 300.
    ASSERT_EQ(a.strips.size(), 2u);
    EXPECT_EQ(a.strips[1].start, 500);
    EXPECT_EQ(a.strips[1].frame.height, 500);
    EXPECT_EQ(a.strips[0].frame.height, 500); // the first strip was cut where the new one begins
    EXPECT_EQ(a.fullLength, 1000);
    EXPECT_EQ(a.totalLength, 1000);
    EXPECT_EQ(a.lastSkip, 300);
    EXPECT_EQ(a.lastMovement, 200);
    EXPECT_EQ(a.framesLaid, 2);
    ASSERT_TRUE(a.lastSeam);
    // A seam that was given rather than chosen is recorded as moved by 0.
    EXPECT_EQ(a.lastSeam->reason, ScrollSeam::Reason::makeMoved(0));
    EXPECT_EQ(a.minimumMovement(), 300);
    const auto image = a.render(0, true);
    EXPECT_EQ(image.height, 1000);
    // Rows 499 and 500 lie on either side of the seam, 0 and 999 at the ends of the image. 4000
    // bytes are one row of 1000 pixels.
    for (std::int64_t y : {0, 499, 500, 999}) EXPECT_EQ(0, std::memcmp(image.row(static_cast<int>(y)), pageFrame(1000, 1000, 0).row(y), 4000)) << y;
}

TEST(ImageAssembler, StripsBeforeTheNewestKeepOnlyTheirOwnRows) {
    // A long capture holds every strip to its end: a strip cut from a frame must not keep the
    // whole frame's pixels alive, or memory grows by frames instead of by the rows joined.
    ImageAssembler a(ScrollAxis::vertical, 200000, 1.0);
    const CaptureFrame first = pageFrame(100, 80, 0), second = pageFrame(100, 80, 20), third = pageFrame(100, 80, 40);
    a.start(first);
    // The overlap is 60, so this strip starts at body row 80 - 60 + 30 = 50. The next starts at
    // 100 - 60 + 30 = 70, which leaves strips of 50, 20 and 50 rows.
    a.placeSeam(second, 20, std::nullopt, false, 30, false);
    a.placeSeam(third, 20, std::nullopt, false, 30, false);
    ASSERT_EQ(a.strips.size(), 3u);
    // The newest strip is left out, as the rule covers the ones before it. Writing i + 1 on the
    // left avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < a.strips.size(); ++i) {
        const auto& strip = a.strips[i].frame;
        // The exact size shows that the cut rows were copied into storage of their own; a view
        // into a frame would fail the sharing checks below.
        EXPECT_EQ(strip.pixels.size(), static_cast<std::size_t>(strip.width * strip.height * 4)) << i;
        EXPECT_FALSE(strip.pixels.sharesStorageWith(first.pixels)) << i;
        EXPECT_FALSE(strip.pixels.sharesStorageWith(second.pixels)) << i;
    }
    // The image is the page still.
    const auto image = a.render(0, true);
    // An assertion, since the loop below reads 120 rows and must not run on a shorter image.
    ASSERT_EQ(image.height, 120);
    const CaptureFrame page = pageFrame(100, 120, 0);
    for (std::int64_t y = 0; y < 120; ++y) ASSERT_EQ(0, std::memcmp(image.row(static_cast<int>(y)), page.row(y), 400)) << y;
}

// All refusals run on one assembler, so the closing checks on length and strip count show that
// none of them left a trace.
TEST(ImageAssembler, RefusedPlacements) {
    ImageAssembler a(ScrollAxis::vertical, 200000, 1.0);
    // Nothing has been started yet, so there is no frame to join to.
    EXPECT_TRUE(refuses(a, pageFrame(100, 80, 10), 10));
    a.start(pageFrame(100, 80, 0));
    // No travel means no new rows to lay.
    EXPECT_TRUE(refuses(a, pageFrame(100, 80, 10), 0));
    // A travel of the full 80 rows leaves no overlap to put a seam in.
    EXPECT_TRUE(refuses(a, pageFrame(100, 80, 80), 80));
    // One column more than the body is already a mismatch.
    EXPECT_TRUE(refuses(a, pageFrame(101, 80, 10), 10));
    EXPECT_TRUE(refuses(a, pageFrame(100, 80, 10), 10, 80, false)); // a seam at the frame's end leaves nothing
    EXPECT_TRUE(refuses(a, pageFrame(100, 80, 10), 10, -1, false)); // a seam above the frame (guard)
    EXPECT_EQ(a.totalLength, 80);
    EXPECT_EQ(a.strips.size(), 1u);
}

TEST(ImageAssembler, TrimTail) {
    ImageAssembler a(ScrollAxis::vertical, 200000, 1.0);
    a.start(pageFrame(50, 500, 0));
    // A travel of 499 on 500 rows leaves an overlap of a single row and brings the length to 999;
    // the next placement adds one row to reach 1000.
    a.placeSeam(pageFrame(50, 500, 500 - 1), 499, std::nullopt, true, 0, true);
    a.placeSeam(pageFrame(50, 500, 500), 1, std::nullopt, false, 0, true);
    EXPECT_EQ(a.fullLength, 1000);
    // The frame handed over shows page rows 400 to 899, so its end is the new end of the body.
    a.trimTail(100, pageFrame(50, 500, 400));
    EXPECT_EQ(a.fullLength, 900);
    // The record of the last seam is dropped along with the tail.
    EXPECT_FALSE(a.lastSeam);
    // The strips must end where fullLength says, or the rendered image and the length would
    // disagree.
    std::int64_t end = 0;
    for (const auto& s : a.strips) end = std::max(end, s.start + s.frame.height);
    EXPECT_EQ(end, 900);
    // Trimming as many rows as the body holds would leave nothing, so the request changes nothing.
    a.trimTail(900, pageFrame(50, 500, 0));
    EXPECT_EQ(a.fullLength, 900);
}

TEST(ImageAssembler, RenderLimit) {
    ImageAssembler a(ScrollAxis::vertical, 200000, 1.0);
    a.start(solidFrame(2000, 10, rgb(1, 2, 3)));
    // The length is set by hand to reach the limit without laying 60000 rows; the strips still
    // hold 10.
    a.totalLength = 60000; // 2000 x 60000 = 120,000,000 pixels exactly
    EXPECT_EQ(a.render(0, true).height, 60000);
    a.totalLength = 60001;
    try {
        a.render(0, true);
        // Reached only when render() returns, which would mean that one row over the limit was
        // accepted.
        ADD_FAILURE();
    } catch (const FrameMatchException& e) {
        EXPECT_EQ(e.error(), FrameMatchError::outputLimitExceeded);
    }
    ImageAssembler empty(ScrollAxis::vertical, 200000, 1.0);
    // With nothing started there is no image to give, so render() throws here too.
    EXPECT_THROW(empty.render(0, true), FrameMatchException);
}

// The limit is the smaller of the given length and what 120,000,000 pixels allow at the body's
// width. At 500 columns that would be 240000 rows, so 200000 holds; at 1000 columns it is 120000.
// Before start() no width is known and the given length stands.
TEST(ImageAssembler, OutputLimit) {
    ImageAssembler a(ScrollAxis::vertical, 200000, 1.0);
    EXPECT_EQ(a.outputLimit(), 200000);
    a.start(solidFrame(500, 10, 0));
    EXPECT_EQ(a.outputLimit(), 200000);
    ImageAssembler b(ScrollAxis::vertical, 200000, 1.0);
    b.start(solidFrame(1000, 10, 0));
    EXPECT_EQ(b.outputLimit(), 120000);
}

TEST(ImageAssembler, HorizontalAxisLaysColumns) {
    ImageAssembler a(ScrollAxis::horizontal, 200000, 1.0);
    auto frame = [](std::int64_t offset) {
        // Page coordinates are swapped, so the page's rows run along x and a larger offset scrolls
        // sideways.
        return makeFrame(100, 30, [offset](std::int64_t x, std::int64_t y) { return pagePixel(y, x + offset); });
    };
    a.start(frame(0));
    // The overlap is 60 columns, and the 40 new ones make the width 140.
    a.placeSeam(frame(40), 40, std::nullopt, false, 0, true);
    const auto image = a.render(0, true);
    EXPECT_EQ(image.width, 140);
    EXPECT_EQ(image.height, 30);
    const CaptureFrame whole = frame(0);
    // Column 139 lies beyond the first frame's 100 columns, so it can come only from the second.
    for (int x : {0, 60, 139}) {
        std::uint32_t v;
        // The row is addressed as bytes; copying four of them out avoids reading them through a
        // pointer of another type.
        std::memcpy(&v, image.row(7) + x * 4, 4);
        EXPECT_EQ(v, pagePixel(7, x));
    }
}

// ---- Seam choice ----

namespace {
const std::int64_t kW = 40, kL = 100, kT = 20; // overlap 80, middle 40
CaptureFrame previousFrame() { return pageFrame(kW, kL, 0); }
// The new frame: the page moved by kT, with `change` deciding which rows disagree.
CaptureFrame newFrame(const std::function<bool(std::int64_t)>& change, bool flatChange = false) {
    return makeFrame(kW, kL, [&](std::int64_t x, std::int64_t y) {
        // Changed rows use saturated colours, far from every page colour.
        if (change(y)) return flatChange ? rgb(255, 0, 0) : ((noise(x, y, 9) & 1) ? rgb(255, 0, 0) : rgb(0, 0, 255));
        return pagePixel(x, y + kT);
    });
}
} // namespace

TEST(ScrollSeam, MiddleAgrees) {
    // No row is changed, so row y here equals row y + 20 of the previous frame throughout the
    // overlap.
    const auto c = ScrollSeam::choose(newFrame([](std::int64_t) { return false; }), previousFrame(), kT, 0, 1.0);
    EXPECT_EQ(c, (ScrollSeam::Choice{40, ScrollSeam::Reason::middleAgrees()}));
    // Half of 9 rounds down to 4, and half of 1 to 0, so a tiny overlap still gives a valid seam.
    EXPECT_EQ(ScrollSeam::choose(pageFrame(kW, 29, 20), pageFrame(kW, 29, 0), 20, 0, 1).skip, 4); // overlap 9
    EXPECT_EQ(ScrollSeam::choose(pageFrame(kW, 21, 20), pageFrame(kW, 21, 0), 20, 0, 1).skip, 0); // overlap 1
    // Without a previous frame there is nothing to compare, and the middle is taken as agreeing.
    EXPECT_EQ(ScrollSeam::choose(pageFrame(kW, 21, 20), std::nullopt, 20, 0, 1).reason, ScrollSeam::Reason::middleAgrees());
}

// The changed rows 35 to 45 contain the middle, 40. The seam goes to row 34, the last one above
// them, and the reason carries the distance of 6.
TEST(ScrollSeam, MovesAboveAChangedBand) {
    const auto c = ScrollSeam::choose(newFrame([](std::int64_t y) { return y >= 35 && y <= 45; }), previousFrame(), kT, 0, 1.0);
    EXPECT_EQ(c, (ScrollSeam::Choice{34, ScrollSeam::Reason::makeMoved(6)}));
}

// The same rows change as in the test before, but to one flat colour instead of a noisy mix. That
// alone keeps the seam at 40, with another reason.
TEST(ScrollSeam, DetailsKeepTheMiddle) {
    const auto c = ScrollSeam::choose(newFrame([](std::int64_t y) { return y >= 35 && y <= 45; }, true), previousFrame(), kT, 0, 1.0);
    EXPECT_EQ(c, (ScrollSeam::Choice{40, ScrollSeam::Reason::details()}));
}

TEST(ScrollSeam, ShortRunsGiveNoRun) {
    // Above the band every fifth row changes too, so the longest unchanged runs there are 4 rows,
    // such as 31 to 34: too short at scale 1.
    const auto c = ScrollSeam::choose(newFrame([](std::int64_t y) { return (y >= 35 && y <= 45) || (y < 35 && y % 5 == 0); }),
                                      previousFrame(), kT, 0, 1.0);
    EXPECT_EQ(c, (ScrollSeam::Choice{40, ScrollSeam::Reason::noRun()}));
    // With scale 0.5 the run length is 4 rows, which the gaps between changed rows allow.
    const auto shorter = ScrollSeam::choose(newFrame([](std::int64_t y) { return (y >= 35 && y <= 45) || (y < 35 && y % 5 == 0); }),
                                            previousFrame(), kT, 0, 0.5);
    EXPECT_EQ(shorter, (ScrollSeam::Choice{34, ScrollSeam::Reason::makeMoved(6)}));
}

TEST(ScrollSeam, FixedBarRaisesTheFloor) {
    // Rows 0 to 9 of both frames are a sticky bar with sharp edges; rows 10 to 45 of the new frame changed.
    auto bar = [](std::int64_t x) { return x % 2 ? rgb(20, 20, 20) : rgb(220, 220, 220); };
    const CaptureFrame P = makeFrame(kW, kL, [&](std::int64_t x, std::int64_t y) { return y < 10 ? bar(x) : pagePixel(x, y); });
    const CaptureFrame F = makeFrame(kW, kL, [&](std::int64_t x, std::int64_t y) {
        if (y < 10) return bar(x);
        // These rows come from elsewhere on the page with another seed, so they match nothing in
        // the previous frame.
        if (y <= 45) return pagePixel(x, y + 7000, 4);
        return pagePixel(x, y + kT);
    });
    // Between the bar and the middle every row changed, so the seam has no place to move to and
    // stays at 40.
    EXPECT_EQ(ScrollSeam::choose(F, P, kT, 0, 1.0), (ScrollSeam::Choice{40, ScrollSeam::Reason::floor()}));
}

TEST(ScrollSeam, RowVariation) {
    // Red runs 0, 30, 0, 30, which makes three steps of 30 between neighbours, 90 in all.
    const CaptureFrame f = makeFrame(4, 1, [](std::int64_t x, std::int64_t) { return x % 2 ? rgb(30, 0, 0) : rgb(0, 0, 0); });
    EXPECT_FLOAT_EQ(ScrollSeam::rowVariation(f.pixels.data(), 0, 16, 4, 4), 90.0f / 12.0f);
}

// ---- Stitch results ----

TEST(StitchResult, Equality) {
    EXPECT_EQ(StitchResult::appended(120), StitchResult::appended(120));
    EXPECT_NE(StitchResult::appended(120), StitchResult::appended(121));
    EXPECT_NE(StitchResult::appended(120), StitchResult::moving());
    EXPECT_NE(StitchResult::paused(PauseReason::pixelLimit), StitchResult::paused(PauseReason::contentChanged));
    EXPECT_EQ(StitchResult::started(), StitchResult::started());
    EXPECT_EQ(toString(StitchResult::paused(PauseReason::pixelLimit)), "paused_pixelLimit");
}

TEST(PauseReason, RawValues) {
    EXPECT_EQ(pauseReasonFromRawValue("pixelLimit"), PauseReason::pixelLimit);
    // Names are matched with their case, and an unknown or empty one gives no value.
    EXPECT_FALSE(pauseReasonFromRawValue("PixelLimit"));
    EXPECT_FALSE(pauseReasonFromRawValue(""));
    // Each listed reason must survive the way to its name and back.
    for (auto r : {PauseReason::dimensionsChanged, PauseReason::ambiguousOverlap, PauseReason::contentChanged, PauseReason::directionChanged,
                   PauseReason::pixelLimit, PauseReason::insufficientContent})
        EXPECT_EQ(pauseReasonFromRawValue(rawValue(r)), r);
    // The hash is that of the raw name, so it does not depend on the order of the enumerators.
    EXPECT_EQ(std::hash<PauseReason>{}(PauseReason::pixelLimit), std::hash<std::string_view>{}("pixelLimit"));
    std::unordered_set<PauseReason> set{PauseReason::pixelLimit, PauseReason::pixelLimit};
    EXPECT_EQ(set.size(), 1u);
}

// ---- The engine state ----

TEST(ProvenEngineState, FreshEngine) {
    // A scroll bar known from the start is both the given and the reported one, before any frame
    // is added.
    ProvenEngine e(Range{1200, 1280}, 2.0);
    EXPECT_FALSE(e.box);
    EXPECT_EQ(e.documentTop, 0);
    EXPECT_TRUE(e.screenAnchorIsFirst);
    EXPECT_EQ(e.reportedScrollbar, (Range{1200, 1280}));
    EXPECT_EQ(e.givenScrollbar, (Range{1200, 1280}));
    EXPECT_EQ(e.assembler.maxLength, 200000);
    EXPECT_EQ(e.assembler.axis, ScrollAxis::vertical);
    EXPECT_FALSE(e.columns.has());
    ProvenEngine none(std::nullopt, 1.0);
    EXPECT_FALSE(none.reportedScrollbar);
    EXPECT_EQ(none.outputHeight(), 0);
}

// No scroll bar is given. Once the second frame has revealed the box, the engine reports the
// rightmost 80 columns at scale 2, while the given range stays empty.
TEST(ProvenEngineState, ScrollbarReportedWhenTheBoxIsFound) {
    ProvenEngine e(std::nullopt, 2.0);
    e.add(pageFrame(400, 300, 0), AddHints{0, true, true});
    e.add(pageFrame(400, 300, 100), AddHints{0, true, true});
    ASSERT_TRUE(e.box);
    EXPECT_EQ(e.reportedScrollbar, (Range{400 - 80, 400}));
    EXPECT_FALSE(e.givenScrollbar);
}

TEST(ProvenEngineState, CopiesAreIndependent) {
    ProvenEngine e(std::nullopt, 1.0);
    e.add(pageFrame(300, 300, 0), AddHints{0, true, true});
    e.add(pageFrame(300, 300, 100), AddHints{0, true, true});
    // Copied after two frames, when the box, strips and column records are filled, so storage
    // shared by mistake would show.
    ProvenEngine copy = e;
    // Only the copy gets the third frame. Each comparison below then expects the original to lag
    // by exactly that step: 100 rows, one kept frame and a lower pair count.
    EXPECT_EQ(copy.add(pageFrame(300, 300, 200), AddHints{0, true, true}), StitchResult::appended(100));
    EXPECT_EQ(e.documentTop + 100, copy.documentTop);
    EXPECT_EQ(e.assembler.fullLength + 100, copy.assembler.fullLength);
    EXPECT_EQ(e.keptFrames.size() + 1, copy.keptFrames.size());
    EXPECT_LT(e.columns->pairs, copy.columns->pairs);
    EXPECT_FALSE(e.pending);
    EXPECT_FALSE(copy.pending);
}
