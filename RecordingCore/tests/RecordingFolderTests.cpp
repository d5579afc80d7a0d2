/*
 * Checks how recording folders under one root are matched with their companions in the image
 * library, and how edits are copied between the two. The first part looks up a single folder by
 * name and scans for idle folders that no longer have a companion. The second part mirrors trim,
 * mute and zoom from a library descriptor into the manifest of the folder with the same stem. Both
 * work on real files in a temporary directory, and since the scan judges by modification times,
 * the tests set these explicitly after the last write.
 */
#include "quillora/recordingcore/RecordingFolder.h"
#include "quillora/recordingcore/RecordingShareMirror.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>
#include <fcntl.h>

using namespace quillora::recordingcore;
namespace fs = std::filesystem;
using nlohmann::json;
using Outcome = RecordingShareMirror::Outcome;

namespace {

// Creates the parent folders as needed and replaces an existing file. The temporary stream closes
// at the end of its statement, so the content is on disk before the function returns.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Returns the exact bytes, or an empty string when the file can't be opened.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Sets the modification time of `path` (not following links) to `secondsAgo` before now.
void age(const fs::path& path, double secondsAgo) {
    const auto when = std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                              std::chrono::duration<double>(secondsAgo));
    // The kernel wants whole seconds and the remaining nanoseconds separately, so the time is
    // converted to nanoseconds once and then split by division and remainder. Access and
    // modification time get the same value.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
    // A failed ASSERT in a helper leaves only the helper. The test goes on, but it is already
    // marked as failed.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The two paths are built from the temporary directory in their initializers, so dir has to stay
// declared before them: members are initialized in the order of their declaration.
class Folders : public ::testing::Test {
protected:
    QTemporaryDir dir;
    fs::path images = fs::path(dir.path().toStdString()) / "images";
    fs::path root = fs::path(dir.path().toStdString()) / "recordings";

    void SetUp() override {
        fs::create_directories(images);
        fs::create_directories(root);
    }
    // Makes a folder with just a manifest and no library companion. To the scan it is an orphan
    // until a test adds one.
    fs::path recording(const std::string& stem, const std::string& manifest = "{}") {
        write(root / stem / "manifest.json", manifest);
        return root / stem;
    }
    // Sets the folder and its direct entries, not what lies deeper. Call it after the last write,
    // because adding or removing an entry moves the folder's own date to now.
    void ageAll(const fs::path& folder, double secondsAgo) {
        for (const auto& entry : fs::directory_iterator(folder)) age(entry.path(), secondsAgo);
        age(folder, secondsAgo);
    }
};

} // namespace

// The folder "a" and its companion both exist, so only the name can cause a refusal.
// "../recordings/a" even resolves to that very folder and must still be refused, since a stem has
// to be a single plain name.
TEST_F(Folders, BundleDirectoryRefusesNamesThatCouldLeaveTheRoot) {
    recording("a");
    write(images / "a.recording.json", "{}");
    for (const std::string stem : {"", ".", "..", "a/b", "../recordings/a"})
        EXPECT_FALSE(RecordingFolder::bundleDirectory(stem, images, root)) << stem;
    EXPECT_EQ(RecordingFolder::bundleDirectory("a", images, root), root / "a");
}

TEST_F(Folders, BundleDirectoryNeedsALibraryCompanion) {
    recording("a");
    EXPECT_FALSE(RecordingFolder::bundleDirectory("a", images, root));
    // The link's target video.mp4 is never created. The companion test must therefore look at the
    // link itself and not follow it, or a recording still listed in the library would look like an
    // orphan.
    fs::create_symlink(root / "a" / "video.mp4", images / "a.mov"); // dangling still counts
    EXPECT_EQ(RecordingFolder::bundleDirectory("a", images, root), root / "a");
}

