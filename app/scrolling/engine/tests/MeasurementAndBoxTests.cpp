// Travel measurement, content box detection and fixed-column queries.
#include "TestFrames.h"

#include "quillora/scrolling/FixedColumns.h"
#include "quillora/scrolling/ProvenEngine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

using namespace quillora::scrolling;
using namespace quillora::scrolling::test;

// ---- Travel measurement ----

namespace {
// The agreement of B's rows with A's rows d lower, one pixel at a time: every second row, every
// odd column; pixels that are flat with their left neighbour in both frames and alike are left out.
double agreementWalked(const CaptureFrame& A, const CaptureFrame& B, std::int64_t d) {
    auto alike = [](std::uint32_t p, std::uint32_t q) {
        int sum = 0;
        for (int shift : {0, 8, 16}) sum += std::abs(static_cast<int>((p >> shift) & 255) - static_cast<int>((q >> shift) & 255));
        return sum <= 12;
    };
    std::int64_t counted = 0, agreeing = 0;
    for (std::int64_t y = 0; y + d < A.height; y += 2)
        for (std::int64_t x = 1; x < A.width; x += 2) {
            const std::uint32_t p = pixelAt(A, x, y + d), q = pixelAt(B, x, y);
            const bool flat = p == pixelAt(A, x - 1, y + d) && q == pixelAt(B, x - 1, y);
            if (flat && alike(p, q)) continue;
            ++counted;
            agreeing += alike(p, q);
        }
    return counted ? static_cast<double>(agreeing) / static_cast<double>(counted) : 1.0;
}
struct AgreementCase {
    std::string name;
    std::int64_t width, shift;
};
void PrintTo(const AgreementCase& c, std::ostream* os) { *os << c.name; }
class ShiftAgreement : public ::testing::TestWithParam<AgreementCase> {};
} // namespace

// Steps of 12 and 13 in single channels, alpha that differs on its own, flat runs broken by
// one pixel, on widths that leave a few odd columns after every group of eight.
TEST_P(ShiftAgreement, MatchesThePixelWalk) {
    const AgreementCase& c = GetParam();
    auto pixel = [](std::int64_t x, std::int64_t row, std::uint64_t seed) {
        const std::uint32_t n = noise(static_cast<std::uint64_t>(x / 4), static_cast<std::uint64_t>(row), seed);
        const std::uint8_t alpha = static_cast<std::uint8_t>(noise(static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(row), 5));
        const std::uint8_t base = static_cast<std::uint8_t>(100 + (n % 3) * 40);
        const std::uint8_t step = static_cast<std::uint8_t>((n >> 4) % 4 == 0 ? 12 : (n >> 4) % 4 == 1 ? 13 : 0);
        switch ((n >> 8) % 3) {
        case 0: return rgb(static_cast<std::uint8_t>(base + step), base, base, alpha);
        case 1: return rgb(base, static_cast<std::uint8_t>(base - step), base);
        default: return rgb(base, base, static_cast<std::uint8_t>(base + step), (n >> 12) % 2 ? alpha : 255);
        }
    };
    const CaptureFrame A = makeFrame(c.width, 60, [&](std::int64_t x, std::int64_t y) { return pixel(x, y, 1); });
    const CaptureFrame B = makeFrame(c.width, 60, [&](std::int64_t x, std::int64_t y) {
        return (x + y) % 5 == 0 ? pixel(x, y + c.shift, 2) : pixel(x, y + c.shift, 1);
    });
    const double walked = agreementWalked(A, B, c.shift);
    EXPECT_GT(walked, 0.0);
    EXPECT_LT(walked, 1.0);
    EXPECT_DOUBLE_EQ(ProvenEngine::shiftAgreement(A, B, c.shift), walked);
    EXPECT_DOUBLE_EQ(ProvenEngine::shiftAgreement(A, B, 0), agreementWalked(A, B, 0));
}

