// The branches of the frame add step.
#include "TestFrames.h"

#include "quillora/platform/Logger.h"
#include "quillora/testing/LogLines.h"
#include "quillora/scrolling/ProvenEngine.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

using namespace quillora::scrolling;
using namespace quillora::scrolling::test;
using quillora::platform::Logger;

namespace {


AddHints still() { return AddHints{0, true, true, false, false}; }
AddHints unsettled() { return AddHints{0, true, false, false, false}; }
AddHints scrolledHints() { return AddHints{0, true, true, false, true}; }
AddHints expecting(std::int64_t expected, bool live) { return AddHints{expected, false, true, live, true}; }

// An engine whose box covers a 300 x 300 noise page, after one join of 100 rows.
ProvenEngine joinedEngine() {
    ProvenEngine e(std::nullopt, 1.0);
    e.add(pageFrame(300, 300, 0), still());
    EXPECT_EQ(e.add(pageFrame(300, 300, 100), still()), StitchResult::appended(100));
    return e;
}

CaptureFrame randomFrame(std::int64_t w, std::int64_t h, std::uint64_t seed) {
    return makeFrame(w, h, [seed](std::int64_t x, std::int64_t y) {
        const std::uint8_t v = static_cast<std::uint8_t>(noise(x, y, seed));
        return rgb(v, static_cast<std::uint8_t>(v * 3), static_cast<std::uint8_t>(v * 7));
    });
}

} // namespace

TEST(AddStep, FirstFrameStartsAndRepeatsAreUnchanged) {
    ProvenEngine e(std::nullopt, 1.0);
    const CaptureFrame first = pageFrame(200, 200, 0);
    EXPECT_EQ(e.add(first, still()), StitchResult::started());
    EXPECT_EQ(e.add(first, still()), StitchResult::unchanged());
    EXPECT_TRUE(captureFramesEqual(*e.latest, first));
    EXPECT_EQ(e.add(pageFrame(201, 200, 0), still()), StitchResult::paused(PauseReason::dimensionsChanged));
    EXPECT_FALSE(e.box);
    EXPECT_EQ(e.outputHeight(), 200);
}

TEST(AddStep, UnsettledBoxSearchWaitsUpTo23Rows) {
    ProvenEngine e(std::nullopt, 1.0);
    e.add(pageFrame(300, 300, 0), unsettled());
    EXPECT_EQ(e.add(pageFrame(300, 300, 23), unsettled()), StitchResult::moving());
    EXPECT_FALSE(e.box);
    EXPECT_EQ(e.add(pageFrame(300, 300, 24), unsettled()), StitchResult::moving()); // 24 < 35 % of 300
    EXPECT_TRUE(e.box);
}

TEST(AddStep, BoxFromChangedRowsWhenNothingMoved) {
    quillora::testing::LogLines log;
    ProvenEngine e(std::nullopt, 1.0);
    const CaptureFrame first = pageFrame(300, 300, 0);
    e.add(first, still());
    const CaptureFrame changed = makeFrame(300, 300, [&](std::int64_t x, std::int64_t y) {
        return y >= 100 && y < 200 ? pagePixel(x, y, 77) : pixelAt(first, x, y);
    });
    EXPECT_EQ(e.add(changed, scrolledHints()), StitchResult::paused(PauseReason::contentChanged));
    ASSERT_TRUE(e.box);
    EXPECT_EQ(*e.box, (Rect{0, 100, 300, 100}));
    EXPECT_TRUE(log.contains("box top=100 bottom=200 travel=0 known=-1 measured=false settled=true"));
    // Edges where two frames differed, not where the page moved: what is joined in it is unproven.
    EXPECT_EQ(e.unprovenJoins, 1);
}

