// End to end: frames cut from a generated page are stitched, and the body rows of the finished
// image must equal the page exactly, with no duplicated or missing row.
#include "FrameSynthesizer.h"

#include "quillora/scrolling/ProvenEngine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>

using namespace quillora::scrolling;
using namespace quillora::scrolling::testing;

namespace {

struct Outcome {
    quillora::platform::RgbaImage image;
    std::vector<StitchResult> results;
    std::int64_t firstOffset = 0;
    std::int64_t lastOffset = 0;
};

AddHints cliHints() { return AddHints{0, true, true, false, false}; }

Outcome capture(const FrameSynthesizer& synth, const std::vector<std::int64_t>& offsets, bool flipped = false,
                AddHints (*hints)(std::int64_t) = nullptr) {
    ProvenEngine engine(std::nullopt, 1.0);
    engine.outputFlipped = flipped;
    Outcome out;
    std::int64_t previous = offsets.front();
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        CaptureFrame f = synth.frame(offsets[i], static_cast<std::int64_t>(i));
        if (flipped) {
            PixelFrame p(f.width, f.height, f.pixels);
            f.pixels = p.flippedVertically().rgba();
        }
        const AddHints h = hints ? hints(std::llabs(offsets[i] - previous)) : cliHints();
        out.results.push_back(engine.add(f, h));
        previous = offsets[i];
    }
    CaptureFrame last = synth.frame(offsets.back(), static_cast<std::int64_t>(offsets.size()) - 1);
    if (flipped) last.pixels = PixelFrame(last.width, last.height, last.pixels).flippedVertically().rgba();
    if (out.results.back().kind != StitchResult::Kind::paused) engine.noteFinalFrame(last);
    out.image = engine.finish();
    out.firstOffset = offsets.front();
    out.lastOffset = offsets.back();
    return out;
}

// Counts the output rows whose content columns differ from the page row they should show.
std::int64_t mismatchedRows(const FrameSynthesizer& synth, const Outcome& o, std::int64_t pageFrom, std::int64_t pageTo,
                            std::vector<Range> skipColumns = {}) {
    const PageStyle& s = synth.style();
    const std::int64_t W = s.width;
    std::vector<std::uint8_t> expected(static_cast<std::size_t>(W * 4));
    std::int64_t bad = 0;
    for (std::int64_t y = pageFrom; y < pageTo; ++y) {
        const std::int64_t outRow = s.headerHeight + y; // every capture here starts at page row 0
        if (outRow >= o.image.height) {
            ++bad;
            continue;
        }
        synth.pageRow(y, expected.data());
        const std::uint8_t* got = o.image.row(static_cast<int>(outRow));
        for (std::int64_t x = synth.contentLeft(); x < synth.contentRight(); ++x) {
            bool skip = false;
            for (const Range& r : skipColumns) skip = skip || r.contains(x);
            if (skip) continue;
            if (std::memcmp(got + x * 4, expected.data() + x * 4, 4) != 0) {
                ++bad;
                break;
            }
        }
    }
    return bad;
}

std::vector<std::int64_t> steps(std::int64_t from, std::int64_t to, std::vector<std::int64_t> pattern) {
    std::vector<std::int64_t> out{from};
    for (std::size_t i = 0; out.back() < to; ++i) out.push_back(std::min(to, out.back() + pattern[i % pattern.size()]));
    return out;
}

} // namespace

TEST(EndToEnd, PlainPageWithHeaderFooterAndScrollbarStitchesExactly) {
    FrameSynthesizer synth(PageStyle{.width = 1280, .viewportHeight = 900, .pageHeight = 5000});
    const auto offsets = steps(0, synth.maxOffset(), {300, 420, 260, 377});
    const Outcome o = capture(synth, offsets);
    EXPECT_EQ(o.results.front(), StitchResult::started());
    for (std::size_t i = 1; i < o.results.size(); ++i)
        EXPECT_EQ(o.results[i], StitchResult::appended(offsets[i] - offsets[i - 1])) << "frame " << i;
    const std::int64_t pageRows = synth.maxOffset() + synth.contentHeight();
    EXPECT_EQ(o.image.height, synth.style().headerHeight + pageRows + synth.style().footerHeight);
    EXPECT_EQ(mismatchedRows(synth, o, 0, pageRows), 0);
}

