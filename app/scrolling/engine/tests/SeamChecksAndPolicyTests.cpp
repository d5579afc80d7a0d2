// Seam path, frame checks for the controller and long-capture policy.
#include "TestFrames.h"

#include "quillora/platform/PngCodec.h"
#include "quillora/scrolling/FrameChecks.h"
#include "quillora/scrolling/LongCapturePolicy.h"
#include "quillora/scrolling/ProvenEngine.h"
#include "quillora/scrolling/SeamPath.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

using namespace quillora::scrolling;
using namespace quillora::scrolling::test;

// ---- The seam path ----

namespace {
// Sparse text on white: white is the dominant colour.
std::uint32_t sparsePixel(std::int64_t x, std::int64_t y) { return noise(x, y, 17) % 10 < 3 ? pagePixel(x, y) : rgb(255, 255, 255); }
CaptureFrame sparsePage(std::int64_t w, std::int64_t h, std::int64_t offset) {
    return makeFrame(w, h, [=](std::int64_t x, std::int64_t y) { return sparsePixel(x, y + offset); });
}
// The new frame of a travel t, with chosen pixels made to disagree.
CaptureFrame withChanges(std::int64_t w, std::int64_t h, std::int64_t t, const std::function<bool(std::int64_t, std::int64_t)>& changed) {
    return makeFrame(w, h, [=](std::int64_t x, std::int64_t y) { return changed(x, y) ? rgb(255, 0, 0) : sparsePixel(x, y + t); });
}
} // namespace

TEST(SeamPath, Guards) {
    EXPECT_FALSE(SeamPath::find(sparsePage(80, 100, 0), sparsePage(80, 100, 0), 0, 0, {}));
    EXPECT_FALSE(SeamPath::find(sparsePage(80, 100, 92), sparsePage(80, 100, 0), 92, 0, {})); // overlap 8
    EXPECT_FALSE(SeamPath::find(sparsePage(80, 100, 20), sparsePage(81, 100, 0), 20, 0, {}));
    EXPECT_FALSE(SeamPath::find(sparsePage(80, 100, 20), sparsePage(80, 100, 0), 20, 80, {})); // lo 60 >= overlap - 4 - ... (76)
}

TEST(SeamPath, AgreementGateNeedsThreeCells) {
    // Overlap 80: the gate looks at candidate rows 6 to 14 (pixel rows 24 to 58).
    auto cells = [](int count) {
        return [count](std::int64_t x, std::int64_t y) {
            return (count >= 1 && y == 40 && x == 24) || (count >= 2 && y == 40 && x == 40) || (count >= 3 && y == 44 && x == 56);
        };
    };
    const CaptureFrame previous = sparsePage(80, 100, 0);
    EXPECT_FALSE(SeamPath::find(withChanges(80, 100, 20, cells(2)), previous, 20, 0, {}));
    EXPECT_TRUE(SeamPath::find(withChanges(80, 100, 20, cells(3)), previous, 20, 0, {}));
    EXPECT_FALSE(SeamPath::find(withChanges(80, 100, 20, cells(3)), previous, 20, 0, {Range{0, 80}})); // everything excluded
}

TEST(SeamPath, FlatPathLeavesTheFrameUnpatched) {
    // On a page without a dominant colour every agreeing cell costs the same, so all groups take one row.
    const CaptureFrame previous = pageFrame(80, 100, 0);
    const CaptureFrame fresh = makeFrame(80, 100, [&](std::int64_t x, std::int64_t y) {
        return y >= 30 && y < 50 ? rgb(255, 0, 0) : pixelAt(pageFrame(80, 120, 0), x, y + 20);
    });
    auto seam = SeamPath::find(fresh, previous, 20, 0, {});
    ASSERT_TRUE(seam);
    EXPECT_EQ(seam->skip, seam->lowest);
    EXPECT_TRUE(seam->frame.pixels.sharesStorageWith(fresh.pixels));
    EXPECT_TRUE(seam->skip < 30 || seam->skip >= 50);
    EXPECT_FALSE(seam->tore);
}

