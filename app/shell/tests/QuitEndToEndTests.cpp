// The termination signals (logout, a closed terminal, Ctrl+C in it) and the tray's Quit end the
// running app within two seconds, cleanly, in each state it can be in.
#include "PrivateSound.h"
#include "RunningAppFixture.h"

#include "quillora/library/ImageEntry.h"
#include "quillora/testing/SilentServer.h"

#include <csignal>
#include <dirent.h>

using namespace keystest;

struct QuitCase {
    const char* name;
    int signal; // 0: the tray menu's Quit
};
void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }

class Quit : public RunningApp, public ::testing::WithParamInterface<QuitCase> {
protected:
    // Sends the case's signal, or chooses Quit in the tray's menu.
    void askToQuit() {
        if (GetParam().signal) {
            ::kill(app, GetParam().signal);
            return;
        }
        const std::optional<QPoint> icon = trayIcon();
        ASSERT_TRUE(icon) << "no tray";
        xdotool({"mousemove", "--sync", std::to_string(icon->x()), std::to_string(icon->y())});
        const auto before = appWindows();
        xdotool({"click", "3"});
        // The menu is the app's new window; Quit Quillora is its last row, one Up from the top.
        ASSERT_TRUE(qt::waitUntil([&] {
            for (const auto& id : appWindows())
                if (!before.count(id)) return true;
            return false;
        }, 30s, 100ms)) << "no tray menu";
        key("Up");
        key("Return");
    }
};

TEST_P(Quit, EndsTheSetupWithinTwoSeconds) {
    writeSettings("[General]\n");
    app = qt::startProcess({QUILLORA_APP}, log.string(), env);
    ASSERT_TRUE(waitForLog("onboarding_screen step=privacy")) << readText(log);
    ASSERT_TRUE(waitForLog("status_icon shade=")) << readText(log);
    ASSERT_TRUE(qt::waitUntil([&] { return !windowNamed("Quillora Setup").empty(); }, 30s));
    ASSERT_NO_FATAL_FAILURE(askToQuit());
    expectCleanExitWithin(2s);
}

TEST_P(Quit, EndsAWhiteboardWithUnsavedChangesWithinTwoSeconds) {
    launch();
    const std::string board = openWhiteboard();
    ASSERT_FALSE(board.empty()) << readText(log);
    drawRectangle(board);
    ASSERT_NO_FATAL_FAILURE(askToQuit());
    expectCleanExitWithin(2s);
}

TEST_P(Quit, EndsAScrollingCaptureWithinTwoSeconds) {
    // The page selector covers the screen and holds the pointer: the tray cannot be reached.
    if (GetParam().signal == 0) GTEST_SKIP() << "the tray is out of reach while the page selector shows";
    launch();
    key("shift+super+7");
    ASSERT_TRUE(waitForLog("selection_requested")) << readText(log);
    ASSERT_NO_FATAL_FAILURE(askToQuit());
    expectCleanExitWithin(2s);
    // The page selector looks into other programs on the accessibility thread; the way out joins it.
    const std::string said = readText(log);
    EXPECT_NE(said.find("quit_step accessibility_thread_joined"), std::string::npos) << said;
}

// The same once the page selector is up and the pointer has moved over it: its reads of the
// window list and of the frozen screen, and the look-up under the pointer, run on threads the quit
// joins.
TEST_P(Quit, EndsWithThePageSelectorUpWithinTwoSeconds) {
    if (GetParam().signal == 0) GTEST_SKIP() << "the tray is out of reach while the page selector shows";
    launch();
    key("shift+super+7");
    ASSERT_TRUE(qt::waitUntil([&] { return !windowNamed("Quillora picker").empty(); }, 30s, 100ms)) << readText(log);
    xdotool({"mousemove", "--sync", "300", "300"});
    xdotool({"mousemove", "--sync", "320", "310"});
    ASSERT_NO_FATAL_FAILURE(askToQuit());
    expectCleanExitWithin(2s);
}

