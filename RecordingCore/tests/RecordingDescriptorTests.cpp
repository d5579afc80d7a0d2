/*
 * Checks how a recording's JSON descriptor is edited on disk. Each write call rewrites the file
 * with one key changed, and the tests read the file back to see that the other keys survive and
 * that a refused or failed write leaves the bytes alone. The trim commit builds on this: it turns
 * fractions of the duration into offsets, clips the zoom segments to the kept range and returns
 * the old values, which the caller writes back to undo it. The last tests cover the helpers that
 * work on segment lists and file names without touching a file.
 */
#include "quillora/recordingcore/RecordingDescriptor.h"
#include "quillora/recordingcore/RecordingJSON.h"

#include "quillora/platform/AtomicFile.h"

#include "ReadOnlyFolder.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace quillora::recordingcore;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary folder. Calling write again with the same name replaces the
// file, so a test that needs two descriptors has to name the second one.
class DescriptorFixture : public ::testing::Test {
protected:
    QTemporaryDir dir;
    fs::path folder() const { return fs::path(dir.path().toStdString()); }
    fs::path write(const std::string& text, const std::string& name = "Quillora Recording 1.recording.json") {
        const fs::path path = folder() / name;
        quillora::platform::writeFileAtomically(path, text);
        return path;
    }
    static std::string read(const fs::path& path) { return quillora::platform::readFile(path); }
};

// Each call makes a new random id, so two segments with equal times are still different ones. Keep
// the returned value when a later check compares ids.
ZoomSegment segment(double start, double end) { return {QUuid::createUuid(), start, end, 2, 0.25, 0.75, 0.9}; }

// The keys are out of order on purpose for the sorting checks. "zeta", "custom" and "alpha" stand
// for keys that the writers don't know, with a nested null, a fraction and a slash as values that
// a careless rewrite could change.
const char* descriptorText = R"({"zeta": {"nested": [1, 2.5, null, true]}, "duration": 10, "id": "rec",
  "custom": "a/b", "alpha": -3})";

} // namespace

TEST_F(DescriptorFixture, WritersKeepUnknownKeysAndWriteSortedIndentedJSON) {
    const fs::path path = write(descriptorText);
    ASSERT_EQ(RecordingDescriptor::writeTrim(path, 1.5, 2), RecordingDescriptor::WriteOutcome::written);
    const std::string text = read(path);
    const json doc = json::parse(text);
    EXPECT_EQ(doc["zeta"], json::parse(R"({"nested": [1, 2.5, null, true]})"));
    EXPECT_EQ(doc["custom"], "a/b");
    EXPECT_EQ(doc["alpha"], -3);
    EXPECT_EQ(doc["trim"], json::parse(R"({"startOffset": 1.5, "endOffset": 2})"));
    // The file must equal the shared encoder's output for the same document, which ties the
    // descriptor to that one form of sorting, indentation and slash escaping.
    EXPECT_EQ(text, encodeRecordingJSON(doc));
    EXPECT_LT(text.find("\"alpha\""), text.find("\"custom\""));
    EXPECT_LT(text.find("\"trim\""), text.find("\"zeta\""));
    EXPECT_NE(text.find("\n  \"alpha\": -3"), std::string::npos); // indented
    EXPECT_NE(text.find("a\\/b"), std::string::npos);
}

// The setters differ in what "nothing" looks like in the file. An empty segment list is written as
// an empty array, while an unmuted recording and an absent backdrop remove their keys.
TEST_F(DescriptorFixture, ZoomEditsMutedAndBackdropKeys) {
    const fs::path path = write(descriptorText);
    const std::vector<ZoomSegment> segments{segment(1, 3), segment(4, 7)};
    RecordingDescriptor::writeZoomEdits(path, segments);
    json doc = json::parse(read(path));
    ASSERT_EQ(doc["zoomEdits"].size(), 2u);
    EXPECT_EQ(doc["zoomEdits"][0]["id"], uuidText(segments[0].id));
    EXPECT_EQ(doc["zoomEdits"].get<std::vector<ZoomSegment>>(), segments);
    RecordingDescriptor::writeZoomEdits(path, {});
    EXPECT_EQ(json::parse(read(path))["zoomEdits"], json::array());

    RecordingDescriptor::writeAudioMuted(path, true);
    EXPECT_EQ(json::parse(read(path))["audioMuted"], true);
    RecordingDescriptor::writeAudioMuted(path, false);
    EXPECT_FALSE(json::parse(read(path)).contains("audioMuted"));

    const VideoBackdrop backdrop{VideoBackdrop::Fill::dusk, {}, VideoBackdrop::Aspect::wide, 0.1, 0.5, 0.5};
    RecordingDescriptor::writeBackdrop(path, backdrop);
    EXPECT_EQ(json::parse(read(path))["backdrop"].get<VideoBackdrop>(), backdrop);
    RecordingDescriptor::writeBackdrop(path, std::nullopt);
    EXPECT_FALSE(json::parse(read(path)).contains("backdrop"));
    // After six rewrites of the same file the nested value of an unknown key is still there.
    EXPECT_EQ(json::parse(read(path))["zeta"]["nested"][1], 2.5);
}