// The link has a manifest behind it and a companion in the library, so the lookup can refuse it
// only for being a link. The companion is then removed and the age limit set to 0, which makes the
// link the only reason left for the scan to skip it.
TEST_F(Folders, LinkedRecordingFoldersAreRefusedAndNeverSelected) {
    const fs::path real = fs::path(dir.path().toStdString()) / "elsewhere";
    write(real / "manifest.json", "{}");
    fs::create_directory_symlink(real, root / "linked");
    write(images / "linked.recording.json", "{}");
    EXPECT_FALSE(RecordingFolder::bundleDirectory("linked", images, root));
    fs::remove(images / "linked.recording.json");
    EXPECT_TRUE(RecordingFolder::scanBundles(images, root, 0).empty());
}

// The folders are 700 s old against a limit of 600. "kept" has a descriptor and "broken" a
// dangling video link, and both count as companions. Removing the manifest of "young" also moves
// that folder's date to now. The rest were made in the order c, a, b and come back sorted.
TEST_F(Folders, ScanSelectsIdleOrphansInNameOrder) {
    for (const std::string name : {"c", "a", "b", "kept", "broken", "young"}) ageAll(recording(name), 700);
    write(images / "kept.recording.json", "{}");
    fs::create_symlink(images / "gone.mp4", images / "broken.mov");
    fs::remove(root / "young" / "manifest.json");
    fs::create_directories(root / ".hidden");
    write(root / ".hidden" / "manifest.json", "{}");
    write(root / "plain-file", "x");
    EXPECT_EQ(RecordingFolder::scanBundles(images, root, 600),
              (std::vector<fs::path>{root / "a", root / "b", root / "c"}));
}

// One second under the limit keeps the folder out of the scan and one second over lets it in. The
// youngest date among the folder and its direct entries decides.
TEST_F(Folders, AgeLimitIsInclusiveAndCountsDirectEntriesOnly) {
    const fs::path folder = recording("r");
    write(folder / "thumbs" / "deep" / "x.jpg", "x");
    ageAll(folder, 599);
    EXPECT_TRUE(RecordingFolder::scanBundles(images, root, 600).empty());
    ageAll(folder, 601);
    age(folder / "thumbs" / "deep", 601);
    age(folder / "thumbs" / "deep" / "x.jpg", 0); // deep rewrite without touching "thumbs"
    EXPECT_EQ(RecordingFolder::scanBundles(images, root, 600), std::vector<fs::path>{folder});
    // "thumbs" is a direct entry, so its own date counts even though the dates below it don't. A
    // limit of 0 then selects the folder however recently it was touched.
    age(folder / "thumbs", 0); // a new file inside "thumbs" changes the folder's own date
    EXPECT_TRUE(RecordingFolder::scanBundles(images, root, 600).empty());
    EXPECT_EQ(RecordingFolder::scanBundles(images, root, 0), std::vector<fs::path>{folder});
}

// No dates gives no value rather than some earliest date, so a caller can tell "nothing found"
// from "very old". The latest one sits in the middle here, so taking the first or the last would
// fail.
TEST(LatestDate, EmptyIsNoneOtherwiseTheLatest) {
    EXPECT_FALSE(latestDate({}));
    const FileDate a{std::chrono::seconds(5)};
    const FileDate b{std::chrono::seconds(9)};
    EXPECT_EQ(latestDate({a, b, a}), b);
}

// ---- share mirror

namespace {

// One row of the mirror table: the library descriptor, the manifest before the run, the outcome to
// be reported and the manifest expected afterwards.
struct MirrorCase {
    std::string name;
    json descriptor;
    json manifest;
    Outcome outcome;
    json expected; // the manifest afterwards
};

// Table rows print as their names.
inline void PrintTo(const MirrorCase& row, std::ostream* out) { *out << row.name; }

// One complete zoom segment in an array. Rows call this for both the input and the expected
// manifest, so the segment has to pass through the mirror without a change in value.
json zoom() {
    return json::array({json{{"id", "6F0C9D1B-2E44-4C1A-9C07-5B5B7A1E2F10"}, {"startSeconds", 1}, {"endSeconds", 4},
                             {"scale", 2}, {"focusX", 0.5}, {"focusY", 0.5}, {"rampDuration", 0.9}}});
}

const json trim{{"startOffset", 1}, {"endOffset", 2}};

} // namespace