TEST(SeamPath, ScreenFixedElementBarsTheRowsAboveIt) {
    // An element at rows 0 to 40 of columns 16 to 31 stays on screen while the page moves 30 rows.
    // Overlap 70: the middle is row 35 (candidate 8, row 32); the element's screen-fixed rows above
    // the middle bar the candidates up to row 32 in its groups, so their seams lie below, while
    // the other groups keep the middle.
    const std::int64_t W = 80, H = 100, t = 30;
    auto element = [](std::int64_t x, std::int64_t y) { return x >= 16 && x < 32 && y <= 40; };
    auto elementPixel = [](std::int64_t x, std::int64_t y) { return ((x + y) % 3) ? rgb(10, 10, 10) : rgb(200, 30, 30); };
    const CaptureFrame previous = makeFrame(W, H, [&](std::int64_t x, std::int64_t y) { return element(x, y) ? elementPixel(x, y) : sparsePixel(x, y); });
    const CaptureFrame fresh = makeFrame(W, H, [&](std::int64_t x, std::int64_t y) { return element(x, y) ? elementPixel(x, y) : sparsePixel(x, y + t); });
    auto seam = SeamPath::find(fresh, previous, t, 0, {});
    ASSERT_TRUE(seam);
    EXPECT_GE(seam->skip, 32);
    EXPECT_GT(seam->lowest, 32);
    // Between the highest seam and the element groups' own seam, those groups show the previous frame.
    for (std::int64_t y = seam->skip; y < seam->lowest; ++y)
        for (std::int64_t x = 16; x < 32; ++x) ASSERT_EQ(pixelAt(seam->frame, x, y), pixelAt(previous, x, y + t)) << x << "," << y;
    // Without the element nothing is barred: the path stays flat at the middle candidate (row 32).
    const CaptureFrame plain = makeFrame(W, H, [&](std::int64_t x, std::int64_t y) {
        return x >= 64 && y >= 40 && y <= 48 ? rgb(0, 0, 255) : rgb(255, 255, 255);
    });
    auto flat = SeamPath::find(plain, solidFrame(W, H, rgb(255, 255, 255)), t, 0, {});
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->skip, 32);
    EXPECT_EQ(flat->lowest, 32);
}

TEST(SeamPath, TornAtSixteenDisagreeingSamples) {
    // Two groups; every sample disagrees (16 on the path), or one sample per cell of group 1 agrees (15).
    const std::int64_t W = 16, H = 60, t = 20;
    const CaptureFrame previous = pageFrame(W, H, 0);
    const CaptureFrame allDiffer = solidFrame(W, H, rgb(255, 0, 0));
    auto torn = SeamPath::find(allDiffer, previous, t, 0, {});
    ASSERT_TRUE(torn);
    EXPECT_TRUE(torn->tore);
    const CaptureFrame oneAgrees = makeFrame(W, H, [&](std::int64_t x, std::int64_t y) {
        return x == 8 && y % 4 == 0 ? pixelAt(previous, x, y + t) : rgb(255, 0, 0);
    });
    auto whole = SeamPath::find(oneAgrees, previous, t, 0, {});
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->tore);
}

// ---- Frame checks ----

namespace {
AddHints still() { return AddHints{0, true, true, false, false}; }

CaptureFrame load(const char* name) {
    const auto image = quillora::platform::decodePngFile(std::filesystem::path(QUILLORA_FIXTURES) / "scrolling" / name);
    return CaptureFrame{image.width, image.height, SharedBytes(std::vector<std::uint8_t>(image.pixels)), ColorSpace::sRGB};
}
} // namespace

TEST(FrameChecks, TrimShortLastStep) {
    // The last join was counted as 100 rows (known) although the page moved 80: a strip of the
    // last frame changed as it came (a playing video), so at the join the frames could not
    // overrule the count, and the join was laid unproven.
    auto engineWithShortStep = [] {
        ProvenEngine e(std::nullopt, 1.0);
        e.add(pageFrame(300, 300, 0), still());
        e.add(pageFrame(300, 300, 100), still());
        AddHints h = still();
        h.known = 100;
        const CaptureFrame playing = makeFrame(300, 300, [](std::int64_t x, std::int64_t y) {
            return y >= 120 && y < 170 ? rgb(static_cast<std::uint8_t>(noise(x, y, 99)), 0, 0) : pagePixel(x, y + 180);
        });
        EXPECT_EQ(e.add(playing, h), StitchResult::appended(100));
        EXPECT_EQ(e.unprovenJoins, 1);
        return e;
    };
    ProvenEngine a = engineWithShortStep();
    EXPECT_EQ(a.trimShortLastStep(100, pageFrame(300, 300, 180)), 0); // n == lastAdded
    EXPECT_EQ(a.trimShortLastStep(25, pageFrame(300, 300, 180)), 0);  // measured 80, 5 away from 75
    const std::int64_t top = a.documentTop, body = a.assembler.fullLength;
    EXPECT_EQ(a.trimShortLastStep(24, pageFrame(300, 300, 180)), 24); // 4 away from 76
    EXPECT_EQ(a.documentTop, top - 24);
    EXPECT_EQ(a.assembler.fullLength, body - 24);
    EXPECT_TRUE(captureFramesEqual(*a.previous, pageFrame(300, 300, 180)));
    EXPECT_FALSE(a.assembler.lastSeam);
    ProvenEngine b = engineWithShortStep();
    EXPECT_EQ(b.trimShortLastStep(20, pageFrame(300, 300, 180)), 20);
    EXPECT_EQ(b.finish().height, 480);
    // A last join that took the frames' own 80 rows is right: a count a few rows off is no reason
    // to take any off.
    ProvenEngine c(std::nullopt, 1.0);
    c.add(pageFrame(300, 300, 0), still());
    c.add(pageFrame(300, 300, 100), still());
    ASSERT_EQ(c.add(pageFrame(300, 300, 180), still()), StitchResult::appended(80));
    for (std::int64_t n : {1, 2, 4}) EXPECT_EQ(c.trimShortLastStep(n, pageFrame(300, 300, 180)), 0) << n;
    EXPECT_EQ(c.finish().height, 480);
}