TEST(AddStep, InsufficientContentWithoutChangedRows) {
    ProvenEngine e(std::nullopt, 1.0);
    const CaptureFrame first = pageFrame(300, 300, 0);
    e.add(first, still());
    const CaptureFrame small = makeFrame(300, 300, [&](std::int64_t x, std::int64_t y) {
        return y >= 100 && y < 130 ? pagePixel(x, y, 77) : pixelAt(first, x, y);
    });
    EXPECT_EQ(e.add(small, scrolledHints()), StitchResult::paused(PauseReason::insufficientContent));
    EXPECT_FALSE(e.box);
    // Not scrolled: a small change is simply nothing new.
    EXPECT_EQ(e.add(small, still()), StitchResult::unchanged());
}

TEST(AddStep, KnownTravelCorrectsTheBoxSearch) {
    for (auto [measured, logged] : {std::pair{95, 95}, std::pair{90, 100}}) {
        quillora::testing::LogLines log;
        ProvenEngine e(std::nullopt, 1.0);
        e.add(pageFrame(300, 200, 0), still());
        AddHints h = still();
        h.known = 100;
        e.add(pageFrame(300, 200, measured), h);
        EXPECT_TRUE(log.contains("travel=" + std::to_string(logged) + " known=100")) << measured;
    }
}

TEST(AddStep, HoldShortWaitsForTheKnownTravel) {
    ProvenEngine e(std::nullopt, 1.0);
    e.add(pageFrame(300, 600, 0), still());
    AddHints h = still();
    h.known = 400;
    h.holdShort = true;
    EXPECT_EQ(e.add(pageFrame(300, 600, 370), h), StitchResult::moving());
    EXPECT_FALSE(e.box);
}

// A known travel short of what the frames tell exactly gives way to the frames, with the recheck
// (a count that fell short) or without it: rows the frames contradict are never laid.
TEST(AddStep, FramesBeyondAShortKnownTravelHold) {
    for (bool recheck : {true, false}) {
        ProvenEngine e(std::nullopt, 1.0);
        e.add(pageFrame(300, 400, 0), still());
        e.add(pageFrame(300, 400, 80), still());
        AddHints h = still();
        h.known = 80;
        h.recheckShort = recheck;
        EXPECT_EQ(e.add(pageFrame(300, 400, 194), h), StitchResult::appended(114)) << recheck;
        EXPECT_EQ(e.unprovenJoins, 0);
    }
}

// The last rows of a browser's smooth scroll may come after the join that took its frame: the
// last screen then stands a row or few below it, a travel too short for the band matcher. The
// frames prove it (every detailed row lines up there, and at no other shift of a few rows), so it
// is laid as proven; a screen that changed otherwise is not laid as such a travel.
TEST(AddStep, ARowOrFewCreptInAreJoinedFromTheFrames) {
    // An engine with one step of 100 rows joined, and the hints of the last screen after the end.
    auto afterOneStep = [](ProvenEngine& e) {
        e.add(pageFrame(300, 400, 0), still());
        EXPECT_EQ(e.add(pageFrame(300, 400, 100), still()), StitchResult::appended(100));
        AddHints last = still();
        last.known = 0;
        last.recheckShort = true;
        return last;
    };
    for (const std::int64_t creep : {1, 2, 3, 4}) {
        ProvenEngine e(std::nullopt, 1.0);
        const AddHints last = afterOneStep(e);
        EXPECT_EQ(e.add(pageFrame(300, 400, 100 + creep), last), StitchResult::appended(creep)) << creep;
        EXPECT_EQ(e.unprovenJoins, 0) << creep;
        EXPECT_EQ(e.outputHeight(), 500 + creep) << creep;
    }
    ProvenEngine e(std::nullopt, 1.0);
    const AddHints last = afterOneStep(e);
    EXPECT_NE(e.add(pageFrame(300, 400, 100, 7), last).kind, StitchResult::Kind::appended) << "another page is no travel";
    EXPECT_EQ(e.outputHeight(), 500);
}

