// Kept frames and column history, final composition and side panels.
#include "TestFrames.h"

#include "quillora/platform/PngCodec.h"
#include "quillora/scrolling/ProvenEngine.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace quillora::scrolling;
using namespace quillora::scrolling::test;

namespace {
AddHints still() { return AddHints{0, true, true, false, false}; }
} // namespace

// ---- Kept frames and column history ----

TEST(ColumnHistory, StandingColumnsOfIdenticalFrames) {
    // Columns 0 and 1 alternate colour every row (an edge in every row); columns 2 and 3 are flat.
    const CaptureFrame f = makeFrame(4, 40, [](std::int64_t x, std::int64_t y) { return x < 2 ? (y % 2 ? rgb(0, 0, 0) : rgb(200, 200, 200)) : rgb(90, 90, 90); });
    FixedColumns fc(4, 1.0);
    fc.noteJoin(f, f, 5, 100);
    EXPECT_EQ(fc.pairs, 1);
    EXPECT_EQ(fc.tops, (std::vector<std::int64_t>{100}));
    EXPECT_EQ(fc.frameHeight, 40);
    EXPECT_EQ(fc.pinnedPairs[0], 1);
    EXPECT_EQ(fc.pinnedPairs[2], 0);
    EXPECT_FALSE(fc.plain[0]);
    EXPECT_TRUE(fc.plain[2]);
    EXPECT_EQ(fc.livelyCounts.size(), 64u * 140u);
    EXPECT_EQ(fc.movingRows.size(), 140u);
    EXPECT_EQ(fc.standingByPair.size(), 1u);
}

TEST(ColumnHistory, MovingColumnsFollowThePage) {
    const std::int64_t H = 40, t = 5;
    auto a = [](std::int64_t y) { return rgb(static_cast<std::uint8_t>(y * 6), 0, 0); };
    const CaptureFrame A = makeFrame(4, H, [&](std::int64_t, std::int64_t y) { return a(y); });
    for (auto [follow, moving] : {std::pair{10, true}, std::pair{7, false}}) {
        const CaptureFrame B = makeFrame(4, H, [&](std::int64_t, std::int64_t y) {
            if (y < follow) return a(y + t);
            if (y < 10) return rgb(0, 250, 0);
            return a(y);
        });
        FixedColumns fc(4, 1.0);
        fc.noteJoin(A, B, t, 0);
        EXPECT_EQ(fc.checkedChanges[0], 10);
        EXPECT_EQ(fc.followedChanges[0], follow);
        EXPECT_EQ(fc.movingPairs[0], moving ? 1 : 0) << follow;
        if (moving) {
            EXPECT_NE(fc.movingRows[0] & 1, 0u);
        }
    }
}

TEST(ColumnHistory, LivelyCountsSaturate) {
    const CaptureFrame A = solidFrame(4, 20, rgb(10, 10, 10));
    const CaptureFrame B = solidFrame(4, 20, rgb(200, 10, 10)); // changed in place, not with the page
    FixedColumns fc(4, 1.0);
    fc.noteJoin(A, B, 5, 0);
    EXPECT_EQ(fc.livelyCounts[0], 1);
    EXPECT_EQ(fc.fixedLively[0], 1);
    fc.livelyCounts[0] = 254;
    fc.noteJoin(A, B, 5, 0);
    fc.noteJoin(A, B, 5, 0);
    EXPECT_EQ(fc.livelyCounts[0], 255);
    EXPECT_EQ(fc.livelyCounts[64 * 15], 0); // rows beyond H - t are not examined
}

