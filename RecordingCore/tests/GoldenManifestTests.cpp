// The committed golden manifest comes from a scripted recording: words, context samples, two
// annotations, a closed and an open pause, and a backdrop. The manifest reader is tested on the same
// file, so a change here is a change of the file format.
#include "quillora/recordingcore/RecordingJSON.h"
#include "quillora/recordingcore/RecordingManifestWriter.h"

#include "quillora/platform/AtomicFile.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

using namespace quillora::recordingcore;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const fs::path goldenPath = "tests/data/golden-manifest.json";

Clock::time_point at(Clock::time_point start, double seconds) {
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

RecordingAnnotationOverlay::Stroke stroke(RecordingAnnotationOverlay::Tool tool,
                                          RecordingAnnotationOverlay::StrokeColor color,
                                          std::vector<ScreenPoint> points) {
    RecordingAnnotationOverlay::Stroke s;
    s.id = QUuid::createUuid();
    s.tool = tool;
    s.color = color;
    s.lineWidth = 4;
    s.points = std::move(points);
    s.pointTimes.assign(s.points.size(), 0);
    return s;
}

// The recording as the coordinator would feed the writer while it runs and at the stop.
void script(RecordingManifestWriter& writer) {
    const auto start = writer.recordingStart;
    writer.duration = 8.437;
    writer.transcriptSegments = {{"Let's", 0.2, 0.5}, {"open", 0.55, 0.8},    {"the", 0.85, 0.95},
                                 {"settings.", 1.0, 1.6}, {"Now", 3.1, 3.3}, {"the/other", 3.35, 3.9},
                                 {"page", 6.2125, 6.5004}};
    writer.axSnapshots = {
        {0.3, "Editor", "main.cpp \u2014 Quillora", std::nullopt, std::nullopt},
        {2.1, "Browser", "Docs", "https://example.com/docs?q=1", "link Settings"},
        {5.0, "Browser", "Docs", std::nullopt, std::nullopt},
        {7.2, "Terminal", "bash", std::nullopt, std::nullopt}};
    writer.addAnnotation(stroke(RecordingAnnotationOverlay::Tool::pen, RecordingAnnotationOverlay::strokeCoreColor(),
                                {{100.25, 200}, {140, 260.04}, {180.5, 230}}),
                         2.504);
    writer.addAnnotation(stroke(RecordingAnnotationOverlay::Tool::arrow, {1, 0.5, 0, 1}, {{400, 300}, {520, 380}}), 6.0);
    writer.pausePeriods = {{at(start, 4.0), at(start, 5.5)}, {at(start, 9.0), std::nullopt}};
    writer.backdrop = VideoBackdrop{VideoBackdrop::Fill::custom, {0.2, 0.4, 0.6}, VideoBackdrop::Aspect::wide, 0.08, 0.5, 0.6};
    writer.clock = [start] { return at(start, 10.0); };
}

Clock::time_point scriptedStart() { return *parseISO8601("2026-12-12T21:30:00Z"); }

enum class Kind { integer, number, string, null, object, array, boolean };
bool hasKind(const json& v, Kind k) {
    switch (k) {
    case Kind::integer: return v.is_number_integer();
    case Kind::number: return v.is_number();
    case Kind::string: return v.is_string();
    case Kind::null: return v.is_null();
    case Kind::object: return v.is_object();
    case Kind::array: return v.is_array();
    case Kind::boolean: return v.is_boolean();
    }
    return false;
}

void expectKeys(const json& object, const std::map<std::string, std::vector<Kind>>& keys, const std::string& where) {
    ASSERT_TRUE(object.is_object()) << where;
    for (const auto& [key, kinds] : keys) {
        ASSERT_TRUE(object.contains(key)) << where << " lacks " << key;
        EXPECT_TRUE(std::any_of(kinds.begin(), kinds.end(), [&](Kind k) { return hasKind(object[key], k); }))
            << where << "." << key << " has the wrong JSON type";
    }
}

} // namespace

