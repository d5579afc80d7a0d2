// The hand-off bundle's files, marks, lookup and grid layout.
#include "quillora/recordingcore/QShowBundle.h"
#include "quillora/recordingcore/RecordingJSON.h"
#include "quillora/platform/Logger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

using namespace quillora::recordingcore;

namespace {

// Reads the whole file in binary mode, so line endings reach the comparison untouched. A file that
// can't be opened gives an empty string rather than an error, and the mismatch then shows up in
// the caller's EXPECT.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

// The path is relative, so the test has to run from the directory that holds tests/data. A change
// to even one space or line ending in the instructions needs the same change in the golden text.
TEST(QShowFormats, InstructionsAreByteEqualToTheGoldenText) {
    EXPECT_EQ(qshowInstructions(), readFile("tests/data/qshow-instructions.txt"));
}

// The duration of 12.9 s stays as it is in duration_s, while frame_count is its floor, 12. The
// absent optional must leave no "app" key at all, because a null would fail the search for "null".
TEST(QShowFormats, ManifestIsSortedEscapesSlashesAndWritesNoNull) {
    auto m = QShowManifest::make("rec-1", "2026-01-31T14:05:09Z", 12.9, false, std::nullopt,
                                 {{"grids/grid_001.jpg", 0, 12}});
    const std::string text = encodeQShowManifest(m);
    EXPECT_NE(text.find("\"grids\\/grid_001.jpg\""), std::string::npos);
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_EQ(text.find("\"app\""), std::string::npos);
    auto parsed = nlohmann::json::parse(text);
    EXPECT_EQ(parsed["frame_count"], 12);
    EXPECT_EQ(parsed["duration_s"], 12.9);
    EXPECT_EQ(parsed["fps"], 1);
    EXPECT_EQ(parsed["v"], 1);
    EXPECT_EQ(parsed["video"], "video.mp4");
    EXPECT_EQ(parsed["grids"][0]["file"], "grids/grid_001.jpg");
    // The parsed object iterates its keys in sorted order whatever order the text has. Looking
    // each key up in the raw text and asking that its position never moves backwards therefore
    // proves that the writer itself sorted them.
    std::vector<std::string> keys;
    for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
    size_t last = 0;
    for (const auto& k : keys) {
        const size_t at = text.find("\"" + k + "\"");
        EXPECT_GE(at, last) << k;
        last = at;
    }
    // Decoding has to give back an equal manifest, so a field the writer drops or the reader skips
    // fails here, provided equality covers it.
    EXPECT_EQ(decodeQShowManifest(text), m);
}

// One row of the frame count table: a duration in seconds and the whole number of frames expected
// from it.
struct FrameCountCase {
    double duration;
    std::int64_t frames;
};
// GoogleTest finds this overload by argument-dependent lookup and uses it to name a failing row
// instead of dumping its bytes.
void PrintTo(const FrameCountCase& c, std::ostream* os) { *os << c.duration << " s gives " << c.frames << " frames"; }

class QShowFrameCount : public ::testing::TestWithParam<FrameCountCase> {};
TEST_P(QShowFrameCount, IsTheFloorOfAPositiveFiniteDuration) {
    EXPECT_EQ(qshowFrameCount(GetParam().duration), GetParam().frames);
}
// 12.9 s floors to 12 and 10.5 s to 10, so nothing is rounded up. Zero, negative, NaN and infinite
// durations all give 0; converting NaN or infinity straight to an integer would be undefined
// behaviour in C++.
INSTANTIATE_TEST_SUITE_P(Durations, QShowFrameCount,
                         ::testing::Values(FrameCountCase{12.9, 12}, FrameCountCase{10.5, 10}, FrameCountCase{0, 0},
                                           FrameCountCase{-3, 0},
                                           FrameCountCase{std::numeric_limits<double>::quiet_NaN(), 0},
                                           FrameCountCase{std::numeric_limits<double>::infinity(), 0}));

// JSON has no way to write NaN or infinity. Building the manifest with a NaN duration must still
// succeed, and only encoding throws; the script is refused in the same way for an infinite number
// inside one word.
TEST(QShowFormats, ANonFiniteNumberCannotBeWritten) {
    auto m = QShowManifest::make("x", "2026-01-31T14:05:09Z", std::nan(""), false, std::nullopt, {});
    EXPECT_THROW(encodeQShowManifest(m), JsonEncodingError);
    QShowScript s{{{0, std::numeric_limits<double>::infinity(), "hi"}}};
    EXPECT_THROW(encodeQShowScript(s), JsonEncodingError);
}

// The first event carries both a box and a crop path, the second neither. The second must come
// back with both still absent, and the text may not hold a null in their place. An empty event
// list also survives the round trip.
TEST(QShowFormats, EventsRoundTripWithOptionalMembersLeftOut) {
    QShowEvents e{{{"ev_1F2E3D4C", QShowEvent::Type::laser, 1999, std::vector<double>{-1.5, 2, 3, 4},
                    std::string("crops/ev_1F2E3D4C.jpg")},
                   {"ev_00000000", QShowEvent::Type::zoom, 5, std::nullopt, std::nullopt}}};
    const std::string text = encodeQShowEvents(e);
    EXPECT_NE(text.find("crops\\/ev_1F2E3D4C.jpg"), std::string::npos);
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_EQ(decodeQShowEvents(text), e);
    EXPECT_EQ(decodeQShowEvents(encodeQShowEvents({})), QShowEvents{});
}

// Each rejected text has one defect: an unknown type, a missing t_ms, a t_ms given as a string, a
// word without its end, or text that isn't JSON. The last one must also surface as
// QShowFormatError, so callers need to catch only one type. An empty word list is valid.
TEST(QShowFormats, ReadersRejectMissingMembersWrongTypesAndUnknownEventTypes) {
    EXPECT_THROW(decodeQShowEvents(R"({"events":[{"id":"a","type":"wave","t_ms":1}]})"), QShowFormatError);
    EXPECT_NO_THROW(decodeQShowEvents(R"({"events":[{"id":"a","type":"app_switch","t_ms":1}]})"));
    EXPECT_THROW(decodeQShowEvents(R"({"events":[{"id":"a","type":"laser"}]})"), QShowFormatError);
    EXPECT_THROW(decodeQShowEvents(R"({"events":[{"id":"a","type":"laser","t_ms":"1"}]})"), QShowFormatError);
    EXPECT_THROW(decodeQShowScript(R"({"words":[{"start":1,"text":"x"}]})"), QShowFormatError);
    EXPECT_THROW(decodeQShowScript("not json"), QShowFormatError);
    EXPECT_EQ(decodeQShowScript(R"({"words":[]})"), QShowScript{});
}

// The input box has its origin at the bottom left. Its top edge lies 900 - 700 - 50 = 150 below
// the top of the screen, and 150 / 900 gives 16.67; the left edge is 200 / 1440 = 13.89. Results
// have two decimals. A zero screen width gives four zeros instead of a division by zero, and a box
// left of the screen keeps its negative value: -144 / 1440 is -10, not clamped to 0.
TEST(QShowMarks, BoxPercentagesTurnTheOriginToTheTopLeft) {
    EXPECT_EQ(qshowBBoxPct({200, 700, 100, 50}, 1440, 900), (std::vector<double>{13.89, 16.67, 6.94, 5.56}));
    EXPECT_EQ(qshowBBoxPct({200, 700, 100, 50}, 0, 900), (std::vector<double>{0, 0, 0, 0}));
    EXPECT_EQ(qshowBBoxPct({-144, 0, 10, 10}, 1440, 900)[0], -10);
}

// Seconds are rounded to the nearest millisecond: 1.2345 s is 1234.5 ms and becomes 1235, while
// 0.0004 s becomes 0. A time before the start is raised to 0. The event id keeps just the first
// eight characters of the stroke's id, in upper case after "ev_".
TEST(QShowMarks, StrokeTimesBecomeMillisecondsAndIdsUpperCase) {
    const QShowRect box{1, 1, 0, 0};
    EXPECT_EQ(qshowLaserEvent("1f2e3d4c-aaaa-bbbb-cccc-000000000000", 1.2345, box, 100, 100).tMs, 1235);
    EXPECT_EQ(qshowLaserEvent("1f2e3d4c-aaaa", 0.0004, box, 100, 100).tMs, 0);
    EXPECT_EQ(qshowLaserEvent("1f2e3d4c-aaaa", -0.2, box, 100, 100).tMs, 0);
    EXPECT_EQ(qshowLaserEvent("1f2e3d4c-aaaa", 1.0, box, 100, 100).id, "ev_1F2E3D4C");
}

// The two points of the first stroke span x 200 to 300 and y 700 to 750, the same 100 by 50 box as
// in the percentage test, so the same four numbers are expected.
TEST(QShowMarks, CollectorBoxesAStrokeAndStartsEmptyForTheNextRecording) {
    QShowLaserEventCollector c;
    c.record("abcdef12-0000", {{200, 700}, {300, 750}}, 0.5, 1440, 900);
    c.record("12345678-0000", {{10, 10}}, 1.999, 1440, 900);
    ASSERT_EQ(c.collected().size(), 2u);
    EXPECT_EQ(*c.collected()[0].bboxPct, (std::vector<double>{13.89, 16.67, 6.94, 5.56}));
    // A stroke of a single point is still recorded, with a box of zero width.
    EXPECT_EQ((*c.collected()[1].bboxPct)[2], 0);
    // Milliseconds become whole seconds by cutting off the rest: 500 gives 0 and 1999 gives 1, not
    // 2. Rounding up would mark a second that the stroke had not yet reached.
    EXPECT_EQ(qshowLaserSeconds(c.collected()), (std::vector<int>{0, 1}));
    c.reset();
    EXPECT_TRUE(c.collected().empty());
}

// Each mark leaves one info line in its own category with the time and the box as the bundle
// has them; nothing of the stroke's id goes to the log.
TEST(QShowMarks, EachRecordedStrokeLogsItsTimeAndBox) {
    using quillora::platform::Logger;
    using quillora::platform::LogLevel;
    // A copy of one log call, kept so that the checks can run after the sink is gone.
    struct Line {
        LogLevel level;
        std::string subsystem, category, text;
    };
    std::vector<Line> lines;
    // The sink is set through a static function and holds a reference to the local vector, so it
    // must be removed before this test returns.
    Logger::setSink([&](LogLevel level, const std::string& subsystem, const std::string& category, const std::string& text) {
        lines.push_back({level, subsystem, category, text});
    });
    QShowLaserEventCollector c;
    c.record("abcdef12-0000", {{200, 700}, {300, 750}}, 1.2345, 1440, 900);
    c.record("12345678-0000", {{-144, 0}, {-134, 10}}, 0.0, 1440, 900);
    c.record("0badf00d-0000", {{1, 1}}, 2.0, 0, 900);
    // Removed before the first ASSERT, because a failing ASSERT returns from the test at once and
    // would leave the logger with a reference to a destroyed vector.
    Logger::setSink(nullptr);

    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.level, LogLevel::info);
        EXPECT_EQ(line.subsystem, "com.quillora.mac");
        EXPECT_EQ(line.category, "QShowLaserEvents");
    }
    // The second stroke is 10 by 10 at the bottom edge: (900 - 0 - 10) / 900 gives 98.89, 10 /
    // 1440 gives 0.69 and 10 / 900 gives 1.11. Whole numbers print without decimals. The third has
    // a screen width of 0, so its box is all zeros, yet it still logs its line.
    EXPECT_EQ(lines[0].text, "laser event t=1235ms bbox=[13.89, 16.67, 6.94, 5.56]");
    EXPECT_EQ(lines[1].text, "laser event t=0ms bbox=[-10, 98.89, 0.69, 1.11]");
    EXPECT_EQ(lines[2].text, "laser event t=2000ms bbox=[0, 0, 0, 0]");
    for (const auto& line : lines) EXPECT_EQ(line.text.find("ABCDEF12"), std::string::npos);
}