TEST(ColumnHistory, ScreenComparisons) {
    FixedColumns fc(4, 1.0);
    fc.noteJoin(pageFrame(4, 20, 0), pageFrame(4, 20, 3), 3, 0);
    fc.compareScreens(pageFrame(4, 20, 0), pageFrame(5, 20, 0), 0);
    EXPECT_TRUE(fc.screenSeen.empty());
    fc.compareScreens(pageFrame(4, 20, 0), pageFrame(4, 20, 0), 0);
    ASSERT_EQ(fc.screenSeen.size(), 4u);
    EXPECT_GT(fc.screenSeen[0], 0);
    EXPECT_EQ(fc.screenSeen[0], fc.screenAgreed[0]);
    EXPECT_EQ(fc.screenHighest.size(), 4u);
    EXPECT_EQ(fc.screenAgreedRows.size(), 20u);
}

TEST(ColumnHistory, BarFreeStripNeedsNeighbourRows) {
    // A scroll bar at columns 90 to 99 whose pixels move with the page in rows 0 to 29 of the overlap only.
    auto frame = [](std::int64_t offset, bool moved) {
        return makeFrame(100, 60, [=](std::int64_t x, std::int64_t y) {
            if (x >= 90 && (!moved || y >= 30)) return rgb(150, 150, 150);
            return pagePixel(x, y + offset);
        });
    };
    ProvenEngine none(std::nullopt, 1.0);
    none.noteBarFree(frame(0, true), frame(10, true), 10, 0);
    EXPECT_TRUE(none.barFreeRows->empty());
    ProvenEngine atZero(Range{0, 10}, 1.0);
    atZero.noteBarFree(frame(0, true), frame(10, true), 10, 0);
    EXPECT_TRUE(atZero.barFreeRows->empty());
    ProvenEngine e(Range{90, 100}, 1.0);
    e.noteBarFree(frame(0, true), frame(10, true), 10, 100);
    const auto& rows = *e.barFreeRows;
    ASSERT_EQ(rows.size(), 160u);
    // Usable rows are 0 to 19 (below them the previous frame's bar no longer shows the page);
    // a row is filled only when the 4 rows above and below it are usable too.
    EXPECT_TRUE(rows[100 + 0]);
    EXPECT_TRUE(rows[100 + 15]);
    EXPECT_FALSE(rows[100 + 16]);
    EXPECT_FALSE(rows[100 + 40]);
    EXPECT_EQ((*e.barFreeStrip)[static_cast<std::size_t>((100 + 5) * 10 + 3)], pagePixel(93, 15));
}

TEST(ColumnHistory, Bands) {
    ProvenEngine e(std::nullopt, 1.0);
    e.noteBands(100, 50, 300, 140, 160);
    EXPECT_EQ((*e.bands).at(100), (Range{0, 210}));
    EXPECT_EQ((*e.bands).at(150), (Range{140, 300}));
    e.noteBands(150, 50, 300, 20, 20); // the earlier band would be inverted (140 > 70): left as it was
    EXPECT_EQ((*e.bands).at(150), (Range{140, 300}));
    EXPECT_EQ((*e.bands).at(200), (Range{20, 300}));
}

// ---- Final composition ----

TEST(FinalComposition, WithoutABox) {
    ProvenEngine e(std::nullopt, 1.0);
    EXPECT_THROW(e.finishedPNG(), FrameException);
    EXPECT_EQ(e.outputHeight(), 0);
    const CaptureFrame first = pageFrame(40, 30, 0);
    e.add(first, still());
    EXPECT_EQ(e.outputHeight(), 30);
    try {
        e.finish();
        ADD_FAILURE();
    } catch (const FrameException& ex) {
        EXPECT_EQ(ex.error(), FrameError::empty);
    }
    const auto png = e.finishedPNG();
    auto image = quillora::platform::decodePng(png.data(), png.size());
    EXPECT_EQ(0, std::memcmp(image.row(0), first.row(0), 160));
    e.outputFlipped = true;
    const auto flippedPng = e.finishedPNG();
    image = quillora::platform::decodePng(flippedPng.data(), flippedPng.size());
    EXPECT_EQ(0, std::memcmp(image.row(0), first.row(29), 160));
    EXPECT_EQ(e.finishedFrame().height(), 30);
}