INSTANTIATE_TEST_SUITE_P(Widths, ShiftAgreement,
                         ::testing::Values(AgreementCase{"width_2", 2, 3}, AgreementCase{"width_9", 9, 0},
                                           AgreementCase{"width_16", 16, 5}, AgreementCase{"width_37", 37, 7},
                                           AgreementCase{"width_203", 203, 11}),
                         [](const ::testing::TestParamInfo<AgreementCase>& info) { return info.param.name; });

TEST(TravelMeasurement, UniformFramesHaveNothingToCompare) {
    const CaptureFrame a = solidFrame(200, 300, rgb(240, 240, 240));
    EXPECT_EQ(ProvenEngine::measureTravel(50, a, a), Placement::nothingToCompare());
    EXPECT_FALSE(ProvenEngine::travelCandidates(a, a, 10, 50));
}

TEST(TravelMeasurement, Windows) {
    // t = 5 on 4 rows: hi = 3 <= lo = 4.
    EXPECT_FALSE(ProvenEngine::measureTravel(5, pageFrame(64, 4, 0), pageFrame(64, 4, 5)));
    // t = 5 on 8 rows: the window 4 ... 7 is sampled (uniform frames leave nothing to compare).
    const CaptureFrame flat = solidFrame(64, 8, rgb(1, 2, 3));
    EXPECT_EQ(ProvenEngine::measureTravel(5, flat, flat), Placement::nothingToCompare());
    EXPECT_FALSE(ProvenEngine::measureTravel(5, solidFrame(64, 4, 0), solidFrame(64, 4, 0)));
}

TEST(TravelMeasurement, FindsTheTravelNearTheExpectation) {
    EXPECT_EQ(ProvenEngine::measureTravel(100, pageFrame(300, 300, 0), pageFrame(300, 300, 111)), Placement::exact(111));
    EXPECT_EQ(ProvenEngine::travelNear(100, pageFrame(300, 300, 0), pageFrame(300, 300, 92), true), Placement::exact(92));
    EXPECT_EQ(ProvenEngine::travelNear(400, pageFrame(300, 600, 0), pageFrame(300, 600, 420), true), Placement::exact(420));
    auto c = ProvenEngine::travelCandidates(pageFrame(300, 300, 0), pageFrame(300, 300, 60), 50, 70);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->front().offset, 60);
    EXPECT_DOUBLE_EQ(c->front().ratio, 1.0);
    for (std::size_t i = 1; i < c->size(); ++i) EXPECT_GE((*c)[i - 1].ratio, (*c)[i].ratio);
}

// A wide range of offsets is searched on several threads: its candidates are those each offset
// gives alone, in the same order (best agreement first, and among equals the lower offset), on a
// page whose rows repeat so that many offsets tie.
TEST(TravelMeasurement, AWideSearchFindsWhatEachOffsetFindsAloneInTheSameOrder) {
    const auto stripes = [](std::int64_t offset) {
        return makeFrame(320, 600, [offset](std::int64_t x, std::int64_t y) {
            const std::int64_t row = y + offset;
            if (row % 40 < 6) return x < 200 ? rgb(20, 20, 20) : rgb(250, 250, 250);
            return row % 97 < 3 ? pagePixel(x, row) : rgb(250, 250, 250);
        });
    };
    const CaptureFrame a = stripes(0), b = stripes(230);
    const auto wide = ProvenEngine::travelCandidates(a, b, 20, 520);
    ASSERT_TRUE(wide);
    std::vector<TravelCandidate> alone;
    for (std::int64_t o = 20; o <= 520; ++o)
        if (const auto c = ProvenEngine::travelCandidates(a, b, o, o)) alone.push_back(c->front());
    std::stable_sort(alone.begin(), alone.end(), [](const TravelCandidate& x, const TravelCandidate& y) { return x.ratio > y.ratio; });
    ASSERT_EQ(wide->size(), alone.size());
    for (std::size_t i = 0; i < alone.size(); ++i) {
        EXPECT_EQ((*wide)[i].offset, alone[i].offset) << i;
        EXPECT_EQ((*wide)[i].samples, alone[i].samples) << i;
        EXPECT_EQ((*wide)[i].agreeing, alone[i].agreeing) << i;
    }
    EXPECT_EQ(wide->front().offset, 230);
}

