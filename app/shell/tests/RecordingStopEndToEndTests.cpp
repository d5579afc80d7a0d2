// A recording's stop through the running app while the encoder is slow (each picture takes 1.5 s,
// as on a very busy machine): the movie is finished off the GUI thread, so the app answers all the
// while, a second press of the record shortcut during the finishing changes nothing, and the one
// movie made ends at the stop and plays.
#include "RunningAppFixture.h"

#include "quillora/library/ImageEntry.h"

#include <nlohmann/json.hpp>

using namespace keystest;

namespace {

std::optional<fs::path> recordingFolder(const fs::path& recordings) {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(recordings, ec))
        if (e.is_directory()) return e.path();
    return std::nullopt;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

} // namespace

class RecordingStop : public RunningApp {};

TEST_F(RecordingStop, TheAppAnswersWhileTheMovieIsFinished) {
    ASSERT_NO_FATAL_FAILURE(recordFullScreenWithASlowEncoder(std::chrono::milliseconds(1500)));
    key("shift+super+0");
    ASSERT_TRUE(waitForLog("recording_state stopping")) << readText(log);
    // The movie is still being finished: the encoder holds a picture for 1.5 s and a stop codes
    // one more. Meanwhile the GUI thread serves its socket at once.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(answersWithin(1s)) << "the app did not answer while the recording's stop finished\n" << readText(log);
    const auto answeredAfter = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    const std::string duringStop = readText(log);
    const auto stopping = duringStop.find("recording_state stopping");
    ASSERT_EQ(duringStop.find("recording_state idle", stopping), std::string::npos)
        << "the stop was over before the app was asked (" << answeredAfter.count() << " ms); the test proves nothing";
    // A second press while the movie is finished: no new recording, no second stop.
    key("shift+super+0");
    EXPECT_TRUE(answersWithin(1s)) << readText(log);
    ASSERT_TRUE(waitForLog("recording_announced", 60s)) << readText(log);
    ASSERT_TRUE(waitForLog("recording_state idle")) << readText(log);
    // Anything the second press could have started would show by now.
    EXPECT_TRUE(answersWithin(2s));
    const std::string said = readText(log);
    EXPECT_EQ(occurrences(said, "Mode chooser presented"), 1u) << said;
    EXPECT_EQ(occurrences(said, "recording_state stopping"), 1u) << said;
    EXPECT_EQ(occurrences(said, "recording_announced"), 1u) << said;
    EXPECT_EQ(said.find("terminate called"), std::string::npos);

    // One movie, ending at the stop: its length is the manifest's, and every frame decodes.
    const std::optional<fs::path> folder = recordingFolder(home->path() / ".quillora" / "recordings");
    ASSERT_TRUE(folder) << said;
    const fs::path movie = *folder / "video.mp4";
    const double manifestSeconds = nlohmann::json::parse(readText(*folder / "manifest.json")).at("duration").get<double>();
    expectMovieWithinManifest(movie, manifestSeconds, "the movie runs on past the stop");
}

// Recording folders an earlier run left unpublished (it crashed, or the power went, after the 5 s
// manifest flush): the next start puts each one whose movie plays into the library instead of
// leaving it where nothing lists it (and where clearing the library would throw it away). A movie
// cut off before its end was written, a folder without a manifest and a recording listed already
// are left as they are.
class RecordingsLeftBehind : public RunningApp {};

TEST_F(RecordingsLeftBehind, TheNextStartListsThoseWhoseMoviePlays) {
    const fs::path recordings = home->path() / ".quillora" / "recordings";
    struct Folder {
        const char* name;
        bool manifest;
        enum { plays, cutOff } movie;
        bool listedAlready;
        bool listedAfter;
    };
    const std::vector<Folder> folders = {
        {"Quillora Recording crashed", true, Folder::plays, false, true},
        {"Quillora Recording cut off", true, Folder::cutOff, false, false},
        {"Quillora Recording no manifest", false, Folder::plays, false, false},
        {"Quillora Recording listed", true, Folder::plays, true, true},
    };
    fs::create_directories(images);
    // One short movie with its index at the end, as the encoder leaves it before the finishing
    // move: cut in half, it has pictures but no index.
    const fs::path made = home->path() / "made.mp4";
    const auto ffmpeg = qt::runProcess({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10",
                                        "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", made.string()},
                                       60s);
    ASSERT_EQ(ffmpeg.exitCode, 0) << ffmpeg.output;
    const std::string movieBytes = readText(made);
    const std::string listedMarker = "{\"kept\": true}\n";
    for (const Folder& f : folders) {
        const fs::path folder = recordings / f.name;
        fs::create_directories(folder);
        platform::writeFileAtomically(folder / "video.mp4",
                                      f.movie == Folder::plays ? movieBytes : movieBytes.substr(0, movieBytes.size() / 2));
        if (f.manifest)
            platform::writeFileAtomically(folder / "manifest.json",
                                          nlohmann::json{{"schema", 1}, {"id", f.name}, {"duration", 1.5}, {"timeline", nlohmann::json::array()},
                                                         {"assets", {{"video", "video.mp4"}, {"thumbs", "thumbs"}, {"manifest", "manifest.json"}}}}
                                              .dump(2));
        if (f.listedAlready) {
            platform::writeFileAtomically(images / (std::string(f.name) + ".recording.json"), listedMarker);
            platform::writeFileAtomically(images / (std::string(f.name) + ".jpg"), readText(made)); // any bytes: not read here
        }
        // Written well before this run.
        const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
        for (const auto& file : fs::directory_iterator(folder)) fs::last_write_time(file.path(), hourAgo);
        fs::last_write_time(folder, hourAgo);
    }

    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(waitForLog("unlisted_recordings_published count=1")) << readText(log);

    const auto listed = quillora::library::listCaptureFolder(QString::fromStdString(images.string()));
    ASSERT_TRUE(listed);
    for (const Folder& f : folders) {
        SCOPED_TRACE(f.name);
        const fs::path folder = recordings / f.name;
        const std::string descriptor = readText(images / (std::string(f.name) + ".recording.json"));
        EXPECT_TRUE(fs::exists(folder / "video.mp4")) << "the folder was not kept";
        // What the library's listing makes of it: a recording, or nothing.
        const auto entry = std::find_if(listed->begin(), listed->end(), [&](const auto& e) {
            return e.filename.toStdString() == std::string(f.name) + ".jpg";
        });
        EXPECT_EQ(entry != listed->end() && entry->hasRecordingSidecar(), f.listedAfter);
        if (f.listedAlready) {
            EXPECT_EQ(descriptor, listedMarker) << "a listed recording was published again";
            continue;
        }
        if (!f.listedAfter) {
            EXPECT_FALSE(fs::exists(images / (std::string(f.name) + ".jpg")));
            EXPECT_EQ(descriptor, "");
            continue;
        }
        // Listed as a recording: a poster read from the movie, the manifest as its descriptor and
        // a link to the movie, which plays.
        EXPECT_EQ(descriptor, readText(folder / "manifest.json"));
        QImage poster;
        EXPECT_TRUE(poster.load(QString::fromStdString((images / (std::string(f.name) + ".jpg")).string())));
        EXPECT_EQ(poster.size(), QSize(320, 240));
        EXPECT_EQ(fs::canonical(images / (std::string(f.name) + ".mov")), fs::canonical(folder / "video.mp4"));
    }
}
