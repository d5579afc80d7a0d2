/*
 * Fills a manifest writer with samples, speech, strokes, chapters and pauses, encodes it and
 * compares the resulting JSON. Apart from the colour table and the flush test, the tests share a
 * fixture that parses the encoded text and takes the current time as seconds after a fixed start,
 * so the wall clock plays no part. The flush test writes to a real folder to check both
 * replacement and failure. Together they fix the rounding, the second an item lands in, the order
 * of chapters and the handling of non-finite numbers.
 */
#include "quillora/recordingcore/RecordingJSON.h"
#include "quillora/recordingcore/RecordingManifestWriter.h"

#include "quillora/platform/AtomicFile.h"

#include "ReadOnlyFolder.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace quillora::recordingcore;
using nlohmann::json;
namespace Overlay = quillora::recordingcore::RecordingAnnotationOverlay;

namespace {

// The instant is 21:30:00 UTC, which startedAt must show whatever the machine's time zone.
Clock::time_point startInstant() {
    using namespace std::chrono;
    return time_point_cast<Clock::duration>(sys_days{year{2026} / December / 12} + hours{21} + minutes{30});
}

// Turns seconds after the start into a clock time, cutting what is finer than the clock's tick.
Clock::time_point at(double seconds) {
    return startInstant() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

struct Fixture {
    // The last part of this path becomes the manifest's id. The fixture encodes in memory and does
    // not flush.
    RecordingManifestWriter writer{"/tmp/Quillora Recording 2026-12-12 at 21.30.00", startInstant(), std::nullopt};
    // nowSeconds matters for a pause that is still open, which is closed at this time in the
    // output.
    json encode(double nowSeconds = 0) { return json::parse(writer.encodedManifest(at(nowSeconds))); }
};

Overlay::Stroke stroke(Overlay::Tool tool, std::vector<ScreenPoint> points, Overlay::StrokeColor color = {1, 0.5, 0, 1}) {
    Overlay::Stroke s;
    s.id = QUuid::createUuid();
    s.tool = tool;
    s.points = std::move(points);
    // One time per point, so the two lists stay equally long.
    s.pointTimes.assign(s.points.size(), 0);
    s.color = color;
    s.lineWidth = 4;
    return s;
}

ContextSnapshot sample(double t, std::string app, std::string title = "Window") {
    return {t, std::move(app), std::move(title), std::nullopt, std::nullopt};
}

} // namespace

TEST(RecordingManifest, WritesTheFixedTopLevelFields) {
    Fixture f;
    f.writer.duration = 12.345;
    const json m = f.encode();
    EXPECT_EQ(m["schema"], 1);
    EXPECT_EQ(m["id"], "Quillora Recording 2026-12-12 at 21.30.00");
    EXPECT_EQ(m["startedAt"], "2026-12-12T21:30:00Z");
    // Durations are rounded to two decimals, so 12.345 becomes 12.35.
    EXPECT_EQ(m["duration"], 12.35);
    EXPECT_TRUE(m["title"].is_null());
    EXPECT_EQ(m["titleSource"], "none");
    EXPECT_TRUE(m["summary"].is_null());
    EXPECT_EQ(m["summarySource"], "none");
    EXPECT_EQ(m["assets"], json::parse(R"({"video":"video.mp4","thumbs":"thumbs","manifest":"manifest.json"})"));
    // An unset trim is written as null, while an unset backdrop leaves its key out. contains()
    // comes first because indexing a const json with a missing key is undefined.
    EXPECT_TRUE(m.contains("trim") && m["trim"].is_null());
    EXPECT_FALSE(m.contains("backdrop"));
    // Setting the title also changes titleSource from "none" to "smart".
    f.writer.smartTitle = "Setting up the build";
    f.writer.backdrop = VideoBackdrop{};
    const json titled = f.encode();
    EXPECT_EQ(titled["title"], "Setting up the build");
    EXPECT_EQ(titled["titleSource"], "smart");
    EXPECT_EQ(titled["backdrop"], json(VideoBackdrop{}));
}

TEST(RecordingManifest, OutputIsTheSortedPrettyFormOfItself) {
    Fixture f;
    f.writer.duration = 3.2;
    f.writer.transcriptSegments = {{"see https://example.com/a", 0.1, 0.4}};
    f.writer.axSnapshots = {sample(0.5, "Browser", "a/b")};
    f.writer.addAnnotation(stroke(Overlay::Tool::arrow, {{1, 2}, {3, 4}}), 1.5);
    const std::string text = f.writer.encodedManifest(at(0));
    EXPECT_EQ(text, encodeRecordingJSON(json::parse(text))); // keys sorted, one layout
    // Slashes are written escaped. Parsing removes the escapes and nlohmann's own dump would not
    // put them back, so the comparison above also depends on the recording encoder.
    EXPECT_NE(text.find("https:\\/\\/example.com\\/a"), std::string::npos);
}

// The count is the duration rounded up: 3.0 gives 3 entries, 3.01 gives 4 and 0.2 gives 1. Zero,
// negative and NaN durations give none.
struct TimelineLengthCase {
    double duration;
    std::size_t entries;
};
void PrintTo(const TimelineLengthCase& c, std::ostream* os) {
    *os << c.duration << " s gives " << c.entries << " entries";
}

class TimelineLength : public ::testing::TestWithParam<TimelineLengthCase> {};
TEST_P(TimelineLength, HasOneEntryPerStartedSecond) {
    Fixture f;
    f.writer.duration = GetParam().duration;
    const json m = f.encode();
    ASSERT_EQ(m["timeline"].size(), GetParam().entries);
    for (std::size_t i = 0; i < GetParam().entries; ++i)
        EXPECT_EQ(m["timeline"][i]["t"], i);
    EXPECT_FALSE(m["chapters"].empty()); // the opening chapter is always there
}
INSTANTIATE_TEST_SUITE_P(Cases, TimelineLength,
                         ::testing::Values(TimelineLengthCase{0, 0}, TimelineLengthCase{-1, 0},
                                           TimelineLengthCase{0.2, 1}, TimelineLengthCase{3.0, 3},
                                           TimelineLengthCase{3.01, 4}, TimelineLengthCase{std::nan(""), 0}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(RecordingManifest, SegmentsLandInTheSecondOfTheirMidpoint) {
    Fixture f;
    f.writer.duration = 4;
    // "late" starts in second 2, but its midpoint 3.1 puts it in second 3. Midpoints outside the
    // recording go to the nearest end: 9.5 to the last entry, -2 to the first. A segment with a
    // NaN time is dropped.
    f.writer.transcriptSegments = {
        {"hello", 1.0, 1.2}, {"world", 1.3, 1.6}, {"late", 2.9, 3.3}, {"beyond", 9, 10}, {"early", -3, -1},
        {"bad", std::nan(""), 1}};
    const json m = f.encode();
    const auto& tl = m["timeline"];
    EXPECT_EQ(tl[0]["transcript"], "early");
    EXPECT_EQ(tl[1]["transcript"], "hello world");
    ASSERT_EQ(tl[1]["words"].size(), 2u);
    EXPECT_EQ(tl[1]["words"][0], json::parse(R"({"w":"hello","s":1.0,"e":1.2})"));
    // A second without speech has a null transcript and no words key at all.
    EXPECT_TRUE(tl[2]["transcript"].is_null());
    EXPECT_FALSE(tl[2].contains("words"));
    EXPECT_EQ(tl[3]["transcript"], "late beyond");
    EXPECT_EQ(tl[3]["words"][1]["w"], "beyond");
}

TEST(RecordingManifest, AnEmptySegmentGivesWordsButNoTranscript) {
    Fixture f;
    f.writer.duration = 1;
    // The segment still counts as a word, but joined text that is empty is written as null and not
    // as "".
    f.writer.transcriptSegments = {{"", 0.1, 0.2}};
    const json m = f.encode();
    EXPECT_TRUE(m["timeline"][0]["transcript"].is_null());
    EXPECT_EQ(m["timeline"][0]["words"].size(), 1u);
}

TEST(RecordingManifest, WordTimesAreRoundedToMilliseconds) {
    Fixture f;
    f.writer.duration = 1;
    // Three decimals here, against two for the duration: 0.12345 becomes 0.123 and 0.6789 becomes
    // 0.679.
    f.writer.transcriptSegments = {{"x", 0.12345, 0.6789}};
    const json w = f.encode()["timeline"][0]["words"][0];
    EXPECT_EQ(w["s"], 0.123);
    EXPECT_EQ(w["e"], 0.679);
}

TEST(RecordingManifest, TheLaterSampleOfASecondIsUsed) {
    Fixture f;
    f.writer.duration = 3;
    ContextSnapshot browser{1.9, "Browser", "Docs", "https://example.com", "button Save"};
    // Both samples fall in second 1, and the one at 1.9 replaces the one at 1.1.
    f.writer.axSnapshots = {sample(1.1, "Mail"), browser};
    const json m = f.encode();
    // Second 0 comes before any sample: app and title are then empty strings, while url and
    // focused are null.
    EXPECT_EQ(m["timeline"][0]["app"], "");
    EXPECT_EQ(m["timeline"][0]["title"], "");
    EXPECT_TRUE(m["timeline"][0]["url"].is_null());
    EXPECT_TRUE(m["timeline"][0]["focused"].is_null());
    EXPECT_EQ(m["timeline"][1]["app"], "Browser");
    EXPECT_EQ(m["timeline"][1]["url"], "https://example.com");
    EXPECT_EQ(m["timeline"][1]["focused"], "button Save");
}

TEST(RecordingManifest, WithoutChaptersOrSamplesTheOpeningEntryIsRecording) {
    Fixture f;
    f.writer.duration = 10;
    // An annotation adds a chapter of its own but does not name the opening one, which falls back
    // to "Recording" with the kind "start". Its annotationID is its index in the annotations list.
    f.writer.addAnnotation(stroke(Overlay::Tool::pen, {{0, 0}, {5, 5}}), 2);
    const json m = f.encode();
    ASSERT_EQ(m["chapters"].size(), 2u);
    EXPECT_EQ(m["chapters"][0], json::parse(R"({"t":0,"title":"Recording","kind":"start","annotationID":null})"));
    EXPECT_EQ(m["chapters"][1], json::parse(R"({"t":2,"title":"Annotation: pen","kind":"annotation","annotationID":0})"));
}

// A smart chapter at 0.5 s or earlier stands in for the opening entry. At 0.6 s the opening entry
// stays, takes its title from the sample at 0 and has the kind "app-switch".
struct OpeningCase {
    const char* name;
    double firstSmart;
    const char* expectedOpeningKind; // nullptr: none
};
void PrintTo(const OpeningCase& c, std::ostream* os) { *os << c.name; }

class OpeningChapter : public ::testing::TestWithParam<OpeningCase> {};
TEST_P(OpeningChapter, FollowsTheFirstSmartChapter) {
    Fixture f;
    f.writer.duration = 60;
    f.writer.axSnapshots = {sample(0, "Editor")};
    f.writer.smartChapters = {{GetParam().firstSmart, "Intro"}, {30, "Later"}};
    const json chapters = f.encode()["chapters"];
    int openings = 0;
    // With one sample and no annotations, a chapter that is not smart can only be the opening one.
    for (const auto& c : chapters)
        if (c["kind"] != "smart") {
            ++openings;
            EXPECT_EQ(c["kind"], GetParam().expectedOpeningKind);
            EXPECT_EQ(c["t"], 0);
            EXPECT_EQ(c["title"], "Editor");
        }
    EXPECT_EQ(openings, GetParam().expectedOpeningKind ? 1 : 0);
}
INSTANTIATE_TEST_SUITE_P(Cases, OpeningChapter,
                         ::testing::Values(OpeningCase{"at0_4", 0.4, nullptr}, OpeningCase{"at0_5", 0.5, nullptr},
                                           OpeningCase{"at0_6", 0.6, "app-switch"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecordingManifest, AppSwitchesSkipRepeatsEmptiesAndNearbySmartChapters) {
    Fixture f;
    f.writer.duration = 60;
    // The empty app name at 2 does not reset the comparison, so Mail at 3 is still a repeat. That
    // leaves the opening entry and the switch at 20.
    f.writer.axSnapshots = {sample(0, "Mail"), sample(1, "Mail"), sample(2, ""), sample(3, "Mail"), sample(20, "Notes")};
    json chapters = f.encode()["chapters"];
    ASSERT_EQ(chapters.size(), 2u);
    EXPECT_EQ(chapters[1], json::parse(R"({"t":20,"title":"Notes","kind":"app-switch","annotationID":null})"));

    // The smart chapter at 0 also takes the place of the opening entry, whose kind would be
    // "app-switch" too, so the loop can expect none at all.
    f.writer.smartChapters = {{0, "Intro"}, {16, "Notes part"}}; // 4 s from the switch: suppressed
    chapters = f.encode()["chapters"];
    for (const auto& c : chapters)
        EXPECT_NE(c["kind"], "app-switch");
    f.writer.smartChapters = {{0, "Intro"}, {15, "Notes part"}}; // exactly 5 s: kept
    chapters = f.encode()["chapters"];
    EXPECT_EQ(std::count_if(chapters.begin(), chapters.end(), [](const json& c) { return c["kind"] == "app-switch"; }), 1);
}

TEST(RecordingManifest, EqualTimesKeepSmartOpeningSwitchAnnotationOrder) {
    Fixture f;
    f.writer.duration = 60;
    // 12.004 and the annotation's 12.001 both round to 12, so they tie, and the switch goes first
    // although its raw time is later.
    f.writer.axSnapshots = {sample(0, "Mail"), sample(12.004, "Notes")};
    f.writer.addAnnotation(stroke(Overlay::Tool::rectangle, {{0, 0}, {1, 1}}), 0);
    f.writer.addAnnotation(stroke(Overlay::Tool::arrow, {{0, 0}, {1, 1}}), 12.001);
    // Given out of order on purpose, as the output must be sorted by time. 0.6 lies past the 0.5 s
    // limit, so the opening entry stays.
    f.writer.smartChapters = {{40, "Wrap"}, {0.6, "Start"}};
    const json chapters = f.encode()["chapters"];
    std::vector<std::string> kinds;
    for (const auto& c : chapters)
        kinds.push_back(c["kind"]);
    // smart(0.6) sorts after the opening at 0; the annotation at 0 follows the opening entry.
    EXPECT_EQ(kinds, (std::vector<std::string>{"app-switch", "annotation", "smart", "app-switch", "annotation", "smart"}));
    EXPECT_EQ(chapters[3]["t"], 12);
    EXPECT_EQ(chapters[4]["t"], 12);
    // The index follows the order of the addAnnotation calls: the rectangle is 0 and the arrow 1.
    EXPECT_EQ(chapters[4]["annotationID"], 1);
}

TEST(RecordingManifest, PausesUseTheFlushTimeWhileOpen) {
    Fixture f;
    f.writer.pausePeriods = {{at(2.004), at(3.5)}, {at(10), std::nullopt}};
    // The second pause has no end yet, so it is written as ending at the encoding time, 12.345
    // rounded to 12.35.
    json m = f.encode(12.345);
    EXPECT_EQ(m["pausePeriods"], json::parse(R"([{"start":2.0,"end":3.5},{"start":10,"end":12.35}])"));
    f.writer.pausePeriods.back().end = at(11);
    // Once a pause has its own end, a later encoding time no longer moves it.
    m = f.encode(50);
    EXPECT_EQ(m["pausePeriods"][1]["end"], 11);
}

TEST(RecordingManifest, AnnotationEntriesCarryColourToolWidthAndBox) {
    Fixture f;
    // The box spans the extremes of the points: x from 10 to 30 gives a width of 20, and y from 5
    // to 40.06 gives 35.06, written as 35.1. Box values keep one decimal, while the time keeps
    // two.
    f.writer.addAnnotation(stroke(Overlay::Tool::pen, {{10, 20}, {30, 5}, {15, 40.06}}), 1.234);
    // A stroke without points is kept and gets a box of zeros.
    f.writer.addAnnotation(stroke(Overlay::Tool::rectangle, {}), 2);
    f.writer.addAnnotation(stroke(Overlay::Tool::arrow, {{0, 0}, {1, 1}}), std::nan("")); // skipped
    const json m = f.encode();
    ASSERT_EQ(m["annotations"].size(), 2u);
    EXPECT_EQ(m["annotations"][0],
              json::parse(R"({"t":1.23,"tool":"pen","colorHex":"#FF8000","lineWidth":4,"bbox":{"x":10,"y":5,"width":20,"height":35.1}})"));
    EXPECT_EQ(m["annotations"][1]["bbox"], json::parse(R"({"height":0,"width":0,"x":0,"y":0})"));
}

// Each channel is scaled by 255 and rounded: 0.5 gives 127.5, so 80 in hex, and 0.95 gives 242, so
// F2. Values outside 0 to 1 are clamped, NaN reads as FF and alpha is left out.
struct HexCase {
    Overlay::StrokeColor color;
    const char* hex;
};
void PrintTo(const HexCase& c, std::ostream* os) {
    *os << "rgba " << c.color.red << ' ' << c.color.green << ' ' << c.color.blue << ' ' << c.color.alpha << " reads " << c.hex;
}

class HexColor : public ::testing::TestWithParam<HexCase> {};
TEST_P(HexColor, FormatsUpperCaseRGB) {
    EXPECT_EQ(RecordingManifestWriter::hexColorString(GetParam().color), GetParam().hex);
}
INSTANTIATE_TEST_SUITE_P(Cases, HexColor,
                         ::testing::Values(HexCase{{1, 0.5, 0, 1}, "#FF8000"}, HexCase{{1, 0.95, 0.93, 1}, "#FFF2ED"},
                                           HexCase{{0, 0, 0, 0}, "#000000"}, HexCase{{std::nan(""), 0, 0, 1}, "#FF0000"},
                                           HexCase{{1.2, -0.1, 0.5, 1}, "#FF0080"}));

TEST(RecordingManifest, FlushWritesAtomicallyAndKeepsTheLastGoodFileOnFailure) {
    QTemporaryDir dir;
    const std::filesystem::path folder = std::filesystem::path(dir.path().toStdString()) / "Quillora Recording X";
    std::filesystem::create_directories(folder);
    RecordingManifestWriter writer(folder, startInstant(), std::nullopt);
    // Fixes the time flush() works with, so its bytes can be compared with a direct encoding at
    // the same instant.
    writer.clock = [] { return at(1); };
    writer.duration = 1;
    ASSERT_TRUE(writer.flush());
    const std::string first = quillora::platform::readFile(writer.manifestURL);
    EXPECT_EQ(first, writer.encodedManifest(at(1)));
    EXPECT_EQ(json::parse(first)["id"], "Quillora Recording X");

    // Changes the content first, so a write that got through would show up as different bytes.
    writer.duration = 2;
    // While the folder is read-only, flush must report failure and the earlier file must stay
    // readable and unchanged.
    EXPECT_TRUE(quillora::recordingcore::testsupport::withReadOnlyFolder(
        folder, [&] { return !writer.flush() && quillora::platform::readFile(writer.manifestURL) == first; }));
    EXPECT_EQ(quillora::platform::readFile(writer.manifestURL), first);
    // The same writer must recover once the folder is writable again, and the file then holds the
    // newer duration.
    ASSERT_TRUE(writer.flush());
    EXPECT_EQ(json::parse(quillora::platform::readFile(writer.manifestURL))["duration"], 2);
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename(), "manifest.json") << "no temporary file is left behind";
}

TEST(RecordingManifest, NonFiniteValuesAreSkippedNotFatal) {
    Fixture f;
    // JSON has no infinity or NaN, so an infinite duration and a NaN padding are written as 0. A
    // sample or smart chapter with a NaN time is left out, which is why "Real" names the opening
    // chapter and not "Ghost".
    f.writer.duration = std::numeric_limits<double>::infinity();
    f.writer.axSnapshots = {sample(std::nan(""), "Ghost"), sample(0.5, "Real")};
    f.writer.smartChapters = {{std::nan(""), "Nowhere"}};
    f.writer.backdrop = VideoBackdrop{};
    f.writer.backdrop->padding = std::nan("");
    const json m = f.encode();
    EXPECT_EQ(m["duration"], 0);
    EXPECT_EQ(m["chapters"][0]["title"], "Real");
    EXPECT_EQ(m["backdrop"]["padding"], 0);
}