// How one offset is sampled: every third row, in sixteen bands (two pixels each here). A band where
// the frames differ by more than 12 is a sample; one where they agree is an agreeing sample when it
// is textured (a pixel differs from the band's first by more than 12), and nothing when flat. Rows
// that are equal byte for byte and rows that differ somewhere are both tallied here.
TEST(TravelMeasurement, SamplesEachBandOfEveryThirdRow) {
    const std::uint32_t white = rgb(250, 250, 250), ink = rgb(20, 20, 20);
    // The page's rows as A shows them three rows lower; B shows them at the top.
    auto content = [&](std::int64_t x, std::int64_t y, bool inB) -> std::uint32_t {
        const std::int64_t band = x / 2;
        const bool textured = x % 2 == 1;
        switch (y) {
        case 0: return band < 8 && textured ? ink : white; // equal rows: 8 textured bands
        case 3: return white;                              // equal and flat: nothing
        case 6:                                            // 16 textured bands, two differ
            if (inB && (band == 2 || band == 5) && textured) return white;
            if (inB && band == 7 && textured) return rgb(26, 20, 20); // 6 apart: alike
            return textured ? ink : white;
        case 9: return inB && (band == 0 || band == 15) ? ink : white; // flat in A, two differ
        case 12: return textured ? ink : white;                         // equal, all textured
        default: return (x + y) % 3 == 0 ? ink : white;                 // rows not sampled
        }
    };
    const CaptureFrame a = makeFrame(32, 18, [&](std::int64_t x, std::int64_t y) { return y < 3 ? rgb(90, 0, 0) : content(x, y - 3, false); });
    const CaptureFrame b = makeFrame(32, 18, [&](std::int64_t x, std::int64_t y) { return content(x, y, true); });
    const auto c = ProvenEngine::travelCandidates(a, b, 3, 3);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->size(), 1u);
    EXPECT_EQ(c->front().offset, 3);
    EXPECT_EQ(c->front().samples, 8 + 16 + 2 + 16);
    EXPECT_EQ(c->front().agreeing, 8 + 14 + 16);
    // Under 32 samples an offset is no candidate: without the last row, 26.
    const CaptureFrame shortA = makeFrame(32, 15, [&](std::int64_t x, std::int64_t y) { return y < 3 ? rgb(90, 0, 0) : content(x, y - 3, false); });
    const CaptureFrame shortB = makeFrame(32, 15, [&](std::int64_t x, std::int64_t y) { return content(x, y, true); });
    EXPECT_FALSE(ProvenEngine::travelCandidates(shortA, shortB, 3, 3));
}