// Presses counted past the page's end (the page stood a row past the last join and moved no
// further): a still frame there is joined by the row the frames prove, not held for the count
// (the capture could only end a row short, unproven). A frame still moving is no such proof.
TEST(AddStep, ARowCreptInHoldsOverACountThePageDidNotFollow) {
    struct Case {
        const char* name;
        std::int64_t creep;
        bool settled;
        bool appended;
    };
    for (const Case c : {Case{"oneRowStill", 1, true, true}, Case{"threeRowsStill", 3, true, true},
                         Case{"oneRowStillMoving", 1, false, false}}) {
        ProvenEngine e(std::nullopt, 1.0);
        e.add(pageFrame(300, 400, 0), still());
        ASSERT_EQ(e.add(pageFrame(300, 400, 100), still()), StitchResult::appended(100)) << c.name;
        AddHints h = c.settled ? still() : unsettled();
        h.known = 160;
        h.recheckShort = true;
        const StitchResult r = e.add(pageFrame(300, 400, 100 + c.creep), h);
        if (c.appended) {
            EXPECT_EQ(r, StitchResult::appended(c.creep)) << c.name;
            EXPECT_EQ(e.unprovenJoins, 0) << c.name;
            EXPECT_EQ(e.outputHeight(), 500 + c.creep) << c.name;
        } else {
            EXPECT_NE(r.kind, StitchResult::Kind::appended) << c.name;
            EXPECT_EQ(e.outputHeight(), 500) << c.name;
        }
    }
}

TEST(AddStep, DistanceLimitWhileLive) {
    ProvenEngine a = joinedEngine();
    EXPECT_EQ(a.add(pageFrame(300, 300, 268), expecting(100, true)), StitchResult::appended(168));
    EXPECT_EQ(a.refusedForDistance, 0);
    ProvenEngine b = joinedEngine();
    EXPECT_EQ(b.add(pageFrame(300, 300, 269), expecting(100, true)), StitchResult::appended(169));
    EXPECT_EQ(b.refusedForDistance, 1);
    EXPECT_EQ(b.lastDelta, 169);
}

TEST(AddStep, MedianRatioSetsTheLimitOutsideTheLoop) {
    ProvenEngine e = joinedEngine();
    EXPECT_FALSE(e.medianRatio());
    e.ratios = {0.9};
    EXPECT_FALSE(e.medianRatio());
    e.ratios = {1.1, 0.5, 0.9};
    EXPECT_DOUBLE_EQ(*e.medianRatio(), 0.9);
    e.ratios = {0.5, 0.9, 1.1, 1.3};
    EXPECT_DOUBLE_EQ(*e.medianRatio(), 1.1);
    e.ratios = {0.5, 0.9, 1.1};
    ProvenEngine passes = e;
    EXPECT_EQ(passes.add(pageFrame(300, 300, 220), expecting(100, false)), StitchResult::appended(120));
    EXPECT_EQ(passes.refusedForDistance, 0);
    EXPECT_EQ(e.add(pageFrame(300, 300, 221), expecting(100, false)), StitchResult::appended(121));
    EXPECT_EQ(e.refusedForDistance, 1); // 121 > 100 x 0.9 x 1.25 + 8 = 120.5
    // A confident join outside the loop records its ratio.
    EXPECT_EQ(passes.ratios.size(), 4u);
    EXPECT_DOUBLE_EQ(passes.ratios.back(), 1.2);
}

TEST(AddStep, UnsettledTravelBelowTheShareWaits) {
    ProvenEngine a = joinedEngine();
    EXPECT_EQ(a.add(pageFrame(300, 300, 200), AddHints{0, true, false, false, true}), StitchResult::moving()); // 100 < 105
    EXPECT_EQ(a.add(pageFrame(300, 300, 210), AddHints{0, true, false, false, true}), StitchResult::appended(110));
    ProvenEngine b = joinedEngine();
    EXPECT_EQ(b.add(pageFrame(300, 300, 129), AddHints{0, true, false, true, true}), StitchResult::moving()); // 29 < 30
    EXPECT_EQ(b.add(pageFrame(300, 300, 131), AddHints{0, true, false, true, true}), StitchResult::appended(31));
}