// A signal that comes while the GUI thread waits on the display: on a busy machine a display server
// starved of processor time answers a round trip a second or more late, and the page selector makes
// many (it reads the pointer every frame until the first move). Here the display stops answering
// altogether while the selector is being put up: the quit starts all the same (its reason is in the
// log while the display is still silent), and once the display answers again the app ends within
// the same two seconds.
TEST_P(Quit, StartsWhileTheDisplayDoesNotAnswer) {
    if (GetParam().signal == 0) GTEST_SKIP() << "the tray's menu needs the display";
    launch();
    key("shift+super+7");
    ASSERT_TRUE(waitForLog("selection_requested")) << readText(log);
    const pid_t display = x->serverPid();
    ASSERT_EQ(::kill(display, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{display};
    ASSERT_NO_FATAL_FAILURE(askToQuit());
    const bool started = waitForLog("terminate reason=signal", 3s);
    ::kill(display, SIGCONT);
    EXPECT_TRUE(started) << "the quit waited for the display\n" << readText(log);
    expectCleanExitWithin(2s);
}

// A sound server that takes the connection and never answers holds a recording's start for several
// seconds (the countdown runs meanwhile, then the start gives up on sound); a quit in that time
// ends the wait at once instead of sitting it out.
TEST_P(Quit, EndsARecordingStartHeldByASilentSoundServerWithinTwoSeconds) {
    quillora::testing::SilentServer sound(home->path() / "silent-pulse");
    ASSERT_TRUE(sound.ok());
    sound.pointAt(env);
    launch();
    key("shift+super+0");
    ASSERT_TRUE(waitForLog("Mode chooser presented")) << readText(log);
    const int before = sound.connections();
    key("f");
    ASSERT_TRUE(waitForLog("countdown_armed")) << readText(log);
    // The start is waiting on the sound server.
    ASSERT_TRUE(qt::waitUntil([&] { return sound.connections() > before; }, 20s, 20ms)) << readText(log);
    ASSERT_NO_FATAL_FAILURE(askToQuit());
    expectCleanExitWithin(2s);
    const std::string said = readText(log);
    EXPECT_EQ(said.find("sound_server_timeout"), std::string::npos) << "the quit sat out the sound server's time\n" << said;
    EXPECT_EQ(said.find("recording_state recording"), std::string::npos) << said;
}

// The movie of a recording cut short by the quit, once the recorder has made it.
std::optional<fs::path> recordedMovie(const fs::path& recordings) {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(recordings, ec))
        if (fs::exists(e.path() / "video.mp4")) return e.path() / "video.mp4";
    return std::nullopt;
}

// A recording the quit ended, as the next start of the app finds it: the folder's manifest with
// the length recorded, a movie that plays for no longer than that, and the library listing it as a
// recording of that movie, described by that manifest.
void expectKeptInTheLibrary(const fs::path& movie, const fs::path& images) {
    const fs::path folder = movie.parent_path();
    const std::string written = readText(folder / "manifest.json");
    ASSERT_FALSE(written.empty()) << "no manifest";
    const nlohmann::json manifest = nlohmann::json::parse(written);
    EXPECT_EQ(manifest.at("id"), folder.filename().string());
    EXPECT_EQ(manifest.at("assets").at("video"), "video.mp4");
    const double seconds = manifest.at("duration").get<double>();
    EXPECT_GT(seconds, 0);

    // The movie plays and runs no longer than the manifest says.
    expectMovieWithinManifest(movie, seconds, "the manifest's length is short of the movie's");

    // The library lists it as a recording whose movie is this one, described by this manifest.
    const std::string name = folder.filename().string();
    const auto listed = quillora::library::listCaptureFolder(QString::fromStdString(images.string()));
    ASSERT_TRUE(listed);
    const auto entry = std::find_if(listed->begin(), listed->end(),
                                    [&](const auto& e) { return e.filename.toStdString() == name + ".jpg"; });
    ASSERT_NE(entry, listed->end()) << "the library does not list the recording";
    EXPECT_TRUE(entry->hasRecordingSidecar());
    EXPECT_EQ(fs::canonical(entry->mediaURL().toStdString()), fs::canonical(movie));
    EXPECT_EQ(readText(images / (name + ".recording.json")), written);
}

// With no microphone (the sound server is unreachable) no speech model is loaded, and the quit
// finishes the movie from the pictures already coded.
TEST_P(Quit, EndsARecordingWithinTwoSecondsAndKeepsAPlayableMovie) {
    launch();
    key("shift+super+0");
    ASSERT_TRUE(waitForLog("Mode chooser presented")) << readText(log);
    key("f");
    ASSERT_TRUE(waitForLog("recording_state recording")) << readText(log);
    const fs::path recordings = home->path() / ".quillora" / "recordings";
    // A coded picture is in the movie (the file's size says nothing yet: the room kept for the
    // header comes first, and the muxer writes in large blocks): the quit has a frame to keep.
    ASSERT_TRUE(waitForLog("movie_first_frame")) << readText(log);
    const std::optional<fs::path> movie = recordedMovie(recordings);
    ASSERT_TRUE(movie) << readText(log);
    ASSERT_NO_FATAL_FAILURE(askToQuit());
    expectCleanExitWithin(2s);
    EXPECT_EQ(readText(log).find("SpeechAnalyzer start() begin"), std::string::npos) << "narration started without a microphone";
    // What was recorded up to the quit plays: ffmpeg decodes every frame without an error.
    const auto probe = qt::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                                       "stream=nb_read_frames", "-of", "csv=p=0", movie->string()},
                                      60s);
    EXPECT_EQ(probe.exitCode, 0) << probe.output;
    EXPECT_GT(std::atoi(probe.output.c_str()), 0) << probe.output;
    // The frames keep their own times (capture times, not a fixed rate): a fixed output rate would
    // put two close frames on one tick and report that as an error of its own.
    const auto decode = qt::runProcess(
        {"sh", "-c", "ffmpeg -nostdin -v error -i \"$0\" -fps_mode passthrough -enc_time_base -1 -f null - 2>&1", movie->string()},
        60s);
    EXPECT_EQ(decode.exitCode, 0) << decode.output;
    EXPECT_EQ(decode.output, "") << "errors while decoding";
}