// A band of one colour against one whose pixels stray from it: the pair is a sample where some
// pixel strays by more than 12 in its channels together, whichever way the channels share it. Two
// pixels that stray by 7 in one channel each leave the band alike; one pixel that strays by 7 in
// two channels does not, though the bands span the same colours; a difference in alpha alone is
// none. Frame A is of one colour throughout, so no band agrees as textured.
TEST(TravelMeasurement, ABandAgainstOneOfOneColourDiffersWhereAPixelStraysByMoreThanTwelve) {
    const std::uint8_t v = 200;
    const std::uint32_t base = rgb(v, v, v);
    auto content = [&](std::int64_t x, std::int64_t y) -> std::uint32_t {
        const bool second = x % 2 == 1; // each band is two pixels wide
        switch (y) {
        case 0: return second ? rgb(v, v + 7, v) : rgb(v + 7, v, v);  // alike: no sample
        case 3: return second ? rgb(v + 7, v + 7, v) : base;           // 14 apart: 16 samples
        case 6: return second ? rgb(v + 13, v, v) : base;              // 13 apart: 16 samples
        case 9: return second ? rgb(v + 6, v, v - 6) : base;           // 12 apart: alike
        case 12: return second ? rgb(v, v, v, 128) : base;             // alpha alone: alike
        default: return base;
        }
    };
    const CaptureFrame a = solidFrame(32, 18, base);
    const CaptureFrame b = makeFrame(32, 18, content);
    const auto c = ProvenEngine::travelCandidates(a, b, 3, 3);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->size(), 1u);
    EXPECT_EQ(c->front().samples, 32);
    EXPECT_EQ(c->front().agreeing, 0);
    // The same with the frames' roles swapped: B's bands of one colour, A's that stray. The first
    // row's bands are textured now (their two pixels 14 apart) and agree: 16 samples more.
    const CaptureFrame shifted = makeFrame(32, 18, [&](std::int64_t x, std::int64_t y) { return y < 3 ? base : content(x, y - 3); });
    const auto d = ProvenEngine::travelCandidates(shifted, a, 3, 3);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->front().samples, 48);
    EXPECT_EQ(d->front().agreeing, 16);
}

// Lines of detail three rows thick, each centred on a row the bands sample (every third): those
// rows agree a row either side of the travel as well as at it, and the first of the tie in the
// candidates' order was taken, a row off. The frames' exact agreement tells the travel, whichever
// way the measure is asked.
TEST(TravelMeasurement, ARowOffTheTravelThatTheSampledRowsCannotTellIsNotTaken) {
    const std::int64_t travel = 120;
    const std::int64_t centres[] = {15, 33, 48, 72};
    const auto page = [&](std::int64_t x, std::int64_t y) {
        for (std::size_t i = 0; i < std::size(centres); ++i)
            if (std::llabs(y - (travel + centres[i])) <= 1)
                return (x / static_cast<std::int64_t>(2 + i)) % 2 ? rgb(20, 20, 20) : rgb(255, 255, 255);
        return rgb(255, 255, 255);
    };
    const CaptureFrame A = makeFrame(300, 200, page);
    const CaptureFrame B = makeFrame(300, 200, [&](std::int64_t x, std::int64_t y) { return page(x, y + travel); });
    const auto candidates = ProvenEngine::travelCandidates(A, B, travel - 1, travel + 1);
    ASSERT_TRUE(candidates);
    ASSERT_EQ(candidates->size(), 3u);
    EXPECT_EQ((*candidates)[0].ratio, (*candidates)[2].ratio) << "the sampled rows tell no one of the three";
    for (const bool tight : {true, false}) {
        const auto p = ProvenEngine::travelNear(travel, A, B, tight);
        ASSERT_TRUE(p) << tight;
        ASSERT_TRUE(p->isExact()) << tight;
        EXPECT_EQ(p->rows, travel) << tight;
    }
    const auto measured = ProvenEngine::measureTravel(travel, A, B);
    ASSERT_TRUE(measured && measured->isExact());
    EXPECT_EQ(measured->rows, travel);
}

TEST(TravelMeasurement, RepeatingPatternIsAmbiguous) {
    auto periodic = [](std::int64_t offset) {
        return makeFrame(300, 300, [offset](std::int64_t x, std::int64_t y) { return pagePixel(x, (y + offset) % 20); });
    };
    EXPECT_EQ(ProvenEngine::measureTravel(40, periodic(0), periodic(40)), Placement::ambiguous());
}