TEST(FinalComposition, BoxAtTheBottomHasNoFooter) {
    ProvenEngine e(std::nullopt, 1.0);
    for (int o = 0; o <= 300; o += 100) e.add(pageFrame(200, 300, o), still());
    EXPECT_EQ(e.box->maxY(), 300);
    EXPECT_EQ(e.outputHeight(), 600);
    const auto image = e.finish();
    EXPECT_EQ(image.height, 600);
    const CaptureFrame page = pageFrame(200, 600, 0);
    for (int y = 0; y < 600; y += 13) ASSERT_EQ(0, std::memcmp(image.row(y), page.row(y), 800)) << y;
    EXPECT_EQ(e.finishedFrame().height(), 600);
}

TEST(FinalComposition, LivePreviewPieces) {
    ProvenEngine e(std::nullopt, 1.0);
    e.add(pageFrame(200, 300, 0), still());
    auto first = e.remainderBelowBox(100, false);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->fromRow, 0);
    EXPECT_EQ(first->toRow, 120); // 80 % of 300 rows at half the width
    EXPECT_EQ(first->frame.width(), 100);
    EXPECT_EQ(e.previewShown, 240);
    EXPECT_FALSE(e.remainderBelowBox(100, false));
    e.add(pageFrame(200, 300, 100), still());
    auto next = e.remainderBelowBox(100, false);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->fromRow, 120);
    EXPECT_EQ(next->toRow, 170); // document rows 240 ... 100 + 240
    auto last = e.remainderBelowBox(100, true);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->toRow, 200);
    EXPECT_FALSE(e.remainderBelowBox(100, true));
}

// ---- Side panels ----

TEST(SidePanels, SampledAgreement) {
    // 20 rows x 30 columns: 10 x 10 = 100 samples.
    const CaptureFrame a = pageFrame(30, 20, 0);
    auto withDifferences = [&](int count) {
        return makeFrame(30, 20, [&](std::int64_t x, std::int64_t y) {
            const bool sample = y % 2 == 0 && x % 3 == 0 && y / 2 < count && x == 0;
            return sample ? rgb(255, 0, 255) : pixelAt(a, x, y);
        });
    };
    EXPECT_TRUE(sampledPixelAgreement(a, withDifferences(2), 0, 30));
    EXPECT_FALSE(sampledPixelAgreement(a, withDifferences(3), 0, 30));
    EXPECT_FALSE(sampledPixelAgreement(a, a, 5, 5));
    EXPECT_FALSE(sampledPixelAgreement(a, pageFrame(31, 20, 0), 0, 30));
}

TEST(SidePanels, StoredPanelImages) {
    ProvenEngine e(std::nullopt, 1.0);
    EXPECT_TRUE(e.sidePanelColumns().empty());
    EXPECT_FALSE(e.bandStands(0, 10));
    auto image = [](std::int64_t w) { return pageFrame(w, 50, 0).pixels; };
    e.storePanelImage(0, 200, 200, 50, image(200), ColorSpace::sRGB);
    e.storePanelImage(0, 201, 201, 50, image(201), ColorSpace::sRGB);
    e.storePanelImage(0, 200, 200, 50, image(200), ColorSpace::sRGB);
    ASSERT_EQ(e.panelImages.size(), 2u);
    EXPECT_EQ(e.panelImages[0].columns, (Range{0, 201}));
    EXPECT_EQ(e.panelImages[1].columns, (Range{0, 200}));
}

TEST(SidePanels, FlippedCapturesTreatBandsAsChanging) {
    ProvenEngine e(std::nullopt, 1.0);
    e.add(pageFrame(100, 100, 0), still());
    e.add(pageFrame(100, 100, 0), still());
    EXPECT_TRUE(e.bandStands(0, 50));
}