// Joins the folder fixture with GoogleTest's parameter interface, so that each table row runs in
// fresh directories of its own.
class ShareMirror : public Folders, public ::testing::WithParamInterface<MirrorCase> {};

TEST_P(ShareMirror, CarriesTrimMuteAndZoom) {
    const MirrorCase& c = GetParam();
    const fs::path folder = recording("rec", c.manifest.dump(2));
    const fs::path descriptor = images / "rec.recording.json";
    write(descriptor, c.descriptor.dump());
    // Puts the manifest's date 100 s back, so that a rewrite in the unchanged rows would show up
    // as a new modification time even if the bytes came out the same.
    age(folder / "manifest.json", 100);
    const std::string before = slurp(folder / "manifest.json");
    const auto mtime = fs::last_write_time(folder / "manifest.json");
    EXPECT_EQ(RecordingShareMirror::mirror(descriptor, root), c.outcome);
    const std::string after = slurp(folder / "manifest.json");
    EXPECT_EQ(json::parse(after), c.expected) << after;
    // Unchanged means that nothing was written: same bytes and same date. After an update a second
    // run must find nothing to do, or each later run would write the file again.
    if (c.outcome == Outcome::unchanged) {
        EXPECT_EQ(after, before);
        EXPECT_EQ(fs::last_write_time(folder / "manifest.json"), mtime);
    } else {
        // Written sorted and pretty with escaped slashes; a second run agrees.
        EXPECT_EQ(RecordingShareMirror::mirror(descriptor, root), Outcome::unchanged);
    }
}

// An untrimmed recording has an explicit null trim in its manifest, so a manifest without the key
// is updated. Mute and zoom work the other way round: false or an empty list means no key, and a
// key left from before is removed. A mute given as a string counts as not muted. A differing
// backdrop causes no update, and manifest keys such as the title keep their own values even when
// the descriptor has others.
INSTANTIATE_TEST_SUITE_P(
    Table, ShareMirror,
    ::testing::Values(
        MirrorCase{"ManifestGainsNullTrim", json::object(), json{{"id", "x"}}, Outcome::updated,
                   json{{"id", "x"}, {"trim", nullptr}}},
        MirrorCase{"BothUntrimmed", json{{"trim", nullptr}}, json{{"trim", nullptr}, {"id", "x"}}, Outcome::unchanged,
                   json{{"trim", nullptr}, {"id", "x"}}},
        MirrorCase{"EmptyZoomAgainstNone", json{{"zoomEdits", json::array()}}, json{{"trim", nullptr}},
                   Outcome::unchanged, json{{"trim", nullptr}}},
        MirrorCase{"EmptyZoomRemovesManifestZoom", json{{"zoomEdits", json::array()}},
                   json{{"trim", nullptr}, {"zoomEdits", zoom()}}, Outcome::updated, json{{"trim", nullptr}}},
        MirrorCase{"ZoomCarried", json{{"zoomEdits", zoom()}}, json{{"trim", nullptr}}, Outcome::updated,
                   json{{"trim", nullptr}, {"zoomEdits", zoom()}}},
        MirrorCase{"UnmutedRemovesMute", json{{"audioMuted", false}}, json{{"trim", nullptr}, {"audioMuted", true}},
                   Outcome::updated, json{{"trim", nullptr}}},
        MirrorCase{"FalseAgainstMissingMute", json{{"audioMuted", false}}, json{{"trim", nullptr}},
                   Outcome::unchanged, json{{"trim", nullptr}}},
        MirrorCase{"StringMuteIsNotMuted", json{{"audioMuted", "yes"}}, json{{"trim", nullptr}}, Outcome::unchanged,
                   json{{"trim", nullptr}}},
        MirrorCase{"MuteCarried", json{{"audioMuted", true}}, json{{"trim", nullptr}}, Outcome::updated,
                   json{{"trim", nullptr}, {"audioMuted", true}}},
        MirrorCase{"BackdropIsNotMirrored", json{{"backdrop", {{"fill", "ink"}}}},
                   json{{"trim", nullptr}, {"backdrop", {{"fill", "paper"}}}}, Outcome::unchanged,
                   json{{"trim", nullptr}, {"backdrop", {{"fill", "paper"}}}}},
        MirrorCase{"TrimCarriedOtherKeysKept", json{{"trim", trim}, {"title", "descriptor's"}},
                   json{{"trim", nullptr}, {"title", "a/b"}, {"n", 1.5}}, Outcome::updated,
                   json{{"trim", trim}, {"title", "a/b"}, {"n", 1.5}}}),
    [](const auto& info) { return info.param.name; });