TEST(TravelMeasurement, ShiftAgreementAndDifference) {
    const CaptureFrame a = pageFrame(100, 100, 0), b = pageFrame(100, 100, 10);
    EXPECT_EQ(ProvenEngine::shiftAgreement(a, b, 84), 0.0); // H - 16
    EXPECT_EQ(ProvenEngine::shiftAgreement(a, b, -1), 0.0);
    EXPECT_DOUBLE_EQ(ProvenEngine::shiftAgreement(a, b, 10), 1.0);
    EXPECT_LT(ProvenEngine::shiftAgreement(a, b, 0), 0.5);
    const CaptureFrame flat = solidFrame(100, 100, rgb(9, 9, 9));
    EXPECT_EQ(ProvenEngine::shiftAgreement(flat, flat, 0), 1.0);
    EXPECT_EQ(ProvenEngine::meanDifference(a, a), 0.0);
    EXPECT_NEAR(ProvenEngine::meanDifference(solidFrame(8, 8, rgb(0, 0, 0)), solidFrame(8, 8, rgb(255, 255, 255))), 1.0, 1e-12);
}

TEST(TravelMeasurement, BlankFrames) {
    EXPECT_TRUE(ProvenEngine::isBlank(solidFrame(100, 100, rgb(250, 250, 250)), nullptr));
    EXPECT_FALSE(ProvenEngine::isBlank(pageFrame(100, 100, 0), nullptr));
    EXPECT_FALSE(ProvenEngine::isBlank(solidFrame(32, 100, rgb(250, 250, 250)), nullptr)); // 32 columns or fewer
    EXPECT_TRUE(ProvenEngine::isBlank(solidFrame(33, 100, rgb(250, 250, 250)), nullptr));
    // Mostly flat: rows counted exceed twice the varied rows.
    const CaptureFrame few = makeFrame(100, 100, [](std::int64_t x, std::int64_t y) { return y < 48 ? pagePixel(x, y) : rgb(250, 250, 250); });
    EXPECT_TRUE(ProvenEngine::isMostlyFlat(few, 0, 100)); // 25 rows counted > 2 x 12 varied
    const CaptureFrame many = makeFrame(100, 100, [](std::int64_t x, std::int64_t y) { return y < 52 ? pagePixel(x, y) : rgb(250, 250, 250); });
    EXPECT_FALSE(ProvenEngine::isMostlyFlat(many, 0, 100)); // 25 rows counted, 13 varied
}

// ---- Content box detection ----

TEST(BoxDetection, EqualFrames) {
    const CaptureFrame a = pageFrame(200, 200, 0);
    EXPECT_FALSE(ProvenEngine::changedRows(a, a));
    EXPECT_EQ(ProvenEngine::changedColumns(a, a), (Range{0, 200}));
}

TEST(BoxDetection, ChangedRowsNeedMoreThan40) {
    const CaptureFrame a = pageFrame(100, 200, 0);
    auto changed = [&](std::int64_t from, std::int64_t to) {
        return makeFrame(100, 200, [&](std::int64_t x, std::int64_t y) { return y >= from && y < to ? pagePixel(x, y, 5) : pixelAt(a, x, y); });
    };
    EXPECT_FALSE(ProvenEngine::changedRows(a, changed(50, 90)));
    auto r = ProvenEngine::changedRows(a, changed(50, 91));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Rect{0, 50, 100, 41}));
}

TEST(BoxDetection, ChangedColumns) {
    const CaptureFrame a = pageFrame(400, 200, 0);
    auto changed = [&](std::int64_t from, std::int64_t to) {
        return makeFrame(400, 200, [&](std::int64_t x, std::int64_t y) { return x >= from && x < to ? pagePixel(x, y, 5) : pixelAt(a, x, y); });
    };
    EXPECT_EQ(ProvenEngine::changedColumns(a, changed(100, 180)), (Range{0, 400})); // narrower than a quarter
    EXPECT_EQ(ProvenEngine::changedColumns(a, changed(100, 300)), (Range{100, 300}));
    EXPECT_EQ(ProvenEngine::changedColumns(a, changed(101, 398)), (Range{104, 400}));
}

namespace {
// A page scrolled under a fixed header of `header` rows.
CaptureFrame headerPage(std::int64_t header, std::int64_t offset, std::int64_t h = 400) {
    return makeFrame(300, h, [=](std::int64_t x, std::int64_t y) { return y < header ? pagePixel(x, y, 99) : pagePixel(x, y + offset); });
}
} // namespace