TEST(AddStep, EstimatesAreLimitedToThreeBoxHeights) {
    ProvenEngine e(std::nullopt, 1.0);
    e.add(randomFrame(200, 300, 1), still());
    AddHints h = scrolledHints();
    h.estimate = 60;
    int used = 0;
    StitchResult r = StitchResult::started();
    for (std::uint64_t seed = 2; seed < 40; ++seed) {
        r = e.add(randomFrame(200, 300, seed), h);
        if (r != StitchResult::appended(60)) break;
        ++used;
    }
    ASSERT_TRUE(e.box);
    EXPECT_EQ(e.box->height, 300);
    EXPECT_EQ(used, 15);
    EXPECT_EQ(e.estimatedRows, 900);
    EXPECT_EQ(r, StitchResult::paused(PauseReason::contentChanged));
}

TEST(AddStep, BlankStepsOnAUniformPage) {
    // The page is textured down to row 400 and plain below it.
    auto frame = [](std::int64_t offset) {
        return makeFrame(300, 300, [offset](std::int64_t x, std::int64_t y) { return y + offset < 400 ? pagePixel(x, y + offset) : rgb(250, 250, 250); });
    };
    ProvenEngine e(std::nullopt, 1.0);
    e.add(frame(0), still());
    EXPECT_EQ(e.add(frame(100), still()), StitchResult::appended(100));
    EXPECT_EQ(e.add(frame(200), still()), StitchResult::appended(100));
    EXPECT_EQ(e.add(frame(300), still()), StitchResult::appended(100));
    AddHints known = expecting(100, true);
    known.known = 100;
    EXPECT_EQ(e.add(frame(400), known), StitchResult::appended(100)); // leaving the text needs the known travel
    EXPECT_EQ(e.add(frame(450), expecting(50, true)), StitchResult::appended(50));
    EXPECT_EQ(e.blankRun, 50);
    EXPECT_EQ(e.add(frame(500), expecting(50, true)), StitchResult::appended(50));
    EXPECT_EQ(e.blankRun, 100);
    AddHints back = expecting(50, true);
    back.known = 50;
    EXPECT_EQ(e.add(frame(550), back), StitchResult::appended(50));
    EXPECT_EQ(e.blankRun, 0);
    // Without an expectation a uniform repeat is nothing new.
    EXPECT_EQ(e.add(frame(600), still()), StitchResult::unchanged());
}

TEST(AddStep, TravelOfAWholeBoxIsRefusedByTheAssembler) {
    ProvenEngine e = joinedEngine();
    const std::int64_t top = e.documentTop;
    AddHints h = expecting(300, true);
    h.known = 300;
    EXPECT_EQ(e.add(randomFrame(300, 300, 5), h), StitchResult::paused(PauseReason::contentChanged));
    EXPECT_EQ(e.documentTop, top);
}

TEST(AddStep, EarlyJoinsEndAfterSix) {
    ProvenEngine e(std::nullopt, 1.0);
    e.add(pageFrame(300, 600, 0), still());
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(e.add(pageFrame(300, 600, 30 * i), still()), StitchResult::appended(30));
    EXPECT_EQ(e.earlyJoins.size(), 6u);
    EXPECT_FALSE(e.widened);
    EXPECT_EQ(e.add(pageFrame(300, 600, 210), still()), StitchResult::appended(30));
    EXPECT_TRUE(e.earlyJoins.empty());
    EXPECT_TRUE(e.widened);
}