// The input has the title before the id and no spaces. The result is sorted, indented by two
// spaces, has its slash escaped and ends with a newline, so the untouched keys are reformatted
// too.
TEST_F(Folders, MirrorWritesTheRecordingFileForm) {
    const fs::path folder = recording("rec", R"({"title":"a/b","id":"x"})");
    write(images / "rec.recording.json", R"({"trim":{"startOffset":1,"endOffset":2}})");
    EXPECT_EQ(RecordingShareMirror::mirror(images / "rec.recording.json", root), Outcome::updated);
    EXPECT_EQ(slurp(folder / "manifest.json"),
              "{\n  \"id\": \"x\",\n  \"title\": \"a\\/b\",\n  \"trim\": {\n    \"endOffset\": 2,\n"
              "    \"startOffset\": 1\n  }\n}\n");
}

// Each case must come back as an outcome, not as an exception. A file name without the
// ".recording.json" ending counts as unreadable, as do a manifest that is an array and a
// descriptor that is broken JSON. A missing folder and a folder without a manifest both report
// noRecordingFolder. Where a manifest exists, its bytes stay the same.
TEST_F(Folders, MirrorFailuresBecomeOutcomesAndTouchNothing) {
    write(images / "rec.json", "{}");
    EXPECT_EQ(RecordingShareMirror::mirror(images / "rec.json", root), Outcome::unreadable);
    write(images / "none.recording.json", "{}");
    EXPECT_EQ(RecordingShareMirror::mirror(images / "none.recording.json", root), Outcome::noRecordingFolder);
    fs::create_directories(root / "empty");
    write(images / "empty.recording.json", "{}");
    EXPECT_EQ(RecordingShareMirror::mirror(images / "empty.recording.json", root), Outcome::noRecordingFolder);
    recording("array", "[1]");
    write(images / "array.recording.json", "{}");
    EXPECT_EQ(RecordingShareMirror::mirror(images / "array.recording.json", root), Outcome::unreadable);
    EXPECT_EQ(slurp(root / "array" / "manifest.json"), "[1]");
    recording("bad", "{}");
    write(images / "bad.recording.json", "{not json");
    EXPECT_EQ(RecordingShareMirror::mirror(images / "bad.recording.json", root), Outcome::unreadable);
    EXPECT_EQ(slurp(root / "bad" / "manifest.json"), "{}");
}

// The empty manifest gains its null trim, so a write really takes place here. The file must come
// out of it with mode 0600 and not with the default that a newly created file would get.
TEST_F(Folders, MirrorKeepsOwnerOnlyPermissions) {
    const fs::path folder = recording("rec", "{}");
    ::chmod((folder / "manifest.json").c_str(), 0600);
    write(images / "rec.recording.json", "{}");
    EXPECT_EQ(RecordingShareMirror::mirror(images / "rec.recording.json", root), Outcome::updated);
    struct stat st {};
    ASSERT_EQ(::stat((folder / "manifest.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A library folder that doesn't exist counts as no updates, not as an error. The manifests already
// hold a null trim, so "a" and "c" need nothing and only the muted "b" is counted. The second run
// finds all three in agreement and returns 0.
TEST_F(Folders, MirrorAllCountsUpdates) {
    EXPECT_EQ(RecordingShareMirror::mirrorAll(images / "missing", root), 0);
    for (const std::string name : {"a", "b", "c"}) {
        recording(name, R"({"trim":null})");
        write(images / (name + ".recording.json"), name == "b" ? R"({"audioMuted":true})" : "{}");
    }
    EXPECT_EQ(RecordingShareMirror::mirrorAll(images, root), 1);
    EXPECT_EQ(RecordingShareMirror::mirrorAll(images, root), 0);
}