TEST(BoxDetection, FindBoxHeaders) {
    EXPECT_EQ(ProvenEngine::findBox(headerPage(60, 0), headerPage(60, 100), 100, 1.0), (Rect{0, 84, 300, 316}));
    EXPECT_EQ(ProvenEngine::findBox(headerPage(0, 0), headerPage(0, 100), 100, 1.0), (Rect{0, 0, 300, 400}));
    EXPECT_EQ(ProvenEngine::findBox(headerPage(150, 0), headerPage(150, 100), 100, 1.0).minY(), 100); // cut at a quarter
    EXPECT_EQ(ProvenEngine::findBox(pageFrame(50, 3, 0), pageFrame(50, 3, 1), 1, 1.0), (Rect{0, 0, 50, 3}));
}

TEST(BoxDetection, FindBoxFooter) {
    // A fixed footer of 150 rows: taller than the travel, so its rows have counterparts.
    auto page = [](std::int64_t offset) {
        return makeFrame(300, 400, [=](std::int64_t x, std::int64_t y) { return y >= 250 ? pagePixel(x, y, 42) : pagePixel(x, y + offset); });
    };
    const Rect box = ProvenEngine::findBox(page(0), page(100), 100, 1.0);
    EXPECT_EQ(box.minY(), 0);
    EXPECT_EQ(box.maxY(), 300); // max(g - 24, H - n) with the lowest fixed row scanned at 299
}

TEST(BoxDetection, WiderBox) {
    const CaptureFrame a = headerPage(60, 0), b = headerPage(60, 100);
    EXPECT_FALSE(ProvenEngine::findWiderBox(a, b, 100, Rect{0, 84, 300, 316}, 1.0));
    EXPECT_FALSE(ProvenEngine::findWiderBox(a, b, 100, Rect{0, 0, 300, 400}, 1.0));
    EXPECT_FALSE(ProvenEngine::findWiderBox(a, b, 201, Rect{0, 150, 300, 250}, 1.0)); // H < 2t
    auto wider = ProvenEngine::findWiderBox(a, b, 100, Rect{0, 150, 300, 250}, 1.0);
    ASSERT_TRUE(wider);
    EXPECT_EQ(*wider, (Rect{0, 84, 300, 316}));
}

// ---- Fixed columns ----

TEST(FixedColumns, Constants) {
    FixedColumns a(1280, 2.0);
    EXPECT_EQ(a.bucket, 20);
    EXPECT_EQ(a.scrollbarZone, 80);
    EXPECT_EQ(a.scrollbarWidth, 36);
    EXPECT_EQ(a.scrollbarMargin, 3);
    EXPECT_EQ(a.narrowPanel, 200);
    FixedColumns b(40, 1.0);
    EXPECT_EQ(b.bucket, 1);
    EXPECT_EQ(b.scrollbarZone, 40);
    EXPECT_EQ(b.scrollbarWidth, 18);
    EXPECT_EQ(b.scrollbarMargin, 2);
    EXPECT_EQ(b.narrowPanel, 100);
    EXPECT_EQ(b.pinnedPairs.size(), 40u);
    EXPECT_TRUE(b.plain[39]);
}

namespace {
// A record whose first `fixedColumns` columns agreed in every screen comparison over the whole height.
FixedColumns withFixedColumns(std::int64_t W, std::int64_t fixedColumns) {
    FixedColumns fc(W, 1.0);
    fc.frameHeight = 100;
    fc.screenSeen.assign(static_cast<std::size_t>(W), 20);
    fc.screenAgreed.assign(static_cast<std::size_t>(W), 0);
    fc.screenHighest.assign(static_cast<std::size_t>(W), 100);
    fc.screenLowest.assign(static_cast<std::size_t>(W), 0);
    fc.screenAgreedRows.assign(100, 0);
    for (std::int64_t c = 0; c < fixedColumns; ++c) {
        fc.screenAgreed[static_cast<std::size_t>(c)] = 20;
        fc.screenHighest[static_cast<std::size_t>(c)] = 2;
        fc.screenLowest[static_cast<std::size_t>(c)] = 98;
    }
    for (auto& row : fc.screenAgreedRows) row = ~std::uint64_t(0);
    return fc;
}
} // namespace