namespace {
AddHints controllerHints(std::int64_t requested) { return AddHints{requested, false, true, true, true}; }
AddHints knownHints(std::int64_t travel) { return AddHints{travel, false, true, true, true, travel}; }
} // namespace

TEST(EndToEnd, FooterTallerThanTheStepStaysOutOfTheBox) {
    // A footer of 120 rows with steps of 100: its rows have counterparts and are found fixed.
    FrameSynthesizer synth(PageStyle{.width = 1024, .viewportHeight = 700, .pageHeight = 3000, .footerHeight = 120});
    const auto offsets = steps(0, synth.maxOffset(), {100, 110, 90});
    const Outcome o = capture(synth, offsets);
    for (std::size_t i = 1; i < o.results.size(); ++i)
        EXPECT_EQ(o.results[i], StitchResult::appended(offsets[i] - offsets[i - 1])) << "frame " << i;
    const std::int64_t pageRows = synth.maxOffset() + synth.contentHeight();
    ASSERT_EQ(o.image.height, synth.style().headerHeight + pageRows + synth.style().footerHeight);
    EXPECT_EQ(mismatchedRows(synth, o, 0, pageRows), 0);
    // The footer shows once, at the bottom.
    const CaptureFrame last = synth.frame(synth.maxOffset());
    for (std::int64_t r = 0; r < 120; ++r)
        ASSERT_EQ(0, std::memcmp(o.image.row(static_cast<int>(o.image.height - 120 + r)), last.row(700 - 120 + r), 1024 * 4)) << r;
}

TEST(EndToEnd, ControllerHintsGiveTheSameImage) {
    FrameSynthesizer synth(PageStyle{.width = 1280, .viewportHeight = 900, .pageHeight = 4200});
    const auto offsets = steps(0, synth.maxOffset(), {330, 350, 310});
    const Outcome o = capture(synth, offsets, false, controllerHints);
    const std::int64_t pageRows = synth.maxOffset() + synth.contentHeight();
    EXPECT_EQ(o.image.height, synth.style().headerHeight + pageRows + synth.style().footerHeight);
    EXPECT_EQ(mismatchedRows(synth, o, 0, pageRows), 0);
}

TEST(EndToEnd, SidePanelOverlayAndSpinnerStayOutOfTheBody) {
    FrameSynthesizer synth(PageStyle{.width = 1280, .viewportHeight = 900, .pageHeight = 7000, .panelWidth = 220, .overlay = true, .spinner = true});
    const auto offsets = steps(0, synth.maxOffset(), {300, 340, 280, 360});
    const Outcome o = capture(synth, offsets);
    for (std::size_t i = 1; i < o.results.size(); ++i)
        EXPECT_EQ(o.results[i], StitchResult::appended(offsets[i] - offsets[i - 1])) << "frame " << i;
    const std::int64_t pageRows = synth.maxOffset() + synth.contentHeight();
    EXPECT_EQ(o.image.height, synth.style().headerHeight + pageRows + synth.style().footerHeight);
    EXPECT_EQ(mismatchedRows(synth, o, 0, pageRows, {synth.overlayColumns(), synth.spinnerColumns()}), 0);
    // The spinner and the overlay are on screen: each shows exactly once, the spinner in the first
    // screen and the overlay in the last (below the box), and nowhere else.
    const std::int64_t spinnerRows = 24, overlayRows = 56;
    EXPECT_EQ(mismatchedRows(synth, o, 0, pageRows, {synth.overlayColumns()}), spinnerRows);
    EXPECT_EQ(mismatchedRows(synth, o, 0, pageRows, {synth.spinnerColumns()}), overlayRows);
    EXPECT_EQ(mismatchedRows(synth, o, 0, 900, {synth.overlayColumns()}), spinnerRows);
    EXPECT_EQ(mismatchedRows(synth, o, pageRows - 900, pageRows, {synth.spinnerColumns()}), overlayRows);
}