TEST(FrameChecks, FrameUnchanged) {
    ProvenEngine e(std::nullopt, 1.0);
    EXPECT_FALSE(e.frameUnchanged(pageFrame(300, 300, 0)));
    e.add(pageFrame(300, 300, 0), still());
    EXPECT_TRUE(e.frameUnchanged(pageFrame(300, 300, 0)));
    EXPECT_FALSE(e.frameUnchanged(pageFrame(300, 300, 50)));
    ProvenEngine narrow(std::nullopt, 1.0);
    narrow.add(pageFrame(88, 100, 0), still());
    EXPECT_TRUE(narrow.frameUnchanged(pageFrame(88, 100, 50)));
}

TEST(FrameChecks, ShowsTravelOnlyAtTheExactTravelOfTheLastJoin) {
    ProvenEngine e(std::nullopt, 1.0);
    EXPECT_FALSE(e.travelShown(pageFrame(300, 300, 120), 120, 0)) << "nothing joined yet";
    e.add(pageFrame(300, 300, 0), still());
    e.add(pageFrame(300, 300, 100), still());
    ASSERT_TRUE(e.box);
    struct Case {
        std::int64_t frameAt, travel;
        bool shows;
    };
    // From the last join at 100: the frame a glide ends on, frames still short of it or past it,
    // the page unmoved, and a travel too long to leave rows to compare.
    for (const Case& c : {Case{220, 120, true}, Case{101, 1, true}, Case{219, 120, false}, Case{221, 120, false}, Case{160, 120, false},
                          Case{100, 120, false}, Case{100, 0, false}, Case{385, 285, false}})
        EXPECT_EQ(e.travelShown(pageFrame(300, 300, c.frameAt), c.travel, 0) == c.travel, c.shows) << c.frameAt << " " << c.travel;
}

// A count a row or two off the page's step (a step measured where the frame before still had a
// row to glide, on a busy machine): the travel the frame shows within the slack, never one past it
// or one the frames do not single out.
TEST(FrameChecks, TravelShownWithinTheSlackOfTheCount) {
    ProvenEngine e(std::nullopt, 1.0);
    e.add(pageFrame(300, 300, 0), still());
    e.add(pageFrame(300, 300, 100), still());
    ASSERT_TRUE(e.box);
    struct Case {
        std::int64_t frameAt, counted, slack;
        std::optional<std::int64_t> shown;
    };
    for (const Case& c : {Case{220, 120, 2, 120}, Case{218, 120, 2, 118}, Case{222, 120, 2, 122}, Case{221, 120, 1, 121},
                          Case{217, 120, 2, std::nullopt}, Case{223, 120, 2, std::nullopt}, Case{218, 120, 0, std::nullopt},
                          Case{160, 120, 2, std::nullopt}, Case{100, 2, 2, std::nullopt}, Case{383, 281, 2, std::nullopt}})
        EXPECT_EQ(e.travelShown(pageFrame(300, 300, c.frameAt), c.counted, c.slack), c.shown) << c.frameAt << " " << c.counted << " " << c.slack;
}

