/*
 * Decides which manifest documents the reader accepts and checks what it derives from them. The
 * table cases parse the golden manifest, change one part, dump it to text and pass the bytes to
 * the reader, so a refusal points at that change. The golden file is also read directly to compare
 * its values, and the closing test uses hand-built entries, trims and chapters to fix the lookups
 * at their borders.
 */
#include "quillora/recordingcore/RecordingManifestReader.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

using namespace quillora::recordingcore;
using nlohmann::json;
namespace fs = std::filesystem;
using Reader = RecordingManifestReader;

namespace {

// A relative path, so the tests must run from the directory that holds tests/data.
const fs::path goldenPath = "tests/data/golden-manifest.json";

// Parses the file anew on each call, so a test can change its document without affecting another.
// A file that cannot be opened ends in a parse exception, not in an empty document.
json golden() {
    std::ifstream in(goldenPath);
    return json::parse(in);
}

// Goes through fromBytes, so a changed document is judged without a file on disk.
std::optional<Reader> readJSON(const json& document) { return Reader::fromBytes(document.dump()); }

// A complete segment. Rows that need a broken one erase a key from their own copy.
json zoomSegment() {
    return json{{"id", "6F0C9D1B-2E44-4C1A-9C07-5B5B7A1E2F10"}, {"startSeconds", 1.0}, {"endSeconds", 3.0},
                {"scale", 2.0}, {"focusX", 0.4}, {"focusY", 0.6}, {"rampDuration", 0.5}};
}

} // namespace

TEST(ManifestReader, AcceptsTheGoldenManifest) {
    const auto reader = Reader::read(goldenPath);
    ASSERT_TRUE(reader);
    const Reader::Manifest& m = reader->manifest();
    EXPECT_EQ(m.schema, 1);
    EXPECT_EQ(m.id, "Quillora Recording 2026-12-12 at 21.30.00");
    EXPECT_DOUBLE_EQ(m.duration, 8.44);
    EXPECT_EQ(m.summarySource, "none");
    EXPECT_EQ(m.assets.video, "video.mp4");
    ASSERT_EQ(m.chapters.size(), 5u);
    EXPECT_FALSE(m.chapters[0].annotationID); // null is missing
    // Zero is a real annotation index and must stay distinct from a missing one.
    EXPECT_EQ(m.chapters[2].annotationID, 0);
    // A chapter's id joins its kind and its time, the time with one decimal.
    EXPECT_EQ(m.chapters[1].id(), "app-switch-2.1");
    EXPECT_EQ(m.chapters[3].id(), "annotation-6.0");
    EXPECT_EQ(m.annotations.size(), 2u);
    EXPECT_DOUBLE_EQ(m.annotations[0].bbox.width, 80.3);
    EXPECT_EQ(m.pausePeriods.size(), 2u);
    ASSERT_TRUE(m.backdrop);
    EXPECT_EQ(m.backdrop->aspect, VideoBackdrop::Aspect::wide);
    EXPECT_FALSE(m.trim);
    EXPECT_FALSE(m.zoomEdits);
    EXPECT_FALSE(m.audioMuted);
    ASSERT_FALSE(m.timeline.empty());
    // Asserted first because the next line dereferences the optional.
    ASSERT_TRUE(m.timeline[0].words);
    EXPECT_EQ(m.timeline[0].words->front().w, "Let's");
    EXPECT_FALSE(m.timeline[0].url);
    // Reading the same bytes twice gives equal values.
    EXPECT_EQ(Reader::read(goldenPath)->manifest(), m);
}

struct EditCase {
    std::string name;
    std::function<void(json&)> edit;
    bool accepted;
    // Left empty by rows that only decide acceptance. The test body checks it before the call,
    // since calling an empty std::function throws.
    std::function<void(const Reader::Manifest&)> check = {};
};

// Table rows print as their names.
inline void PrintTo(const EditCase& row, std::ostream* out) { *out << row.name; }

class ManifestAcceptance : public ::testing::TestWithParam<EditCase> {};

TEST_P(ManifestAcceptance, DecidesTheWholeFile) {
    json document = golden();
    GetParam().edit(document);
    const auto reader = readJSON(document);
    // The verdict is asserted first, so a wrong one stops the test before any values are checked.
    ASSERT_EQ(reader.has_value(), GetParam().accepted);
    if (reader && GetParam().check) GetParam().check(reader->manifest());
}