// Pages whose rows come in blocks of one height (7 rows here, 24 or 32 on many real pages) moved by
// a whole number of blocks: the scrolled columns' edges then fall where they fell a screen before,
// as a fixed pane's do. A pane that stands is still told apart from them, and a page without one
// gets no band.
struct RepeatingCase {
    std::string name;
    int paneSide; // -1 left, 1 right, 0 none
    std::int64_t step;
};
void PrintTo(const RepeatingCase& c, std::ostream* os) { *os << c.name; }

class RepeatingRows : public ::testing::TestWithParam<RepeatingCase> {};

TEST_P(RepeatingRows, AStandingPaneIsABandAndTheRestScrolls) {
    const RepeatingCase& c = GetParam();
    const std::int64_t W = 400, H = 300, pane = 100, steps = 8;
    // Blocks of 7 x 13 pixels coloured from a hash of their place, with a dark rule every 97 rows.
    auto blocks = [](std::int64_t x, std::int64_t y, std::uint64_t seed) {
        if (y % 97 == 0) return rgb(20, 20, 20);
        const std::uint32_t n = noise(static_cast<std::uint64_t>(x / 13), static_cast<std::uint64_t>(y / 7), seed);
        return rgb(static_cast<std::uint8_t>(80 + (n & 127)), static_cast<std::uint8_t>(80 + ((n >> 8) & 127)),
                   static_cast<std::uint8_t>(80 + ((n >> 16) & 127)));
    };
    const Range paneColumns = c.paneSide < 0 ? Range{0, pane} : c.paneSide > 0 ? Range{W - pane, W} : Range{0, 0};
    auto screen = [&](std::int64_t offset) {
        return makeFrame(W, H, [&](std::int64_t x, std::int64_t y) {
            return x >= paneColumns.lower && x < paneColumns.upper ? blocks(x, y, 2) : blocks(x, y + offset, 1);
        });
    };
    // A short first step finds the box, as a capture's first steps do; the long ones follow.
    const std::int64_t firstStep = 70;
    ProvenEngine e(std::nullopt, 1.0);
    EXPECT_EQ(e.add(screen(0), still()), StitchResult::started());
    ASSERT_EQ(e.add(screen(firstStep), still()), StitchResult::appended(firstStep));
    const std::int64_t end = firstStep + steps * c.step;
    // Each long step is counted as the keys route counts a page step: about what it moved.
    const AddHints counted{c.step, false, true, true, false};
    for (std::int64_t at = firstStep + c.step; at <= end; at += c.step) ASSERT_EQ(e.add(screen(at), counted), StitchResult::appended(c.step)) << "at " << at;
    e.noteFinalFrame(screen(end));
    const std::vector<Range> bands = e.sidePanelColumns();
    if (c.paneSide == 0) EXPECT_TRUE(bands.empty());
    else EXPECT_EQ(bands, std::vector<Range>{paneColumns});
    // The page's columns come out as the page, row for row (the right 40 columns, where a frame
    // without a given bar is searched for one, are left out).
    const auto image = e.finish();
    ASSERT_EQ(image.height, H + end);
    std::int64_t wrong = 0;
    for (std::int64_t y = 0; y < image.height; ++y)
        for (std::int64_t x = 0; x < W - 40; ++x) {
            if (x >= paneColumns.lower && x < paneColumns.upper) continue;
            const std::uint8_t* p = image.row(static_cast<int>(y)) + x * 4;
            const std::uint32_t expected = blocks(x, y, 1);
            if (std::memcmp(p, &expected, 3) != 0) {
                ++wrong;
                break;
            }
        }
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(SidePanels, RepeatingRows,
                         ::testing::Values(RepeatingCase{"paneLeftStepOfWholeBlocks", -1, 7 * 33}, RepeatingCase{"paneRightStepOfWholeBlocks", 1, 7 * 33},
                                           RepeatingCase{"paneLeftStepBetweenBlocks", -1, 7 * 33 - 3}, RepeatingCase{"noPaneStepOfWholeBlocks", 0, 7 * 33}),
                         [](const auto& info) { return info.param.name; });
