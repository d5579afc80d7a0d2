// A recording's stop through the running app while the encoder is slow (each picture takes 1.5 s,
// as on a very busy machine): the movie is finished off the GUI thread, so the app answers all the
// while, a second press of the record shortcut during the finishing changes nothing, and the one
// movie made ends at the stop and plays.
#include "RunningAppFixture.h"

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
    const auto probe = qt::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                                       "stream=nb_read_frames:format=duration", "-of", "default=nw=1", movie.string()},
                                      60s);
    ASSERT_EQ(probe.exitCode, 0) << probe.output;
    std::smatch frames, length;
    ASSERT_TRUE(std::regex_search(probe.output, frames, std::regex("nb_read_frames=(\\d+)"))) << probe.output;
    EXPECT_GT(std::stoi(frames[1]), 0) << probe.output;
    ASSERT_TRUE(std::regex_search(probe.output, length, std::regex("duration=([0-9.]+)"))) << probe.output;
    const double manifestSeconds = nlohmann::json::parse(readText(*folder / "manifest.json")).at("duration").get<double>();
    EXPECT_LE(std::stod(length[1]), manifestSeconds + 0.1) << "the movie runs on past the stop";
}