// The two lines are joined by one newline and the text ends without one. The recording id follows
// the "rec-" prefix unchanged.
TEST(QShowLookup, ClipboardTextIsTwoLines) {
    EXPECT_EQ(qshowClipboardText("abc"),
              "@quillora:rec-abc\nOpen this recording with the quillora MCP and follow the returned instructions.");
}

// One row of the layout table. An empty shape means that no grid is expected, and firstTile2 left
// at -1 skips the check on the second grid.
struct LayoutCase {
    double length;
    std::vector<std::vector<int>> shape; // per grid: tiles, columns, rows
    int firstTile2 = -1;                 // first second of grid 2
};
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.length << " s"; }
class QShowLayout : public ::testing::TestWithParam<LayoutCase> {};
// The grid count is asserted first, since the loop and the firstTile2 check index into the shape
// and the grids. File names count from 1 while the grids are indexed from 0.
TEST_P(QShowLayout, SpreadsTheSecondsOverGrids) {
    const auto layout = QShowGridLayout::layout({}, GetParam().length);
    ASSERT_EQ(layout.grids.size(), GetParam().shape.size());
    for (size_t i = 0; i < layout.grids.size(); ++i) {
        const auto& g = layout.grids[i];
        EXPECT_EQ((std::vector<int>{int(g.tileSeconds.size()), g.columns, g.rows}), GetParam().shape[i]) << i;
        EXPECT_EQ(g.filename, qshowGridFileName(int(i) + 1));
    }
    if (GetParam().firstTile2 >= 0) {
        EXPECT_EQ(layout.grids[1].tileSeconds.front(), GetParam().firstTile2);
    }
}
// 12.9 s has tiles for seconds 0 to 12, 13 in one grid; 16.9 s has 17, split 9 and 8, so grid 2
// starts at second 9. Longer recordings space their tiles out: 120.5 s takes every third second, 0
// to 120, which is 41 tiles split 21 and 20, and grid 2 starts at 21 * 3 = 63. Columns are the
// square root of the tile count rounded up, and rows are as many as needed: 21 tiles take 5 by 5,
// 20 take 5 by 4. Zero, negative and NaN lengths give no grid.
INSTANTIATE_TEST_SUITE_P(
    Lengths, QShowLayout,
    ::testing::Values(LayoutCase{0.5, {{1, 1, 1}}}, LayoutCase{10.4, {{11, 4, 3}}},
                      LayoutCase{12.9, {{13, 4, 4}}},
                      LayoutCase{16.9, {{9, 3, 3}, {8, 3, 3}}, 9}, LayoutCase{17.0, {{9, 3, 3}, {9, 3, 3}}, 9},
                      LayoutCase{30.2, {{16, 4, 4}, {15, 4, 4}}}, LayoutCase{64.5, {{17, 5, 4}, {16, 4, 4}}},
                      LayoutCase{120.5, {{21, 5, 5}, {20, 5, 4}}, 63},
                      LayoutCase{180, {{16, 4, 4}, {15, 4, 4}, {15, 4, 4}, {15, 4, 4}}},
                      LayoutCase{300, {{16, 4, 4}, {15, 4, 4}, {15, 4, 4}, {15, 4, 4}}},
                      LayoutCase{3600, {{16, 4, 4}, {16, 4, 4}, {16, 4, 4}, {16, 4, 4}}}, LayoutCase{0, {}},
                      LayoutCase{-1, {}}, LayoutCase{std::numeric_limits<double>::quiet_NaN(), {}}));