// A quit during a recording ends it the way a stop does as far as the user's files go: the folder
// gets its manifest with the length recorded, and the library lists the recording (poster,
// descriptor, movie link) so it is there after the next start. The quit comes before the 5 s
// manifest flush of a running recording, so only the quit's own ending can have written it.
TEST_P(Quit, KeepsTheRecordingItEndedWithItsManifestInTheLibrary) {
    launch();
    key("shift+super+0");
    ASSERT_TRUE(waitForLog("Mode chooser presented")) << readText(log);
    key("f");
    ASSERT_TRUE(waitForLog("recording_state recording")) << readText(log);
    ASSERT_TRUE(waitForLog("movie_first_frame")) << readText(log);
    const std::optional<fs::path> movie = recordedMovie(home->path() / ".quillora" / "recordings");
    ASSERT_TRUE(movie) << readText(log);
    const fs::path folder = movie->parent_path();
    ASSERT_FALSE(fs::exists(folder / "manifest.json")) << "a flush came first; the test proves nothing";
    ASSERT_NO_FATAL_FAILURE(askToQuit());
    expectCleanExitWithin(2s);

    expectKeptInTheLibrary(*movie, images);
    // The hand-off bundle the quit left out is built at the next start: AI apps find it.
    ASSERT_FALSE(fs::exists(folder / "qshow.json"));
    app = -1;
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(waitForLog("unbundled_recordings_bundled count=1")) << readText(log);
    EXPECT_TRUE(fs::exists(folder / "qshow.json"));
    EXPECT_TRUE(fs::exists(folder / "script.json"));
}

// A recording whose stop is still finishing the movie when the quit comes: the encoder is held
// slow (each picture takes 1 s, as on a very busy machine), so the stop waits on the picture in
// the encoder and then codes the one picture a stop keeps. The quit waits for the first only and
// ends the process within the same 2 s, from the pictures already coded, and the movie plays.
TEST_P(Quit, EndsARecordingWhoseStopIsStillFinishingWithinTwoSeconds) {
    ASSERT_NO_FATAL_FAILURE(recordFullScreenWithASlowEncoder(std::chrono::milliseconds(1000)));
    const std::optional<fs::path> movie = recordedMovie(home->path() / ".quillora" / "recordings");
    ASSERT_TRUE(movie) << readText(log);
    key("shift+super+0");
    ASSERT_TRUE(waitForLog("recording_state stopping")) << readText(log);
    ASSERT_EQ(readText(log).find("recording_state idle", readText(log).find("recording_state stopping")), std::string::npos)
        << "the stop was over before the quit came";
    ASSERT_NO_FATAL_FAILURE(askToQuit());
    expectCleanExitWithin(2s);
    // The quit waited at most for the picture inside the encoder: none was begun after it came.
    const std::string said = readText(log);
    const auto quitAt = said.find("terminate reason=");
    ASSERT_NE(quitAt, std::string::npos) << said;
    EXPECT_EQ(said.find("slow_encoder picture_begins", quitAt), std::string::npos) << "a picture was coded after the quit\n" << said;
    const auto probe = qt::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                                       "stream=nb_read_frames", "-of", "csv=p=0", movie->string()},
                                      60s);
    EXPECT_EQ(probe.exitCode, 0) << probe.output;
    EXPECT_GT(std::atoi(probe.output.c_str()), 0) << probe.output;
    // The stop the quit cut short still leaves the recording described and listed.
    expectKeptInTheLibrary(*movie, images);
}