// The checks read a frame's left columns and lower rows in place, where they once copied them: a
// view reads as the copy does, whatever the shift, and singles out the same travel.
TEST(FrameChecks, AViewOfAFramesColumnsAndRowsReadsAsTheirCopy) {
    // The page 37 rows on, and a strip at the right that follows no page (a bar's thumb).
    const auto frameAt = [](std::int64_t offset) {
        return makeFrame(300, 300, [offset](std::int64_t x, std::int64_t y) {
            if (x >= 280) return (y + offset * 5) % 90 < 30 ? rgb(90, 90, 90) : rgb(235, 235, 235);
            return pagePixel(x, y + offset);
        });
    };
    const CaptureFrame a = frameAt(37), b = frameAt(0);
    struct Case {
        std::int64_t top, columns;
    };
    for (const Case& c : {Case{0, 280}, Case{40, 280}, Case{0, 300}, Case{120, 150}}) {
        const Rect r{0, static_cast<double>(c.top), static_cast<double>(c.columns), static_cast<double>(300 - c.top)};
        const CaptureFrame ca = *a.crop(r), cb = *b.crop(r);
        const FrameRef va = FrameRef(a).below(c.top).leftColumns(c.columns), vb = FrameRef(b).below(c.top).leftColumns(c.columns);
        ASSERT_TRUE(va.sameSize(FrameRef(ca)));
        for (std::int64_t d : {0, 1, 36, 37, 38, 60})
            EXPECT_EQ(ProvenEngine::shiftAgreement(vb, va, d), ProvenEngine::shiftAgreement(cb, ca, d)) << c.top << " " << c.columns << " " << d;
        EXPECT_EQ(ProvenEngine::singledOut(vb, va, 30, 45), ProvenEngine::singledOut(cb, ca, 30, 45)) << c.top << " " << c.columns;
    }
    EXPECT_EQ(ProvenEngine::singledOut(FrameRef(b).leftColumns(280), FrameRef(a).leftColumns(280), 30, 45), std::optional<std::int64_t>(37));
}

// The last stretch of a long page of sparse text: the scroll bar's thumb, which moves with the
// page's position and not with its rows, lies in the rows the frames share. It takes no part in
// telling the travel.
TEST(FrameChecks, TravelShownOverlooksTheScrollBarsThumb) {
    // Lines of text every 40 rows on white, and a bar at the right whose thumb stands a quarter
    // of the page's position down the track.
    const auto frameAt = [](std::int64_t offset) {
        return makeFrame(300, 300, [offset](std::int64_t x, std::int64_t y) {
            if (x >= 286) return y >= offset / 4 && y < offset / 4 + 40 ? rgb(90, 90, 90) : rgb(235, 235, 235);
            return x < 200 && (y + offset) % 40 < 6 ? pagePixel(x, y + offset) : rgb(255, 255, 255);
        });
    };
    ProvenEngine e(std::nullopt, 1.0);
    e.add(frameAt(400), still());
    ASSERT_EQ(e.add(frameAt(580), still()).kind, StitchResult::Kind::appended);
    ASSERT_TRUE(e.box);
    // The thumb went from rows 145-185 to 175-215: in the new frame it lies in the shared rows.
    EXPECT_EQ(e.travelShown(frameAt(700), 120, 2), std::optional<std::int64_t>(120));
    EXPECT_EQ(e.travelShown(frameAt(690), 120, 2), std::nullopt) << "a glide ten rows short";
}