TEST(AddStep, EarlyJoinsEndAfterAFrameHeight) {
    ProvenEngine e(std::nullopt, 1.0);
    e.add(pageFrame(300, 300, 0), still());
    EXPECT_EQ(e.add(pageFrame(300, 300, 200), still()), StitchResult::appended(200));
    EXPECT_EQ(e.earlyJoins.size(), 1u);
    EXPECT_EQ(e.add(pageFrame(300, 300, 400), still()), StitchResult::appended(200)); // documentTop 400 >= 300
    EXPECT_TRUE(e.widened);
}

TEST(AddStep, KeptFramesEveryFifthOfTheBox) {
    ProvenEngine e(std::nullopt, 1.0);
    e.add(pageFrame(300, 300, 0), still());
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(e.add(pageFrame(300, 300, 40 * i), still()), StitchResult::appended(40));
    ASSERT_EQ(e.keptFrames.size(), 3u);
    EXPECT_EQ(e.keptFrames[0].top, 40);
    EXPECT_EQ(e.keptFrames[1].top, 120);
    EXPECT_EQ(e.keptFrames[2].top, 200);
    auto bytes = decompressKeptFrame(e.keptFrames[2].data);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, pageFrame(300, 300, 200).pixels.copy());
    std::vector<KeptFrame> many(61);
    for (int i = 0; i < 61; ++i) many[static_cast<std::size_t>(i)].top = i;
    ProvenEngine::thinKeptFrames(many);
    ASSERT_EQ(many.size(), 31u);
    for (int i = 0; i < 31; ++i) EXPECT_EQ(many[static_cast<std::size_t>(i)].top, 2 * i);
}

TEST(AddStep, RebuildReplaysTheEarlyJoinsAroundAForcedBox) {
    ProvenEngine e(std::nullopt, 1.0);
    e.add(pageFrame(300, 600, 0), still());
    e.add(pageFrame(300, 600, 50), still());
    e.add(pageFrame(300, 600, 100), still());
    const auto joins = e.earlyJoins.size();
    const Rect forced{0, 40, 300, 500};
    e.rebuild(forced);
    ASSERT_TRUE(e.box);
    EXPECT_EQ(*e.box, forced);
    EXPECT_EQ(e.earlyJoins.size(), joins);
    EXPECT_FALSE(e.relaying);
    EXPECT_FALSE(e.forcedBox);
    EXPECT_EQ(e.documentTop, 40 + 100);
    EXPECT_EQ(e.assembler.header->height, 40);
}

namespace {

// A page of numbered paragraphs (six lines of glyph-like marks on white, each paragraph's marks
// its own) between 80-row blocks of solid colour in a cycle of three; with `plainEnd`, plain from
// row 700 on, so that frames there cannot tell one travel from another.
std::uint32_t paragraphPagePixel(std::int64_t x, std::int64_t y, bool plainEnd) {
    if (plainEnd && y >= 700) return rgb(230, 240, 250);
    const std::int64_t unit = y % 200, paragraph = y / 200;
    if (unit >= 120) {
        static const std::uint32_t colours[3] = {rgb(200, 40, 40), rgb(40, 160, 60), rgb(50, 70, 200)};
        return colours[paragraph % 3];
    }
    const std::int64_t line = unit / 20, inLine = unit % 20;
    if (inLine < 4 || inLine >= 16 || x < 12 || x >= 340) return rgb(255, 255, 255);
    const bool ink = noise(static_cast<std::uint64_t>(x / 3), static_cast<std::uint64_t>(paragraph * 8 + line) * 16 + inLine / 3, 7) % 3 == 0;
    return ink ? rgb(20, 20, 30) : rgb(255, 255, 255);
}

CaptureFrame paragraphFrame(std::int64_t offset, bool plainEnd) {
    return makeFrame(360, 500, [=](std::int64_t x, std::int64_t y) { return paragraphPagePixel(x, y + offset, plainEnd); });
}

struct CountedTravelCase {
    const char* name;
    bool plainEnd;
    std::int64_t travel;  // how far the page moves a step
    std::int64_t counted; // how far the count says it moved (the known travel)
    bool recheckShort;
    bool proven; // the frames can tell the travel
};
void PrintTo(const CountedTravelCase& c, std::ostream* os) { *os << c.name; }
class CountedTravel : public ::testing::TestWithParam<CountedTravelCase> {};

} // namespace