// A backdrop of the wrong type is dropped and the file still accepted, while half a trim or
// audioMuted as a string refuses the whole file. Null counts as absent for trim and audioMuted,
// but summarySource must be there and not be null. A timeline t may be written as 3.0 but not as
// 1.5.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestAcceptance,
    ::testing::Values(
        EditCase{"SchemaTwo", [](json& d) { d["schema"] = 2; }, false},
        EditCase{"NoSummarySource", [](json& d) { d.erase("summarySource"); }, false},
        EditCase{"NullSummarySource", [](json& d) { d["summarySource"] = nullptr; }, false},
        EditCase{"NoTitleSource", [](json& d) { d.erase("titleSource"); }, true,
                 [](const Reader::Manifest& m) { EXPECT_EQ(m.titleSource, "none"); }},
        EditCase{"MutedMissing", [](json& d) { d.erase("audioMuted"); }, true,
                 [](const Reader::Manifest& m) { EXPECT_FALSE(m.audioMuted); }},
        EditCase{"MutedNull", [](json& d) { d["audioMuted"] = nullptr; }, true,
                 [](const Reader::Manifest& m) { EXPECT_FALSE(m.audioMuted); }},
        EditCase{"MutedTrue", [](json& d) { d["audioMuted"] = true; }, true,
                 [](const Reader::Manifest& m) { EXPECT_TRUE(m.audioMuted); }},
        EditCase{"MutedAsString", [](json& d) { d["audioMuted"] = "true"; }, false},
        EditCase{"BackdropNumber", [](json& d) { d["backdrop"] = 3; }, true,
                 [](const Reader::Manifest& m) { EXPECT_FALSE(m.backdrop); }},
        EditCase{"BackdropArray", [](json& d) { d["backdrop"] = json::array({1, 2}); }, true,
                 [](const Reader::Manifest& m) { EXPECT_FALSE(m.backdrop); }},
        EditCase{"TrimNull", [](json& d) { d["trim"] = nullptr; }, true,
                 [](const Reader::Manifest& m) { EXPECT_FALSE(m.trim); }},
        EditCase{"TrimWithoutEnd", [](json& d) { d["trim"] = {{"startOffset", 1}}; }, false},
        EditCase{"TrimBoth", [](json& d) { d["trim"] = {{"startOffset", 1}, {"endOffset", 2.5}}; }, true,
                 [](const Reader::Manifest& m) {
                     ASSERT_TRUE(m.trim);
                     EXPECT_EQ(*m.trim, (Reader::Trim{1, 2.5}));
                 }},
        EditCase{"ZoomEmpty", [](json& d) { d["zoomEdits"] = json::array(); }, true,
                 [](const Reader::Manifest& m) {
                     // An empty list is a value of its own: the optional is set and holds nothing.
                     ASSERT_TRUE(m.zoomEdits);
                     EXPECT_TRUE(m.zoomEdits->empty());
                 }},
        EditCase{"ZoomOne", [](json& d) { d["zoomEdits"] = json::array({zoomSegment()}); }, true,
                 [](const Reader::Manifest& m) {
                     ASSERT_TRUE(m.zoomEdits);
                     ASSERT_EQ(m.zoomEdits->size(), 1u);
                     EXPECT_DOUBLE_EQ(m.zoomEdits->front().rampDuration, 0.5);
                 }},
        EditCase{"ZoomMalformed",
                 [](json& d) {
                     // The segment before this one is good, so the row shows that one bad element
                     // refuses the file instead of being left out.
                     json bad = zoomSegment();
                     bad.erase("scale");
                     d["zoomEdits"] = json::array({zoomSegment(), bad});
                 },
                 false},
        EditCase{"TimelineFractionalT", [](json& d) { d["timeline"][0]["t"] = 1.5; }, false},
        EditCase{"TimelineWholeFloatT", [](json& d) { d["timeline"][0]["t"] = 3.0; }, true},
        EditCase{"TimelineStringT", [](json& d) { d["timeline"][0]["t"] = "1"; }, false},
        EditCase{"ChapterWithoutAnnotationID", [](json& d) { d["chapters"][0].erase("annotationID"); }, true},
        EditCase{"ChapterWithoutKind", [](json& d) { d["chapters"][0].erase("kind"); }, false},
        EditCase{"ExtraKeys",
                 [](json& d) {
                     // Unknown keys are tried at the top level, inside an object and inside an
                     // array element.
                     d["extra"] = 1;
                     d["assets"]["more"] = "x";
                     d["chapters"][0]["note"] = true;
                 },
                 true},
        EditCase{"BadDate", [](json& d) { d["startedAt"] = "yesterday"; }, false},
        EditCase{"NoAssets", [](json& d) { d.erase("assets"); }, false},
        EditCase{"NoPausePeriods", [](json& d) { d.erase("pausePeriods"); }, false},
        EditCase{"DurationString", [](json& d) { d["duration"] = "8"; }, false}),
    [](const auto& info) { return info.param.name; });