TEST(EndToEnd, UpwardCaptureIsTurnedBack) {
    FrameSynthesizer synth(PageStyle{.width = 1024, .viewportHeight = 700, .pageHeight = 3600});
    std::vector<std::int64_t> offsets;
    for (std::int64_t o = synth.maxOffset(); o > 0; o -= 290) offsets.push_back(o);
    offsets.push_back(0);
    const Outcome o = capture(synth, offsets, true);
    for (std::size_t i = 1; i < o.results.size(); ++i)
        EXPECT_EQ(o.results[i], StitchResult::appended(offsets[i - 1] - offsets[i])) << "frame " << i;
    const std::int64_t pageRows = synth.maxOffset() + synth.contentHeight();
    EXPECT_EQ(o.image.height, synth.style().headerHeight + pageRows + synth.style().footerHeight);
    EXPECT_EQ(mismatchedRows(synth, o, 0, pageRows), 0);
}

TEST(EndToEnd, RepeatedFramesAreUnchangedAndAddNothing) {
    FrameSynthesizer synth(PageStyle{.width = 1024, .viewportHeight = 700, .pageHeight = 3000});
    std::vector<std::int64_t> offsets{0, 0, 300, 300, 300, 600, 900, 900, 1200, 1500, 1800, 2100, synth.maxOffset()};
    const Outcome o = capture(synth, offsets);
    EXPECT_EQ(o.results[1], StitchResult::unchanged());
    EXPECT_EQ(o.results[3], StitchResult::unchanged());
    EXPECT_EQ(o.results[4], StitchResult::unchanged());
    EXPECT_EQ(o.results[7], StitchResult::unchanged());
    const std::int64_t pageRows = synth.maxOffset() + synth.contentHeight();
    EXPECT_EQ(o.image.height, synth.style().headerHeight + pageRows + synth.style().footerHeight);
    EXPECT_EQ(mismatchedRows(synth, o, 0, pageRows), 0);
}

TEST(EndToEnd, BlankStretchIsCrossedWithBlankSteps) {
    // Page rows 1500 to 2300 are plain background: the box of the frames at 1500 and 1800 is blank.
    // Leaving a blank frame cannot be measured from pixels; the travel known from the scroll
    // position carries the join, as the controller passes it.
    FrameSynthesizer synth(PageStyle{.width = 1024, .viewportHeight = 700, .pageHeight = 5000, .blankFrom = 1500, .blankTo = 2300});
    const auto offsets = steps(0, synth.maxOffset(), {300});
    const Outcome o = capture(synth, offsets, false, knownHints);
    for (std::size_t i = 1; i < o.results.size(); ++i) EXPECT_EQ(o.results[i], StitchResult::appended(offsets[i] - offsets[i - 1]));
    const std::int64_t pageRows = synth.maxOffset() + synth.contentHeight();
    EXPECT_EQ(o.image.height, synth.style().headerHeight + pageRows + synth.style().footerHeight);
    EXPECT_EQ(mismatchedRows(synth, o, 0, pageRows), 0);
}