// The rows a page step would leave at the top of its frame, read before the step from the foot of
// the last joined frame, tell the travel where the step's join proves it: a join can rest on rows
// of detail that line up with themselves at no other shift (a short line of text beside block
// edges is enough), never on flat rows, a block of one colour, rows that repeat or a lone word.
// Claimed where the join cannot prove it, the step is taken back; not claimed where it could, the
// step costs an Up press more than it needs.
TEST(FrameChecks, RowsTellTravelWhereTheStepsJoinProvesIt) {
    const std::uint32_t white = rgb(255, 255, 255), green = rgb(50, 160, 70);
    struct Case {
        const char* name;
        std::function<std::uint32_t(std::int64_t, std::int64_t)> foot; // the frame's rows 200-299
        bool tells;
    };
    const Case cases[] = {
        {"detail", [](std::int64_t x, std::int64_t y) { return pagePixel(x, y); }, true},
        {"lines of text, a blank line between", [=](std::int64_t x, std::int64_t y) { return y % 20 < 12 ? pagePixel(x, y) : white; }, true},
        {"blank", [=](std::int64_t, std::int64_t) { return white; }, false},
        {"a block, its edge running down the rows", [=](std::int64_t x, std::int64_t) { return x < 200 ? green : white; }, false},
        {"stripes every eight rows", [](std::int64_t x, std::int64_t y) { return pagePixel(x, y % 8); }, false},
        {"a lone word", [=](std::int64_t x, std::int64_t y) { return x >= 40 && x < 64 && y >= 250 && y < 262 ? pagePixel(x, y) : white; }, false},
        {"a short line above a block, its edge running down the rows", [=](std::int64_t x, std::int64_t y) {
             if (y < 216) return x < 70 ? pagePixel(x, y) : white;
             return y >= 230 && x < 200 ? green : white;
         },
         true},
    };
    for (const Case& c : cases) {
        // A page of detail with the case's rows where the last joined frame's foot shows them, and
        // other detail below them: frames of 300 rows from page rows 0, 80 (the last join) and 280
        // (a page step of 200 rows).
        const auto page = [&](std::int64_t x, std::int64_t y) {
            if (y >= 280 && y < 380) return c.foot(x, y - 80);
            return y < 280 ? pagePixel(x, y) : pagePixel(x, y, 2);
        };
        const auto frameAt = [&](std::int64_t top) { return makeFrame(300, 300, [&](std::int64_t x, std::int64_t y) { return page(x, y + top); }); };
        ProvenEngine e(std::nullopt, 1.0);
        EXPECT_FALSE(e.rowsTellTravel(200)) << "nothing joined yet";
        e.add(frameAt(0), still());
        AddHints h = still();
        h.known = 80;
        h.recheckShort = true;
        ASSERT_EQ(e.add(frameAt(80), h), StitchResult::appended(80)) << c.name;
        EXPECT_EQ(e.rowsTellTravel(200), c.tells) << c.name;
        EXPECT_TRUE(e.rowsTellTravel(100)) << c.name << ": with detail above it";
        EXPECT_FALSE(e.rowsTellTravel(270)) << c.name << ": too few rows";
        h.known = 200;
        const bool proven = e.add(frameAt(280), h) == StitchResult::appended(200) && e.unprovenJoins == 0;
        if (c.tells) {
            EXPECT_TRUE(proven) << c.name << ": told, and the join could not prove it";
        }
    }
}

// Two frames of a Chromium page of text and coloured blocks, a page step of 487 rows apart (the
// page scrolled by a fraction of a row more or less each step, so its text is drawn a little
// softer or sharper). The matcher's coarse samples line the frames up a row short as well as at
// the travel and it took the row short, dropping one row at the join; the frames' exact agreement
// singles out 487.
TEST(FrameChecks, AJoinTakesTheTravelTheFramesAgreeOnExactlyOverTheMatchersNeighbour) {
    const CaptureFrame before = load("chromium-page-step-before.png");
    const CaptureFrame after = load("chromium-page-step-after.png");
    ASSERT_EQ(before.height, 649);
    for (const bool counted : {true, false}) {
        ProvenEngine e(std::nullopt, 1.0);
        e.add(before, still());
        AddHints hints = still();
        if (counted) {
            hints.expected = 487;
            hints.known = 487;
            hints.recheckShort = true;
        } else {
            hints.noExpectation = true;
        }
        const StitchResult r = e.add(after, hints);
        ASSERT_EQ(r.kind, StitchResult::Kind::appended) << counted;
        EXPECT_EQ(r.pixels, 487) << (counted ? "with the count" : "without a count");
    }
}

// A count far past where the page stands: a Page Down the browser never got (it came while the
// user held keys of their own), the Up presses behind it and a burst of Down counted all the same,
// 712 rows where the page moved 40. The page is sparse (a line of text in each paragraph, the
// same words but for its number, blocks of one colour, white between) and the matcher is unsure
// of its frames, but their rows line up exactly at 40 and nowhere near the count: the frames
// hold, proven, where the count laid 672 rows too many and the image was not verified.
TEST(FrameChecks, ACountTheFramesOfASparsePageContradictGivesWay) {
    const CaptureFrame page = load("chromium-sparse-page.png");
    const auto at = [&](std::int64_t top) { return *page.crop(Rect{0, static_cast<double>(top), static_cast<double>(page.width), 769}); };
    ProvenEngine e(std::nullopt, 1.0);
    e.add(at(0), still());
    AddHints h = still();
    h.known = 80;
    h.recheckShort = true;
    ASSERT_EQ(e.add(at(80), h), StitchResult::appended(80));
    h.known = 712;
    h.expected = 160;
    EXPECT_EQ(e.add(at(120), h), StitchResult::appended(40));
    EXPECT_EQ(e.unprovenJoins, 0);
    EXPECT_EQ(e.outputHeight(), 769 + 120);
}