// The app's children that serve as its narration recogniser.
std::vector<pid_t> recogniserChildren(pid_t app) {
    std::vector<pid_t> found;
    const fs::path tasks = fs::path("/proc") / std::to_string(app) / "task";
    std::error_code ec;
    for (auto& task : fs::directory_iterator(tasks, ec)) {
        std::istringstream children(readText(task.path() / "children"));
        for (pid_t child; children >> child;) {
            std::string command = readText(fs::path("/proc") / std::to_string(child) / "cmdline");
            std::replace(command.begin(), command.end(), '\0', ' ');
            if (command.find(" --speech-recogniser ") != std::string::npos) found.push_back(child);
        }
    }
    return found;
}

// With a microphone the narration starts with the recording, and its speech model takes seconds
// to load (here a dictionary thirteen times Debian's makes it take several on any machine). A
// quit during that load ends the app within the same 2 s, the movie kept, the recogniser gone.
TEST_P(Quit, EndsARecordingWithAMicrophoneWhileTheSpeechModelLoads) {
    recordingtest::PrivateSoundServer sound(home->path() / "pulse");
    ASSERT_TRUE(sound.ready());
    sound.pointAt(env);
    const fs::path model = home->path() / "slow-model";
    const fs::path debian = "/usr/share/pocketsphinx/model/en-us";
    fs::create_directories(model);
    fs::create_directory_symlink(debian / "en-us", model / "en-us");
    fs::create_symlink(debian / "en-us.lm.bin", model / "en-us.lm.bin");
    {
        // Debian's words, then twelve copies spelt apart so none is a duplicate the loader skips.
        std::ifstream in(debian / "cmudict-en-us.dict");
        std::stringstream words;
        words << in.rdbuf();
        const std::string all = words.str();
        std::ofstream out(model / "cmudict-en-us.dict");
        out << all;
        for (int copy = 1; copy <= 12; ++copy) {
            std::istringstream lines(all);
            for (std::string line; std::getline(lines, line);) {
                const auto space = line.find(' ');
                if (space == std::string::npos) continue;
                out << line.substr(0, space) << "x" << copy << line.substr(space) << "\n";
            }
        }
        ASSERT_TRUE(out.good());
    }
    std::string settings = seenEverything;
    settings.insert(std::string("[General]\n").size(), "Speech.modelDirectory=" + model.string() + "\n");
    launch(settings);
    key("shift+super+0");
    ASSERT_TRUE(waitForLog("Mode chooser presented")) << readText(log);
    key("f");
    ASSERT_TRUE(waitForLog("recording_state recording")) << readText(log);
    ASSERT_TRUE(waitForLog("SpeechAnalyzer start() begin")) << "narration did not start with a microphone\n" << readText(log);
    ASSERT_TRUE(waitForLog("movie_first_frame")) << readText(log);
    const fs::path recordings = home->path() / ".quillora" / "recordings";
    const std::optional<fs::path> movie = recordedMovie(recordings);
    ASSERT_TRUE(movie) << readText(log);
    // The recogniser is loading (when it runs as a process of its own, it is seen as one).
    std::vector<pid_t> recognisers;
    qt::waitUntil([&] { return !(recognisers = recogniserChildren(app)).empty(); }, 3s, 20ms);
    ASSERT_NO_FATAL_FAILURE(askToQuit());
    expectCleanExitWithin(2s);
    for (pid_t child : recognisers)
        EXPECT_TRUE(qt::waitUntil([&] { return !fs::exists(fs::path("/proc") / std::to_string(child)); }, 5s))
            << "the recogniser " << child << " outlived the app";
    const auto probe = qt::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                                       "stream=nb_read_frames", "-of", "csv=p=0", movie->string()},
                                      60s);
    EXPECT_EQ(probe.exitCode, 0) << probe.output;
    EXPECT_GT(std::atoi(probe.output.c_str()), 0) << probe.output;
}

INSTANTIATE_TEST_SUITE_P(Ways, Quit,
                         ::testing::Values(QuitCase{"SIGTERM", SIGTERM}, QuitCase{"SIGINT", SIGINT}, QuitCase{"SIGHUP", SIGHUP},
                                           QuitCase{"trayQuit", 0}),
                         [](const auto& info) { return std::string(info.param.name); });