TEST(EndToEnd, BlankStepsAreLimitedToTwoBoxHeights) {
    // Blank steps need a uniform cut: no footer or scroll bar inside the box (rows 88 to 700, h = 612).
    FrameSynthesizer synth(PageStyle{.width = 1024, .viewportHeight = 700, .pageHeight = 6000, .footerHeight = 0, .scrollbarWidth = 0,
                                     .blankFrom = 1500, .blankTo = 4000});
    ProvenEngine engine(std::nullopt, 1.0);
    for (std::int64_t offset = 0; offset <= 1200; offset += 300) engine.add(synth.frame(offset), controllerHints(300));
    ASSERT_TRUE(engine.box);
    EXPECT_EQ(engine.box->maxY(), 700);
    // Entering the blank stretch cannot be measured from pixels; the known travel carries it.
    EXPECT_EQ(engine.add(synth.frame(1500), knownHints(300)), StitchResult::appended(300));
    // Then equal, uniform cuts are blank steps of the expected travel while blankRun + 300 <= 2 x 612.
    for (std::int64_t offset = 1800, run = 300; offset <= 2700; offset += 300, run += 300) {
        EXPECT_EQ(engine.add(synth.frame(offset), controllerHints(300)), StitchResult::appended(300)) << offset;
        EXPECT_EQ(engine.blankRun, run);
    }
    // Past the limit an equal blank cut is no longer a candidate: it is unchanged (the add step's blank-cut branch).
    EXPECT_EQ(engine.add(synth.frame(3000), controllerHints(300)), StitchResult::unchanged());
    EXPECT_EQ(engine.blankRun, 1200);
    // Without an expectation an equal blank frame is unchanged as well.
    EXPECT_EQ(engine.add(synth.frame(3000), cliHints()), StitchResult::unchanged());
}

TEST(EndToEnd, PixelLimitPausesBeforeTheOutputPassesIt) {
    // 12000 pixels wide: the output limit is 120,000,000 / 12000 = 10000 rows.
    FrameSynthesizer synth(PageStyle{.width = 12000, .viewportHeight = 400, .pageHeight = 12000, .headerHeight = 0, .footerHeight = 0, .scrollbarWidth = 0});
    ProvenEngine engine(std::nullopt, 1.0);
    std::int64_t offset = 0;
    StitchResult last = engine.add(synth.frame(0), cliHints());
    while (last.kind != StitchResult::Kind::paused && offset < synth.maxOffset()) {
        offset += 250;
        last = engine.add(synth.frame(offset), cliHints());
    }
    EXPECT_EQ(last, StitchResult::paused(PauseReason::pixelLimit));
    EXPECT_LE(engine.outputHeight(), 10000);
    EXPECT_GT(engine.outputHeight(), 10000 - 250);
    const auto image = engine.finish();
    EXPECT_EQ(image.height, engine.outputHeight());
}

// The live capture lets each join's bookkeeping for later joins (the fixed columns, the screens
// compared, the kept frames) wait until its answer has gone out, and settles it before the next
// join: the image and what was kept are those of joins that record at once.
TEST(EndToEnd, AJoinsBookkeepingSettledAfterItsAnswerGivesTheSameImage) {
    FrameSynthesizer synth(PageStyle{.width = 1280, .viewportHeight = 900, .pageHeight = 7000, .panelWidth = 220, .overlay = true, .spinner = true});
    const auto offsets = steps(0, synth.maxOffset(), {300, 340, 280, 360});
    ProvenEngine plain(std::nullopt, 1.0), deferring(std::nullopt, 1.0);
    std::int64_t previous = offsets.front();
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const CaptureFrame f = synth.frame(offsets[i], static_cast<std::int64_t>(i));
        const AddHints h = controllerHints(offsets[i] - previous);
        previous = offsets[i];
        const StitchResult a = plain.add(f, h);
        deferring.deferRecording = true;
        const StitchResult b = deferring.add(f, h);
        deferring.deferRecording = false;
        ASSERT_EQ(a, b) << "frame " << i;
        if (i > 0) {
            EXPECT_TRUE(deferring.unsettledJoin) << "frame " << i << ": nothing was left to settle";
        }
        deferring.settleJoin();
        EXPECT_FALSE(deferring.unsettledJoin);
    }
    EXPECT_EQ(plain.keptFrames.size(), deferring.keptFrames.size());
    EXPECT_EQ(plain.keptStrips->size(), deferring.keptStrips->size());
    EXPECT_EQ(plain.columnsForFinish().has_value(), deferring.columnsForFinish().has_value());
    const auto a = plain.finishedImage(), b = deferring.finishedImage();
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    EXPECT_EQ(a.pixels, b.pixels);
}