TEST(FrameChecks, NoteFinalFrame) {
    ProvenEngine e(std::nullopt, 1.0);
    e.add(pageFrame(300, 300, 0), still());
    e.noteFinalFrame(pageFrame(300, 300, 0));
    EXPECT_FALSE(e.lastScreen); // no box yet
    e.add(pageFrame(300, 300, 100), still());
    e.add(pageFrame(300, 300, 200), still());
    e.noteFinalFrame(pageFrame(300, 300, 150)); // the page moved back
    EXPECT_FALSE(e.lastScreen);
    e.noteFinalFrame(pageFrame(300, 300, 200));
    ASSERT_TRUE(e.lastScreen);
    EXPECT_EQ(e.lastScreen->top, 200);
}

// The last screen is laid where the last join stood only when the frames show it standing there.
// A page that crept a row or two after its last join (a smooth scroll's slow end: a shift the
// matcher takes for standing still) or went beyond the matcher's reach is not laid over the
// image's end, so the image is the page's rows, each where it belongs; a screen that stands there,
// as it was or with a part changed in place, is taken.
TEST(FrameChecks, LastScreenIsTakenOnlyWhereTheFramesShowItStanding) {
    const CaptureFrame changedInPlace = makeFrame(300, 300, [](std::int64_t x, std::int64_t y) {
        return x >= 100 && x < 140 && y >= 200 && y < 240 ? rgb(250, 0, 0) : pagePixel(x, y + 600);
    });
    const struct {
        const char* what;
        CaptureFrame last;
        bool taken;
    } cases[] = {{"a row further", pageFrame(300, 300, 601), false},    {"two rows further", pageFrame(300, 300, 602), false},
                 {"a row back", pageFrame(300, 300, 599), false},       {"two rows back", pageFrame(300, 300, 598), false},
                 {"beyond the matcher", pageFrame(300, 300, 880), false}, {"standing", pageFrame(300, 300, 600), true},
                 {"changed in place", changedInPlace, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProvenEngine e(std::nullopt, 1.0);
        for (int o = 0; o <= 600; o += 100) e.add(pageFrame(300, 300, o), still());
        e.noteFinalFrame(c.last);
        EXPECT_EQ(e.lastScreen.has_value(), c.taken);
        if (c.last.pixels == changedInPlace.pixels) continue;
        const auto image = e.finish();
        ASSERT_EQ(image.height, 900);
        const CaptureFrame page = pageFrame(300, 900, 0);
        for (int y = 0; y < 900; ++y) ASSERT_EQ(0, std::memcmp(image.row(y), page.row(y), 300 * 4)) << "row " << y;
    }
}

TEST(FrameChecks, UndoSpringBack) {
    ProvenEngine e(std::nullopt, 1.0);
    for (int o = 0; o <= 600; o += 100) e.add(pageFrame(300, 300, o), still());
    const std::int64_t body = e.assembler.fullLength;
    // The bottom rows of `previous` hold content that the sprung-back frame does not show: refused.
    EXPECT_EQ(e.undoSpringBack(pageFrame(300, 300, 560)), 0);
    EXPECT_EQ(e.assembler.fullLength, body);
    EXPECT_EQ(e.undoSpringBack(pageFrame(300, 300, 600)), 0); // equal to previous
    EXPECT_EQ(e.undoSpringBack(pageFrame(300, 300, 650)), 0); // moved on, not back
}

TEST(FrameChecks, UndoSpringBackOnAPlainBottom) {
    // The page ends in plain background at row 410, so a spring-back by 40 rows loses nothing.
    auto frame = [](std::int64_t offset) {
        return makeFrame(300, 300, [offset](std::int64_t x, std::int64_t y) { return y + offset < 410 ? pagePixel(x, y + offset) : rgb(250, 250, 250); });
    };
    // A body of 300 + 20 rows would keep less than a screen after losing 40: refused.
    ProvenEngine shortBody(std::nullopt, 1.0);
    shortBody.add(frame(130), still());
    AddHints known = still();
    known.known = 20;
    EXPECT_EQ(shortBody.add(frame(150), known), StitchResult::appended(20));
    EXPECT_EQ(shortBody.undoSpringBack(frame(110)), 0);
    // A body of 300 + 100 rows keeps a screen: trimmed.
    ProvenEngine e(std::nullopt, 1.0);
    e.add(frame(50), still());
    EXPECT_EQ(e.add(frame(150), still()), StitchResult::appended(100));
    const std::int64_t top = e.documentTop;
    EXPECT_EQ(e.undoSpringBack(frame(110)), 40);
    EXPECT_EQ(e.documentTop, top - 40);
    EXPECT_EQ(e.assembler.fullLength, 360);
    EXPECT_TRUE(captureFramesEqual(*e.previous, frame(110)));
}

TEST(FrameChecks, PairQueries) {
    const CaptureFrame a = pageFrame(300, 300, 0), b = pageFrame(300, 300, 70);
    EXPECT_FALSE(contentMovedBetween(a, a));
    EXPECT_TRUE(contentMovedBetween(a, b));
    EXPECT_FALSE(contentMovedBetween(a, pageFrame(301, 300, 0)));
    EXPECT_FALSE(scrollOffsetBetween(a, a));
    EXPECT_EQ(scrollOffsetBetween(a, b), 70);
    EXPECT_EQ(scrollOffsetBetween(b, a), -70);
    EXPECT_FALSE(wideChange(a, a));
    auto columnsChanged = [&](std::int64_t first, std::int64_t last) {
        return makeFrame(100, 60, [&](std::int64_t x, std::int64_t y) {
            return (x == first || x == last) && y == 6 ? rgb(255, 0, 0) : pixelAt(a, x, y);
        });
    };
    const CaptureFrame base = makeFrame(100, 60, [&](std::int64_t x, std::int64_t y) { return pixelAt(a, x, y); });
    EXPECT_TRUE(wideChange(base, columnsChanged(0, 56)));
    EXPECT_FALSE(wideChange(base, columnsChanged(0, 52)));
    EXPECT_FALSE(changedPaneColumn(a, a));
    EXPECT_FALSE(changedPaneColumn(pageFrame(300, 8, 0), pageFrame(300, 8, 3)));
}

TEST(FrameChecks, ChangedPaneColumn) {
    // A pane at columns 100 to 299 scrolls between steady columns with vertical edges.
    auto frame = [](std::int64_t offset) {
        return makeFrame(400, 200, [offset](std::int64_t x, std::int64_t y) {
            if (x >= 100 && x < 300) return pagePixel(x, y + offset);
            return ((x / 5 + y / 7) % 2) ? rgb(20, 20, 20) : rgb(230, 230, 230);
        });
    };
    auto pane = changedPaneColumn(frame(0), frame(30));
    ASSERT_TRUE(pane);
    EXPECT_GE(pane->lower, 90);
    EXPECT_LE(pane->lower, 110);
    EXPECT_GE(pane->upper, 290);
    EXPECT_LE(pane->upper, 310);
}

namespace {
// A plain 40-column frame of `rows` rows with one vertical line at column `at` over its first
// `lineRows` rows, `step` (summed R+G+B) away from the background.
CaptureFrame lineFrame(std::int64_t at, std::int64_t rows, std::int64_t lineRows, int step) {
    return makeFrame(40, rows, [=](std::int64_t x, std::int64_t y) {
        const std::uint8_t v = static_cast<std::uint8_t>(100 + step / 3), w = static_cast<std::uint8_t>(100 + step - 2 * (step / 3));
        return x == at && y < lineRows ? rgb(v, v, w) : rgb(100, 100, 100);
    });
}

struct EdgeCase {
    const char* name;
    std::int64_t rows, lineRows; // sampled rows are 0, 3, 6, ...: 10 rows give 4 samples, 30 give 10
    int step;
    bool edge;
};
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }
class EdgeColumn : public ::testing::TestWithParam<EdgeCase> {};
} // namespace