// The double space, the unsorted keys and the missing indentation would all change if the file
// were re-encoded, so equal bytes prove that it was not rewritten. An array isn't an error for the
// writers, which report leftAlone; reading it gives no descriptor.
TEST_F(DescriptorFixture, AnArrayTopLevelIsLeftByteIdentical) {
    const std::string original = "[1,  2, {\"b\":1,\"a\":2}]\n";
    const fs::path path = write(original);
    EXPECT_EQ(RecordingDescriptor::writeTrim(path, 1, 1), RecordingDescriptor::WriteOutcome::leftAlone);
    EXPECT_EQ(RecordingDescriptor::writeAudioMuted(path, true), RecordingDescriptor::WriteOutcome::leftAlone);
    EXPECT_EQ(read(path), original);
    EXPECT_FALSE(RecordingDescriptor::read(path));
}

// Unlike an array, a missing file or broken JSON throws. The broken text has to stay as it was, so
// that whatever can still be recovered from it isn't overwritten.
TEST_F(DescriptorFixture, BadInputThrowsAndChangesNothing) {
    EXPECT_THROW(RecordingDescriptor::writeTrim(folder() / "missing.recording.json", 0, 0), DescriptorError);
    const std::string malformed = "{\"duration\": 10,";
    const fs::path path = write(malformed);
    EXPECT_THROW(RecordingDescriptor::writeTrim(path, 0, 0), DescriptorError);
    EXPECT_EQ(read(path), malformed);
}

TEST_F(DescriptorFixture, AReadOnlyFolderLeavesTheFileUnchanged) {
    const fs::path path = write(descriptorText);
    const std::string before = read(path);
    // The check returns a bool instead of using EXPECT, because in a root run it executes in a
    // forked child whose GoogleTest failures would not reach the parent; only the exit status
    // does.
    const bool passed = quillora::recordingcore::testsupport::withReadOnlyFolder(folder(), [&] {
        bool caught = false;
        try {
            RecordingDescriptor::writeAudioMuted(path, true);
        } catch (const quillora::platform::FileWriteError&) {
            caught = true;
        }
        // The trim commit catches the failure itself and offers no undo.
        const auto undo = RecordingDescriptor::commitTrim(path, TrimState{0.1, 0.9, 10});
        return caught && !undo && read(path) == before;
    });
    // From here on the folder is writable again and the checks run in the test process itself, so
    // EXPECT works as usual.
    EXPECT_TRUE(passed);
    EXPECT_EQ(read(path), before);
    for (const auto& entry : fs::directory_iterator(folder()))
        EXPECT_EQ(entry.path(), path) << "no temporary file is left behind";
}

// The descriptor starts without a trim key, and the undo data reports that as offsets of 0 and 0.
TEST_F(DescriptorFixture, TrimCommitClipsSegmentsAndReturnsWhatUndoRestores) {
    const fs::path path = write(R"({"duration": 10, "id": "rec"})");
    const std::vector<ZoomSegment> original{segment(0, 4), segment(3.5, 6), segment(8.6, 10)};
    RecordingDescriptor::writeZoomEdits(path, original);

    // The fractions 0.2 and 0.85 of 10 s keep the range from 2 to 8.5. The end offset is measured
    // from the end: 10 - 8.5 = 1.5. It is compared with a tolerance because 0.85 has no exact
    // binary form.
    const auto undo = RecordingDescriptor::commitTrim(path, TrimState{0.2, 0.85, 10});
    ASSERT_TRUE(undo);
    EXPECT_EQ(undo->oldTrim, (TrimOffsets{0, 0}));
    EXPECT_EQ(undo->oldSegments, original);
    const auto after = RecordingDescriptor::read(path);
    ASSERT_TRUE(after);
    ASSERT_TRUE(after->trim);
    EXPECT_DOUBLE_EQ(after->trim->startOffset, 2);
    EXPECT_NEAR(after->trim->endOffset, 1.5, 1e-12);
    ASSERT_EQ(after->zoomEdits.size(), 2u); // the last one keeps 8.5 − 8.6 < 1.5 s: dropped
    // The first segment ran from 0 to 4 and is cut to 2 to 4, which at 2 s is long enough to stay.
    // It keeps its id, so it remains the same segment to the code that looks it up.
    EXPECT_EQ(after->zoomEdits[0].startSeconds, 2);
    EXPECT_EQ(after->zoomEdits[0].id, original[0].id);

    // The undo writes the old values back: a trim of zeros, not a removed key.
    RecordingDescriptor::writeTrim(path, undo->oldTrim.startOffset, undo->oldTrim.endOffset);
    RecordingDescriptor::writeZoomEdits(path, undo->oldSegments);
    const json restored = json::parse(read(path));
    EXPECT_EQ(restored["trim"], json::parse(R"({"startOffset": 0, "endOffset": 0})"));
    EXPECT_EQ(restored["zoomEdits"].get<std::vector<ZoomSegment>>(), original);
}