TEST(FixedColumns, ClassifyWalk) {
    FixedColumns fc = withFixedColumns(40, 0);
    fc.screenSeen[0] = 9;
    fc.screenAgreed[0] = 9; // 9 seen: skipped
    fc.screenAgreed[1] = 20;
    fc.screenHighest[1] = 2;
    fc.screenLowest[1] = 98;
    fc.screenSeen[2] = 10;
    fc.screenAgreed[2] = 4; // 40 %: stops the walk
    fc.screenAgreed[3] = 20;
    EXPECT_EQ(fc.leftBandWidth(), 2);
    fc.screenAgreed[2] = 6; // 60 %: passed without counting
    EXPECT_EQ(fc.leftBandWidth(), 4);
}

TEST(FixedColumns, BandShareOfTheWidth) {
    EXPECT_EQ(withFixedColumns(100, 46).leftBandWidth(), 0);
    EXPECT_EQ(withFixedColumns(100, 45).leftBandWidth(), 45);
    FixedColumns right = withFixedColumns(100, 0);
    for (std::int64_t c = 90; c < 100; ++c) {
        right.screenAgreed[static_cast<std::size_t>(c)] = 20;
        right.screenHighest[static_cast<std::size_t>(c)] = 2;
        right.screenLowest[static_cast<std::size_t>(c)] = 98;
    }
    EXPECT_EQ(right.rightBand(), (Range{90, 100}));
    EXPECT_EQ(withFixedColumns(100, 0).rightBand(), (Range{0, 0}));
}

TEST(FixedColumns, NarrowBandsNeedAgreeingRows) {
    FixedColumns fc = withFixedColumns(100, 20);
    for (auto& row : fc.screenAgreedRows) row = 0;
    EXPECT_EQ(fc.leftBandWidth(), 0);
    for (int r = 0; r < 8; ++r) fc.screenAgreedRows[static_cast<std::size_t>(r)] = 1; // 8 x 200 >= 100 x 15
    EXPECT_EQ(fc.leftBandWidth(), 20);
    // Agreeing rows spanning less than a quarter are accepted only when they start in the top quarter.
    for (std::int64_t c = 0; c < 20; ++c) {
        fc.screenHighest[static_cast<std::size_t>(c)] = 30;
        fc.screenLowest[static_cast<std::size_t>(c)] = 40;
    }
    EXPECT_EQ(fc.leftBandWidth(), 0);
    for (std::int64_t c = 0; c < 20; ++c) fc.screenHighest[static_cast<std::size_t>(c)] = 25;
    EXPECT_EQ(fc.leftBandWidth(), 20);
}

TEST(FixedColumns, ScrollbarColumns) {
    FixedColumns fc(1280, 1.0); // zone 40, width 18, margin 2
    EXPECT_EQ(fc.scrollbarColumns(), (Range{0, 0}));
    auto candidates = [&](std::int64_t from, std::int64_t to) {
        std::fill(fc.checkedChanges.begin(), fc.checkedChanges.end(), 0);
        for (std::int64_t c = from; c <= to; ++c) fc.checkedChanges[static_cast<std::size_t>(c)] = 10;
    };
    candidates(1260, 1278); // 19 columns = width + 1
    EXPECT_EQ(fc.scrollbarColumns(), (Range{0, 0}));
    candidates(1261, 1278);
    EXPECT_EQ(fc.scrollbarColumns(), (Range{1259, 1280}));
    fc.followedChanges[1261] = 8; // 80 % followed the page: not a candidate
    EXPECT_EQ(fc.scrollbarColumns(), (Range{1260, 1280}));
    fc.plain[1278] = false;
    EXPECT_EQ(fc.scrollbarColumns(), (Range{1260, 1280}));
}