TEST(ManifestReader, RefusesFilesThatAreNotManifests) {
    // No bytes, a root that is not an object, and an object cut off in the middle.
    EXPECT_FALSE(Reader::fromBytes(""));
    EXPECT_FALSE(Reader::fromBytes("[]"));
    EXPECT_FALSE(Reader::fromBytes("{\"schema\":1"));
    EXPECT_FALSE(Reader::read("/nonexistent/manifest.json"));
    QTemporaryDir dir;
    EXPECT_FALSE(Reader::read(dir.path().toStdString())); // a directory
}

TEST(ManifestReader, AbsentAndEmptyZoomEditsDiffer) {
    json withEmpty = golden();
    withEmpty["zoomEdits"] = json::array();
    // The golden manifest has no zoom edits, so the two differ only in absent against empty.
    // Merging both into an empty list would make them equal.
    EXPECT_NE(readJSON(golden())->manifest(), readJSON(withEmpty)->manifest());
}

TEST(ManifestReader, DerivedValues) {
    Reader::TimelineEntry entry;
    entry.t = 7;
    // The word list is present but empty, so the transcript takes over as a single word lasting
    // one second from t, here 7 to 8.
    entry.words = std::vector<Reader::Word>{};
    entry.transcript = "hello";
    EXPECT_EQ(Reader::wordList(entry), (std::vector<Reader::Word>{{"hello", 7, 8}}));
    entry.transcript = "";
    EXPECT_TRUE(Reader::wordList(entry).empty());

    Reader::Manifest m = readJSON(golden())->manifest();
    m.duration = 10;
    // The offsets are cut from both ends: 10 - 2 - 3 leaves 5 seconds, running from 2 to 7.
    m.trim = Reader::Trim{2, 3};
    EXPECT_DOUBLE_EQ(Reader::trimmedDuration(m), 5);
    EXPECT_DOUBLE_EQ(Reader::trimEnd(m), 7);
    EXPECT_DOUBLE_EQ(Reader::trimStart(m), 2);
    // The offsets add up to 13 of 10 seconds, so the length stops at 0 instead of going negative.
    m.trim = Reader::Trim{8, 5};
    EXPECT_DOUBLE_EQ(Reader::trimmedDuration(m), 0);
    m.trim.reset();
    EXPECT_DOUBLE_EQ(Reader::trimmedDuration(m), 10);
    EXPECT_DOUBLE_EQ(Reader::trimEndOffset(m), 0);

    // Two chapters share the time 30 to settle the tie: the first one listed wins. Between
    // chapters the latest one already started counts, and before the first there is none.
    const std::vector<Reader::Chapter> chapters{{0, "a", "start", {}}, {30, "b", "smart", {}}, {30, "c", "smart", {}}};
    EXPECT_EQ(Reader::chapterAt(chapters, 30)->title, "b");
    EXPECT_EQ(Reader::chapterAt(chapters, 29.9)->title, "a");
    EXPECT_FALSE(Reader::chapterAt(chapters, -1));
    EXPECT_EQ((Reader::Chapter{12, "", "smart", {}}).id(), "smart-12.0");
    EXPECT_EQ((Reader::Chapter{12.5, "", "smart", {}}).id(), "smart-12.5");

    // The times leave gaps, so the lookup must go by t and not by index: 4.9 belongs to the entry
    // at 3.
    std::vector<Reader::TimelineEntry> timeline(3);
    timeline[0].t = 0;
    timeline[1].t = 3;
    timeline[2].t = 5;
    EXPECT_EQ(Reader::timelineEntryAt(timeline, 4.9)->t, 3);
    EXPECT_EQ(Reader::timelineEntryAt(timeline, 1e300)->t, 5); // far out of range stays defined

    // Negative times read as zero and fractions are cut, not rounded. Minutes do not roll over
    // into hours: 3725 s is 62 minutes and 5 seconds.
    EXPECT_EQ(Reader::timeLabel(-5), "00:00");
    EXPECT_EQ(Reader::timeLabel(59.99), "00:59");
    EXPECT_EQ(Reader::timeLabel(61), "01:01");
    EXPECT_EQ(Reader::timeLabel(3725), "62:05");

    Reader::Manifest spoken = readJSON(golden())->manifest();
    // The transcript is dereferenced unchecked, so a spoken entry must have one as well as text in
    // it.
    for (const auto& e : Reader::spokenTimelineEntries(spoken)) EXPECT_FALSE(e.transcript->empty());
}