// Keeping the whole recording still commits and writes a trim of zeros. A start after the end is
// refused without a write, and so is a descriptor with no duration of its own, although the
// TrimState passed in carries 10.
TEST_F(DescriptorFixture, TrimCommitOverTheWholeRecordingAndInvalidRanges) {
    const fs::path path = write(R"({"duration": 10})");
    ASSERT_TRUE(RecordingDescriptor::commitTrim(path, TrimState{0, 1, 10}));
    EXPECT_EQ(json::parse(read(path))["trim"], json::parse(R"({"startOffset": 0, "endOffset": 0})"));
    const std::string before = read(path);
    EXPECT_FALSE(RecordingDescriptor::commitTrim(path, TrimState{0.9, 0.1, 10})); // start after end
    const fs::path noDuration = write(R"({"id": "x"})", "other.recording.json");
    EXPECT_FALSE(RecordingDescriptor::commitTrim(noDuration, TrimState{0, 1, 10}));
    EXPECT_EQ(read(path), before);
    EXPECT_EQ(read(noDuration), R"({"id": "x"})");
}

// One row of the clipping table: a segment's start and end in seconds, and whether it outlasts the
// cut to the range from 2 to 8.
struct ClipCase {
    const char* name;
    double start, end;
    bool kept;
};
void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }

class ClipZoomSegments : public ::testing::TestWithParam<ClipCase> {};
TEST_P(ClipZoomSegments, KeepsAtLeastOneAndAHalfSeconds) {
    const auto result = RecordingDescriptor::clipZoomSegmentsToRange({segment(GetParam().start, GetParam().end)}, 2, 8);
    EXPECT_EQ(result.size(), GetParam().kept ? 1u : 0u);
}
// A segment from 0 to 3.5 is cut to 2 to 3.5 and stays, because exactly 1.5 s is enough; one
// ending at 3.49 keeps 1.49 s and goes. The length that counts is the one after clipping. The case
// names become part of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ClipZoomSegments,
                         ::testing::Values(ClipCase{"exactly1_5", 0, 3.5, true}, ClipCase{"only1_49", 0, 3.49, false},
                                           ClipCase{"whollyOutside", 8.5, 12, false},
                                           ClipCase{"inside", 3, 6, true}, ClipCase{"coversAll", 0, 20, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A segment whose id is already in the list is replaced at its place, so the order doesn't change.
// An unknown id is appended at the end, after the segments named in the third argument have been
// removed: b goes and the fresh one follows c.
TEST(RecordingDescriptorEdits, ZoomCommitReplacesInPlaceOrAppends) {
    const auto a = segment(0, 2), b = segment(3, 5), c = segment(6, 8);
    ZoomSegment movedB = b;
    movedB.startSeconds = 3.5;
    EXPECT_EQ(RecordingDescriptor::applyZoomCommit({a, b, c}, movedB, {}), (std::vector<ZoomSegment>{a, movedB, c}));
    const auto fresh = segment(9, 11);
    EXPECT_EQ(RecordingDescriptor::applyZoomCommit({a, b, c}, fresh, {b.id}), (std::vector<ZoomSegment>{a, c, fresh}));
    EXPECT_EQ(RecordingDescriptor::removeSegments({a, b, c}, {a.id, c.id}), (std::vector<ZoomSegment>{b}));
}

// The double suffix is removed as a whole. For another name only the last extension goes, so the
// dot inside "odd.name" stays, and a name without an extension is returned as it is.
TEST(RecordingDescriptorEdits, StemDropsTheDescriptorSuffix) {
    EXPECT_EQ(RecordingDescriptor::stem("/x/Quillora Recording 2026.recording.json"), "Quillora Recording 2026");
    EXPECT_EQ(RecordingDescriptor::stem("/x/odd.name.json"), "odd.name");
    EXPECT_EQ(RecordingDescriptor::stem("/x/plain"), "plain");
}