TEST(GoldenManifest, TheScriptedRecordingWritesTheCommittedFile) {
    QTemporaryDir dir;
    const fs::path folder = fs::path(dir.path().toStdString()) / "Quillora Recording 2026-12-12 at 21.30.00";
    fs::create_directories(folder);
    RecordingManifestWriter writer(folder, scriptedStart(), std::nullopt);
    script(writer);
    ASSERT_TRUE(writer.flush());
    EXPECT_EQ(quillora::platform::readFile(folder / "manifest.json"), quillora::platform::readFile(goldenPath));
}

TEST(GoldenManifest, ReadsBackWithEveryDescriptorKeyAndType) {
    const json m = json::parse(quillora::platform::readFile(goldenPath));
    using K = Kind;
    expectKeys(m,
               {{"schema", {K::integer}}, {"id", {K::string}}, {"startedAt", {K::string}}, {"duration", {K::number}},
                {"title", {K::string, K::null}}, {"titleSource", {K::string}}, {"summary", {K::null}},
                {"summarySource", {K::string}}, {"assets", {K::object}}, {"chapters", {K::array}},
                {"timeline", {K::array}}, {"annotations", {K::array}}, {"pausePeriods", {K::array}},
                {"trim", {K::object, K::null}}, {"backdrop", {K::object}}},
               "manifest");
    EXPECT_EQ(m["schema"], 1);
    EXPECT_EQ(m["startedAt"], "2026-12-12T21:30:00Z");
    EXPECT_FALSE(m.contains("zoomEdits")); // written by the viewer, not by the recording
    EXPECT_FALSE(m.contains("audioMuted"));
    expectKeys(m["assets"], {{"video", {K::string}}, {"thumbs", {K::string}}, {"manifest", {K::string}}}, "assets");
    for (const auto& c : m["chapters"])
        expectKeys(c, {{"t", {K::number}}, {"title", {K::string}}, {"kind", {K::string}}, {"annotationID", {K::integer, K::null}}},
                   "chapter");
    ASSERT_EQ(m["annotations"].size(), 2u);
    for (const auto& a : m["annotations"]) {
        expectKeys(a, {{"t", {K::number}}, {"tool", {K::string}}, {"colorHex", {K::string}}, {"lineWidth", {K::number}},
                       {"bbox", {K::object}}},
                   "annotation");
        expectKeys(a["bbox"], {{"x", {K::number}}, {"y", {K::number}}, {"width", {K::number}}, {"height", {K::number}}}, "bbox");
    }
    for (const auto& p : m["pausePeriods"])
        expectKeys(p, {{"start", {K::number}}, {"end", {K::number}}}, "pause");
    EXPECT_EQ(m["pausePeriods"][1]["end"], 10); // the open pause ends at the flush
    expectKeys(m["backdrop"], {{"fill", {K::string}}, {"color", {K::object}}, {"aspect", {K::string}},
                               {"padding", {K::number}}, {"corners", {K::number}}, {"shadow", {K::number}}},
               "backdrop");
    expectKeys(m["backdrop"]["color"], {{"red", {K::number}}, {"green", {K::number}}, {"blue", {K::number}}}, "color");

    // "words" is present exactly in the seconds that received a segment.
    const std::vector<bool> spoken{true, true, false, true, false, false, true, false, false};
    ASSERT_EQ(m["timeline"].size(), spoken.size());
    for (std::size_t i = 0; i < spoken.size(); ++i) {
        const auto& entry = m["timeline"][i];
        expectKeys(entry, {{"t", {K::integer}}, {"app", {K::string}}, {"title", {K::string}}, {"url", {K::string, K::null}},
                           {"focused", {K::string, K::null}}, {"transcript", {K::string, K::null}}},
                   "timeline");
        EXPECT_EQ(entry.contains("words"), spoken[i]) << "second " << i;
        if (entry.contains("words"))
            for (const auto& w : entry["words"])
                expectKeys(w, {{"w", {K::string}}, {"s", {K::number}}, {"e", {K::number}}}, "word");
    }
}

TEST(GoldenManifest, WithoutABackdropTheKeyIsAbsent) {
    RecordingManifestWriter writer("/tmp/Quillora Recording 2026-12-12 at 21.30.00", scriptedStart(), std::nullopt);
    script(writer);
    writer.backdrop.reset();
    const json m = json::parse(writer.encodedManifest(writer.clock()));
    EXPECT_FALSE(m.contains("backdrop"));
    EXPECT_TRUE(m.contains("trim"));
}