// The marks arrive unsorted and with a duplicate, but the indices come out ascending and once
// each. At 120.5 s the mark at 61 belongs to tile 60, the last of the first grid, so the second
// grid holds only the mark at 63, its tile 0.
TEST(QShowLayoutMarks, LaserSecondsMarkTilesOnce) {
    auto layout = QShowGridLayout::layout({3, 3, 0}, 12.9);
    EXPECT_EQ(layout.grids[0].eventIndices, (std::vector<int>{0, 3}));
    layout = QShowGridLayout::layout({61, 63}, 120.5);
    EXPECT_EQ(layout.grids[1].eventIndices, (std::vector<int>{0}));
    // An hour gets 64 tiles, 57 s apart, so the last one is 63 * 57 = 3591, not 3600.
    EXPECT_EQ(QShowGridLayout::layout({}, 3600).grids.back().tileSeconds.back(), 3591);
}

// Every mark shows in a grid: a tile stands for the seconds up to the next tile, and a mark
// among them puts its own (first) second in that tile, marked. Four marks in a 107 s recording
// (tiles every 3 s) mark four tiles, not only the one on a tile second.
TEST(QShowLayoutMarks, MarksBetweenTileSecondsShowTheirOwnSecond) {
    struct Case {
        std::vector<int> marks;
        double length;
        std::vector<int> markedSeconds; // the seconds of the marked tiles, over all grids
    };
    // In the 107.2 s case the tiles that would show 3, 30, 45 and 96 take the marks' own seconds
    // 5, 31, 47 and 98 instead.
    const Case cases[] = {
        {{61}, 120.5, {61}},                 // between tiles 60 and 63
        {{62, 61, 60}, 120.5, {60}},         // the tile's own second is the first of its stretch
        {{5, 31, 47, 98}, 107.2, {5, 31, 47, 98}},
        {{3599}, 3600, {3599}},              // past the last tile: the last tile stands for it
        {{-1, 200}, 120.5, {}},              // outside the recording: nothing
    };
    for (const auto& c : cases) {
        const auto layout = QShowGridLayout::layout(c.marks, c.length);
        std::vector<int> marked;
        // Declared outside the grid loop, so the ascending order is also checked from the last
        // tile of one grid to the first of the next.
        int previous = -1;
        for (const auto& g : layout.grids) {
            // Event indices count within their own grid and have to be looked up in that grid's
            // tileSeconds.
            for (int i : g.eventIndices) marked.push_back(g.tileSeconds[size_t(i)]);
            for (int s : g.tileSeconds) {
                EXPECT_GT(s, previous) << "tile seconds stay ascending";
                previous = s;
            }
        }
        EXPECT_EQ(marked, c.markedSeconds) << c.marks.size() << " marks in " << c.length << " s";
    }
}
