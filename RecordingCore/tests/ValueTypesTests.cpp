/*
 * Checks how the small value types of the recording core survive JSON and what they do with values
 * out of range. Values are written with nlohmann's conversions, compared as text or by key, then
 * damaged and read back, to see whether decoding throws, falls back to a default or corrects the
 * number. The last two tests carry a backdrop through a settings file into a new manifest writer.
 * Their steps depend on order, because one memory object is changed from line to line.
 */
#include "quillora/recordingcore/RecordingManifestWriter.h"
#include "quillora/recordingcore/TranscriptionWord.h"
#include "quillora/recordingcore/VideoBackdrop.h"
#include "quillora/recordingcore/ZoomSegment.h"

#include "quillora/platform/Settings.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quillora::recordingcore;
using nlohmann::json;

TEST(TranscriptionWord, RoundTripsAndRequiresAllKeys) {
    const TranscriptionWord word{"hello", 1.25, 1.5};
    const json j = word;
    // nlohmann keeps object keys sorted, so the text is alphabetical whatever order the keys are
    // written in. 1.25 and 1.5 are exact in binary and print without stray digits.
    EXPECT_EQ(j.dump(), R"({"end":1.5,"start":1.25,"text":"hello"})");
    EXPECT_EQ(j.get<TranscriptionWord>(), word);
    EXPECT_THROW(json::parse(R"({"text":"x","start":1})").get<TranscriptionWord>(), json::exception);
}

TEST(ZoomSegmentJSON, WritesAllKeysAndReadsWithDefaultRamp) {
    const ZoomSegment segment{QUuid::createUuid(), 10, 20, 2, 0.9, 0.2, 0.9};
    const json j = segment;
    for (const char* key : {"id", "startSeconds", "endSeconds", "scale", "focusX", "focusY", "rampDuration"})
        EXPECT_TRUE(j.contains(key)) << key;
    EXPECT_EQ(j.get<ZoomSegment>(), segment);

    json noRamp = j;
    noRamp.erase("rampDuration");
    // The key is gone, so this 0.9 comes from the default and not from the segment, which happens
    // to use the same ramp. A null counts as absent too.
    EXPECT_DOUBLE_EQ(noRamp.get<ZoomSegment>().rampDuration, 0.9);
    noRamp["rampDuration"] = nullptr;
    EXPECT_DOUBLE_EQ(noRamp.get<ZoomSegment>().rampDuration, 0.9);

    json big = j;
    // Decoding does not apply the upper limit of 8 that clamped() enforces in the next test.
    big["scale"] = 12;
    EXPECT_DOUBLE_EQ(big.get<ZoomSegment>().scale, 12); // taken as written

    for (const char* key : {"id", "scale", "startSeconds"}) {
        json missing = j;
        missing.erase(key);
        EXPECT_THROW(missing.get<ZoomSegment>(), json::exception) << key;
    }
    json badId = j;
    badId["id"] = "not-a-uuid";
    EXPECT_THROW(badId.get<ZoomSegment>(), json::exception);
    json nullScale = j;
    nullScale["scale"] = nullptr;
    EXPECT_THROW(nullScale.get<ZoomSegment>(), json::exception);
}

TEST(ZoomSegment, ClampsToADuration) {
    const QUuid id = QUuid::createUuid();
    // Against 5 s the end drops from 9 to 5 and the scale from 12 to 8, while the focus moves from
    // -0.2 and 1.3 to 0 and 1. The id and the ramp pass through unchanged.
    const auto clamped = ZoomSegment{id, 4, 9, 12, -0.2, 1.3, 0.7}.clamped(5);
    ASSERT_TRUE(clamped);
    EXPECT_EQ(*clamped, (ZoomSegment{id, 4, 5, 8, 0, 1, 0.7}));
    // The segment starts after the 5 s are over, so the result is empty rather than a segment of
    // length zero.
    EXPECT_FALSE((ZoomSegment{id, 6, 9, 2, 0.5, 0.5, 0.9}.clamped(5)));
    const auto early = ZoomSegment{id, -2, 3, 2, 0.5, 0.5, 0.9}.clamped(5);
    ASSERT_TRUE(early);
    EXPECT_EQ(early->startSeconds, 0);
    EXPECT_EQ(early->endSeconds, 3);
}

TEST(ZoomSegment, ActivePicksTheShortestCoveringSegment) {
    const ZoomSegment wide{QUuid::createUuid(), 0, 10, 1.5, 0.5, 0.5, 0.9};
    const ZoomSegment narrow{QUuid::createUuid(), 4, 6, 3, 0.5, 0.5, 0.9};
    const ZoomSegment twin{QUuid::createUuid(), 4, 6, 2, 0.5, 0.5, 0.9};
    EXPECT_EQ(ZoomSegment::active(5, {wide, narrow})->scale, 3);
    EXPECT_EQ(ZoomSegment::active(3, {wide, narrow})->scale, 1.5);
    // Both last 2 s; on equal length the one listed first wins.
    EXPECT_EQ(ZoomSegment::active(5, {narrow, twin})->id, narrow.id);
    // The end is exclusive, so second 10 no longer belongs to a segment from 0 to 10.
    EXPECT_FALSE(ZoomSegment::active(10, {wide}));
    EXPECT_FALSE(ZoomSegment::active(std::nan(""), {wide}));
}