TEST(FixedColumns, QueriesNeedSixPairs) {
    FixedColumns fc(64, 1.0);
    fc.frameHeight = 10;
    fc.pairs = 5;
    fc.fixedLively.assign(640, 100);
    fc.standingCounts.assign(640, 100);
    fc.lowerEdgeCounts.assign(640, 0);
    EXPECT_TRUE(fc.livelyFixedRows().empty());
    EXPECT_TRUE(fc.standingRows(60).empty());
    fc.pairs = 6;
    EXPECT_EQ(fc.livelyFixedRows().size(), 10u);
    EXPECT_EQ(fc.standingRows(60).size(), 10u);
    EXPECT_EQ(fc.standsUntil(5, 5), 0);
}

TEST(FixedColumns, StandingRowsWidenAndCloseGaps) {
    FixedColumns fc(64 * 4, 1.0); // bucket 4
    fc.frameHeight = 120;
    fc.pairs = 10; // threshold 6 for 60 %; 3 for the protected rows
    fc.standingCounts.assign(64 * 120, 0);
    fc.lowerEdgeCounts.assign(64 * 120, 0);
    fc.fixedLively.assign(64 * 120, 0);
    fc.standingCounts[static_cast<std::size_t>(64 * 10 + 5)] = 6;
    fc.standingCounts[static_cast<std::size_t>(64 * 15 + 5)] = 6; // a gap of 5 rows <= 120 / 6 is closed
    fc.lowerEdgeCounts[static_cast<std::size_t>(64 * 60 + 5)] = 6; // a gap of 45 rows stays open
    const auto rows = fc.standingRows(60);
    const std::uint64_t widened = std::uint64_t(0b111) << 4;
    EXPECT_EQ(rows[10], widened);
    EXPECT_EQ(rows[12], widened);
    EXPECT_EQ(rows[15], widened);
    EXPECT_EQ(rows[30], 0u);
    EXPECT_EQ(rows[60], widened);
    // Protected rows spread each row's mask 24 rows up and down (lower edges do not count there).
    const auto protectedRows = fc.protectedRows();
    EXPECT_EQ(protectedRows[0], widened);
    EXPECT_EQ(protectedRows[39], widened);
    EXPECT_EQ(protectedRows[40], 0u);
    EXPECT_EQ(protectedRows[60], 0u);
}

TEST(FixedColumns, StandsUntil) {
    FixedColumns fc(640, 1.0); // bucket 10
    fc.frameHeight = 300;        // threshold 8
    fc.standingByPair.push_back({100, std::vector<std::uint16_t>(64, 0), std::vector<std::uint16_t>(64, 0)});
    fc.standingByPair[0].rows[2] = 8;
    fc.standingByPair[0].lowest[2] = 50;
    fc.standingByPair.push_back({300, std::vector<std::uint16_t>(64, 0), std::vector<std::uint16_t>(64, 0)});
    fc.standingByPair[1].rows[2] = 7;
    fc.standingByPair[1].lowest[2] = 90;
    EXPECT_EQ(fc.standsUntil(0, 30), 151);
    EXPECT_EQ(fc.standsUntil(30, 60), 0);
}

TEST(FixedColumns, LivelyRegions) {
    FixedColumns fc(640, 1.0); // bucket 10
    fc.frameHeight = 100;       // maxLen 60, margins of 10 rows
    fc.livelyCounts.assign(64 * 400, 0);
    for (std::int64_t r = 200; r < 230; ++r) fc.livelyCounts[static_cast<std::size_t>(64 * r + 3)] = 5;
    for (std::int64_t r = 300; r < 310; ++r) fc.livelyCounts[static_cast<std::size_t>(64 * r + 7)] = 5; // 10 rows: dropped
    const auto regions = fc.livelyRegions();
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0], (FixedColumns::LivelyRegion{190, 240, 30, 40}));
}