// A count of presses that runs ahead of the page (or falls behind it) does not lay rows the frames
// contradict: where the frames tell the travel, the image is the page without a repeated or lost
// band; where they cannot tell, the joins taken from the count are marked unproven, so the image
// is never taken for a verified one.
TEST_P(CountedTravel, KnownTravelTheFramesContradictGivesWay) {
    const auto& c = GetParam();
    ProvenEngine e(std::nullopt, 1.0);
    ASSERT_EQ(e.add(paragraphFrame(0, c.plainEnd), still()), StitchResult::started());
    AddHints first{c.travel, false, true, true, true};
    const StitchResult boxFound = e.add(paragraphFrame(c.travel, c.plainEnd), first);
    if (c.proven) {
        ASSERT_EQ(boxFound, StitchResult::appended(c.travel));
    }
    std::int64_t offset = c.travel;
    for (int step = 0; step < 14; ++step) {
        offset += c.travel;
        AddHints h{c.counted, false, true, true, true, c.counted, c.counted + 32};
        h.recheckShort = c.recheckShort;
        const StitchResult r = e.add(paragraphFrame(offset, c.plainEnd), h);
        if (c.proven) {
            EXPECT_EQ(r, StitchResult::appended(c.travel)) << "step " << step;
        }
    }
    if (!c.proven) {
        EXPECT_GT(e.unprovenJoins, 0) << "joins laid on the count alone were taken as proven";
        return;
    }
    EXPECT_EQ(e.unprovenJoins, 0);
    const auto image = e.finish();
    ASSERT_EQ(image.height, 500 + offset);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < 360; ++x) {
            const std::uint8_t* p = image.row(y) + x * 4;
            const std::uint32_t got = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
            if (got != paragraphPagePixel(x, y, c.plainEnd)) FAIL() << "image row " << y << " is not the page's row " << y;
        }
}