TEST(VideoBackdropJSON, DecodesLenientlyWithDefaults) {
    const auto empty = json::object().get<VideoBackdrop>();
    EXPECT_EQ(empty, VideoBackdrop{});
    EXPECT_EQ(empty.fill, VideoBackdrop::Fill::mark);
    EXPECT_EQ(empty.color, (VideoBackdrop::RGB{0.96, 0.96, 0.94}));
    EXPECT_EQ(empty.aspect, VideoBackdrop::Aspect::source);
    EXPECT_DOUBLE_EQ(empty.padding, 0.07);

    EXPECT_DOUBLE_EQ(json::parse(R"({"padding":0.5})").get<VideoBackdrop>().padding, 0.2);
    EXPECT_DOUBLE_EQ(json::parse(R"({"shadow":-1})").get<VideoBackdrop>().shadow, 0);
    EXPECT_EQ(json::parse(R"({"fill":"neon"})").get<VideoBackdrop>().fill, VideoBackdrop::Fill::mark);
    // Blue is absent, so the colour falls back as a whole; the given red and green are not kept.
    EXPECT_EQ(json::parse(R"({"color":{"red":0.1,"green":0.2}})").get<VideoBackdrop>().color, VideoBackdrop::RGB{});
    EXPECT_EQ(json::parse(R"({"aspect":"vertical","fill":"dusk"})").get<VideoBackdrop>().aspect,
              VideoBackdrop::Aspect::vertical);
    EXPECT_THROW(json(3).get<VideoBackdrop>(), json::exception);
    EXPECT_FALSE(decodeBackdrop(json(3)));
    EXPECT_THROW(json::parse(R"({"red":1,"green":1})").get<VideoBackdrop::RGB>(), json::exception);
}

TEST(VideoBackdropJSON, WritesAllKeysAndRoundTrips) {
    const VideoBackdrop backdrop{VideoBackdrop::Fill::custom, {0.5, 0, 1}, VideoBackdrop::Aspect::wide, 0.1, 1, 0.25};
    const json j = backdrop;
    EXPECT_EQ(j.dump(), R"({"aspect":"wide","color":{"blue":1.0,"green":0.0,"red":0.5},"corners":1.0,"fill":"custom","padding":0.1,"shadow":0.25})");
    EXPECT_EQ(j.get<VideoBackdrop>(), backdrop);
    EXPECT_EQ(VideoBackdrop::ratio(VideoBackdrop::Aspect::vertical), 0.5625);
    EXPECT_FALSE(VideoBackdrop::ratio(VideoBackdrop::Aspect::source));
}

TEST(BackdropMemory, RemembersTheLastBackdropAndTheToggle) {
    // Declared first so that it is destroyed last: the settings file lies inside this folder.
    QTemporaryDir dir;
    quillora::platform::Settings settings(dir.filePath("settings.ini"));
    BackdropMemory memory(settings);
    EXPECT_FALSE(memory.lastBackdrop());
    const VideoBackdrop chosen{VideoBackdrop::Fill::ink, {}, VideoBackdrop::Aspect::square, 0.1, 0.2, 0.3};
    memory.setLastBackdrop(chosen);
    EXPECT_EQ(memory.lastBackdrop(), chosen);
    EXPECT_FALSE(memory.backdropForNewRecording()); // toggle never set
    memory.setUseForNewRecordings(true);
    EXPECT_EQ(memory.backdropForNewRecording(), chosen);
    memory.setLastBackdrop(std::nullopt); // keeps what was remembered
    EXPECT_EQ(memory.lastBackdrop(), chosen);
    // Written past the memory object on purpose. The next call sees the damage, so the value is
    // read from the settings again, and unreadable text counts as no backdrop although the toggle
    // is on.
    settings.setValue(BackdropMemory::lastBackdropKey, QByteArray("not json"));
    EXPECT_FALSE(memory.backdropForNewRecording());
}

TEST(BackdropMemory, ANewRecordingStartsWithTheRememberedBackdropOnlyWhenAsked) {
    QTemporaryDir dir;
    quillora::platform::Settings settings(dir.filePath("settings.ini"));
    BackdropMemory memory(settings);
    const VideoBackdrop chosen{VideoBackdrop::Fill::paper, {}, VideoBackdrop::Aspect::standard, 0.05, 0.3, 0.4};
    memory.setLastBackdrop(chosen);
    const auto start = std::chrono::system_clock::now();
    EXPECT_FALSE(RecordingManifestWriter("/tmp/Quillora Recording A", start, memory).backdrop);
    memory.setUseForNewRecordings(true);
    // The writer picks up its backdrop when it is constructed, so the toggle has to be set before
    // that.
    EXPECT_EQ(RecordingManifestWriter("/tmp/Quillora Recording B", start, memory).backdrop, chosen);
}