// A column is an edge when, in at least 70 % of the sampled rows (every third), it differs by more
// than 12 (summed R+G+B) from both its neighbours two columns away.
TEST_P(EdgeColumn, SeventyPercentOfTheSampledRowsAndMoreThanTwelve) {
    const auto& c = GetParam();
    const CaptureFrame f = lineFrame(20, c.rows, c.lineRows, c.step);
    EXPECT_EQ(findEdgeColumnForward(f, 0, 40).has_value(), c.edge);
    EXPECT_EQ(findEdgeColumnStepping(f, 39, -1, -1).has_value(), c.edge);
    if (c.edge) {
        EXPECT_EQ(findEdgeColumnForward(f, 0, 40), 20);
        EXPECT_EQ(findEdgeColumnStepping(f, 39, -1, -1), 20);
    }
}

INSTANTIATE_TEST_SUITE_P(FrameChecks, EdgeColumn,
                         ::testing::Values(EdgeCase{"sevenOfTenSamples", 30, 19, 60, true}, // rows 0..18: samples 0..18 = 7
                                           EdgeCase{"sixOfTenSamples", 30, 18, 60, false}, // rows 0..17: samples 0..15 = 6
                                           EdgeCase{"everySample", 30, 30, 60, true},
                                           EdgeCase{"oneRowFrame", 1, 1, 60, true},
                                           EdgeCase{"differsByThirteen", 30, 30, 13, true},
                                           EdgeCase{"differsByTwelve", 30, 30, 12, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both searches stop short of their end column: a line standing on the end is not met, one a
// column inside is; a start on the wrong side of the end tests nothing.
TEST(FrameChecks, EdgeSearchesLeaveTheirEndColumnOut) {
    const CaptureFrame f = lineFrame(20, 30, 30, 60);
    EXPECT_FALSE(findEdgeColumnForward(f, 10, 20));
    EXPECT_EQ(findEdgeColumnForward(f, 10, 21), 20);
    EXPECT_FALSE(findEdgeColumnStepping(f, 30, 20, -1)) << "the end column is left out stepping down";
    EXPECT_EQ(findEdgeColumnStepping(f, 30, 19, -1), 20);
    EXPECT_FALSE(findEdgeColumnStepping(f, 10, 20, 1)) << "the end column is left out stepping up";
    EXPECT_EQ(findEdgeColumnStepping(f, 10, 21, 1), 20);
    EXPECT_FALSE(findEdgeColumnStepping(f, 10, 30, -1)) << "a start left of the end steps nowhere";
    EXPECT_FALSE(findEdgeColumnStepping(f, 20, 30, 0));
    EXPECT_FALSE(findEdgeColumnForward(makeFrame(4, 30, [](std::int64_t x, std::int64_t) { return x == 2 ? rgb(0, 0, 0) : rgb(200, 200, 200); }), 0, 4))
        << "a frame narrower than 5 columns has no testable column";
}

// ---- The long-capture policy ----

TEST(LongCapturePolicy, WhatIsLong) {
    EXPECT_FALSE(PasteableImage::isLong(1200, 3000));
    EXPECT_TRUE(PasteableImage::isLong(1000, 4000));
    EXPECT_FALSE(PasteableImage::isLong(1001, 4000));
    EXPECT_TRUE(PasteableImage::isLong(100, 8001));
    EXPECT_FALSE(PasteableImage::make(quillora::platform::RgbaImage(1200, 3000)));
}

TEST(LongCapturePolicy, TrySizes) {
    EXPECT_EQ(PasteableImage::firstTrySize(1000, 5000), (std::pair<std::int64_t, std::int64_t>{1000, 5000}));
    EXPECT_EQ(PasteableImage::firstTrySize(1200, 30000), (std::pair<std::int64_t, std::int64_t>{320, 8000}));
    const auto sizes = PasteableImage::trySizes(3000, 20000);
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected{{1200, 8000}, {960, 6400}, {768, 5120},
                                                                      {614, 4096},  {491, 3276}, {392, 2620}};
    EXPECT_EQ(sizes, expected);
}

TEST(LongCapturePolicy, MakesASmallerPng) {
    quillora::platform::RgbaImage image(1000, 5000);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            std::uint8_t* p = image.row(y) + x * 4;
            p[0] = static_cast<std::uint8_t>(x / 4);
            p[1] = static_cast<std::uint8_t>(y / 20);
            p[2] = 128;
            p[3] = 255;
        }
    auto result = PasteableImage::make(image);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->width, 1000);
    EXPECT_EQ(result->height, 5000);
    EXPECT_LE(result->png.size(), 3750000u);
    EXPECT_EQ(result->png[1], 'P');
}

TEST(LongCapturePolicy, DisplayLength) {
    EXPECT_DOUBLE_EQ(LongCapturePolicy::displayLength(1000, 1200), 1200);
    EXPECT_DOUBLE_EQ(LongCapturePolicy::displayLength(1000, 1400), 1400);
    EXPECT_DOUBLE_EQ(LongCapturePolicy::displayLength(1000, 20000), 20000);
    EXPECT_DOUBLE_EQ(LongCapturePolicy::displayLength(3000, 20000), 13334);
    EXPECT_DOUBLE_EQ(LongCapturePolicy::displayLength(0, 500), 2000);
    EXPECT_DOUBLE_EQ(LongCapturePolicy::displayLength(3000, 2000), 2000);
}