INSTANTIATE_TEST_SUITE_P(
    AddStep, CountedTravel,
    ::testing::Values(CountedTravelCase{"countTwiceThePageStep", false, 80, 160, false, true},
                      CountedTravelCase{"countTwiceThePageStepRechecked", false, 80, 160, true, true},
                      // The travel bound made from the count (its value + 32) hides the page's step.
                      CountedTravelCase{"countHalfThePageStep", false, 160, 80, false, false},
                      CountedTravelCase{"plainRowsCannotTell", true, 80, 160, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A page whose rows from 780 to 910 repeat the 40 rows above them, seen 400 rows at a time: a
// page step of 350 rows from 430 lands in them. The band the matcher reads there lines up at each
// repeat; the rows the frames share fit the step's count (350) and one repeat short of it (310)
// equally, and the matcher's first pick (270) not at all. The join is refused (a later frame or an
// Up press decides), settled or not; it lays no rows the page did not show. Where the rows do not
// repeat, the same step joins at its count.
TEST(AddStep, ABandInRowsThatRepeatProvesNoTravel) {
    for (const bool repeats : {true, false}) {
        auto row = [repeats](std::int64_t r) { return repeats && r >= 780 && r < 910 ? 740 + (r - 740) % 40 : r; };
        auto frameAt = [&](std::int64_t offset) {
            return makeFrame(300, 400, [=](std::int64_t x, std::int64_t y) { return pagePixel(x, row(y + offset)); });
        };
        for (const bool settled : {true, false}) {
            SCOPED_TRACE(std::string(repeats ? "rows repeat" : "no repeats") + (settled ? ", settled" : ", moving"));
            ProvenEngine e(std::nullopt, 1.0);
            AddHints h;
            h.live = true;
            h.recheckShort = true;
            h.settled = true;
            h.noExpectation = true;
            e.add(frameAt(0), h);
            h.noExpectation = false;
            h.expected = 80;
            ASSERT_EQ(e.add(frameAt(80), h), StitchResult::appended(80));
            h.expected = 350;
            ASSERT_EQ(e.add(frameAt(430), h), StitchResult::appended(350));
            h.settled = settled;
            const StitchResult r = e.add(frameAt(780), h);
            if (repeats) {
                EXPECT_EQ(r, StitchResult::paused(PauseReason::ambiguousOverlap));
                EXPECT_EQ(e.outputHeight(), 830);
            } else {
                EXPECT_EQ(r, StitchResult::appended(350));
            }
            EXPECT_EQ(e.unprovenJoins, 0);
        }
    }
}

namespace {
// Text lines that repeat but for their numbers: 20-row lines of the same words, a number block at
// the left that differs from line to line, on white.
CaptureFrame repeatedLines(std::int64_t w, std::int64_t h, std::int64_t offset) {
    return makeFrame(w, h, [=](std::int64_t x, std::int64_t y) {
        const std::int64_t row = y + offset, line = row / 20, inLine = row % 20;
        if (inLine < 5 || inLine > 14) return rgb(255, 255, 255);
        bool ink;
        if (x < 48) ink = ((static_cast<std::uint64_t>(line) * 2654435761u) >> ((x / 6 + inLine) % 24) & 1u) != 0;
        else ink = ((static_cast<std::uint64_t>(x / 5) * 40503u ^ static_cast<std::uint64_t>(inLine / 3) * 2246822519u) >> 7) % 3 == 0;
        return ink ? rgb(30, 30, 30) : rgb(255, 255, 255);
    });
}

struct ShortEndCase {
    const char* name;
    bool repeatedText; // else frames that match nothing (a screen that changed all over)
    bool withEstimate;
    std::int64_t laid;    // rows the join lays; 0: it lays none
    bool unproven;        // the join counts as one the frames did not prove
};
void PrintTo(const ShortEndCase& c, std::ostream* os) { *os << c.name; }
class ShortLastStep : public ::testing::TestWithParam<ShortEndCase> {};
} // namespace

// The page's last step moves 40 rows where the mover counted 360 (the page met its end). A join
// never lays the count over frames that show another travel; where the frames show none at all,
// the rows it lays by estimate are counted as unproven, so the image is not called verified.
TEST_P(ShortLastStep, AJoinLaysWhatTheFramesProveOrCountsItUnproven) {
    const auto& c = GetParam();
    auto frame = [&](std::int64_t offset) { return repeatedLines(400, 500, offset); };
    ProvenEngine e(std::nullopt, 1.0);
    e.add(frame(0), still());
    AddHints step = expecting(360, true);
    step.scrolled = false;
    ASSERT_EQ(e.add(frame(360), step), StitchResult::appended(360));
    ASSERT_EQ(e.unprovenJoins, 0);
    const CaptureFrame last = c.repeatedText ? frame(400) : randomFrame(400, 500, 7);
    if (c.withEstimate) step.estimate = 360;
    const StitchResult r = e.add(last, step);
    if (c.laid > 0) EXPECT_EQ(r, StitchResult::appended(c.laid));
    else EXPECT_NE(r.kind, StitchResult::Kind::appended);
    EXPECT_EQ(e.unprovenJoins > 0, c.unproven);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ShortLastStep,
    ::testing::Values(ShortEndCase{"repeatedTextShowsItsTravel", true, false, 40, false},
                      ShortEndCase{"repeatedTextOverAnEstimate", true, true, 40, false},
                      ShortEndCase{"unmatchedFramesWithoutAnEstimate", false, false, 0, false},
                      ShortEndCase{"unmatchedFramesTakeTheEstimateUnproven", false, true, 360, true}),
    [](const auto& info) { return std::string(info.param.name); });
