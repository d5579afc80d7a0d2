// The real app records the screen from its shortcut: on a private X server with openbox, picom,
// an accessibility bus and a PulseAudio server of its own, XTest presses Shift+Super+0 and F,
// narration is played into the microphone's sink, the widget's pause button is clicked for 2 s,
// a Right Control drag draws a stroke, and Shift+Super+0 stops. The recording must land in the
// library (poster, movie link, descriptor equal to the manifest, peaks) with its movie on the
// clipboard, the manifest describing the movie; the widget and the indicator never in a frame.
#include "MonitorLayout.h"
#include "RecordingDesktop.h"

#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/atspi/ElementOnScreen.h"
#include "quillora/platform/atspi/TestBus.h"
#include "quillora/platform/x11/SyntheticInput.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/recordingcore/WaveformPeaks.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"

#include <QImage>
#include <QUrl>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace platform = quillora::platform;
namespace qt = quillora::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path& file) {
    try {
        return platform::readFile(file);
    } catch (...) {
        return {};
    }
}

std::optional<std::string> recordingName(const fs::path& library) {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(library, ec)) {
        const std::string name = e.path().filename().string();
        const std::string suffix = ".recording.json";
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return name.substr(0, name.size() - suffix.size());
    }
    return std::nullopt;
}

// One frame of the movie at `seconds`, decoded by ffmpeg.
QImage frameAt(const fs::path& video, double seconds, const fs::path& scratch) {
    const fs::path out = scratch / ("frame-" + std::to_string(int(seconds * 1000)) + ".png");
    auto r = qt::runProcess({"ffmpeg", "-v", "error", "-y", "-ss", std::to_string(seconds), "-i", video.string(), "-frames:v",
                             "1", out.string()},
                            60s);
    if (r.exitCode != 0) return {};
    return QImage(QString::fromStdString(out.string()));
}

// The share of pixels of `area` that are close to `colour`.
double shareNear(const QImage& image, const QRect& area, QRgb colour) {
    int near = 0, all = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            ++all;
            if (std::abs(qRed(p) - qRed(colour)) < 40 && std::abs(qGreen(p) - qGreen(colour)) < 40 &&
                std::abs(qBlue(p) - qBlue(colour)) < 40)
                ++near;
        }
    return all ? double(near) / all : 0;
}

// The screen as `import` sees it.
QImage screenshot(const fs::path& scratch, const std::string& name) {
    const fs::path out = scratch / (name + ".png");
    auto r = qt::runProcess({"import", "-window", "root", "-depth", "8", "PNG24:" + out.string()}, 30s);
    if (r.exitCode != 0) return {};
    return QImage(QString::fromStdString(out.string())).convertToFormat(QImage::Format_RGB32);
}

class RecordingSessionApp : public ::testing::Test {
protected:
    virtual bool withCompositor() const { return true; }
    virtual std::unique_ptr<recordingtest::RecordingDesktop> makeDesktop() const {
        return std::make_unique<recordingtest::RecordingDesktop>(1280, 720, true, true, withCompositor());
    }
    void SetUp() override {
        desktop = makeDesktop();
        ASSERT_TRUE(desktop->soundReady());
        home = std::make_unique<qt::TempHome>();
        bus = std::make_unique<platform::atspi::testing::TestBus>();
        env = {"QT_QPA_PLATFORM=xcb", "LC_ALL=en_US.UTF-8", "TZ=UTC", "QUILLORA_LOG_PRIVATE=1",
               "DBUS_SESSION_BUS_ADDRESS=" + bus->address()};
        fs::create_directories(home->path() / ".config" / "quillora");
        platform::writeFileAtomically(home->path() / ".config" / "quillora" / "quillora.ini",
                                      std::string_view("[General]\ncom.quillora.privacy.hasSeenUsageIntro.v2=true\n"
                                                       "hasCompletedWelcome=true\n"));
        log = home->path() / "app.log";
    }
    void TearDown() override {
        if (app > 0) qt::stopProcess(app);
        // What the app said, for a failure that no assertion printed it for.
        if (HasFailure()) {
            const std::string said = readText(log);
            std::fprintf(stderr, "--- app log (end) ---\n%s\n", said.substr(said.size() > 6000 ? said.size() - 6000 : 0).c_str());
        }
        bus.reset();
        home.reset();
        desktop.reset();
    }
    // The secure-field program on the desktop, up once its log names its window and field.
    bool startSecureField(const fs::path& fieldLog) {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        desktop->start({SECURE_FIELD}, fieldLog.string());
        return qt::waitUntil([&] { return readText(fieldLog).find("window=") != std::string::npos; }, 30s);
    }
    // The app launched over a one-colour desktop, then the secure-field program's window beside
    // it; `id` is that window's X id.
    void launchBesideTheSecureField(platform::x11::X11Connection& c, std::string& id) {
        coverScreen(c);
        app = qt::startProcess({QUILLORA_APP}, log.string(), env);
        ASSERT_TRUE(waitForLog("setup_finished")) << readText(log);
        const fs::path fieldLog = desktop->scratch() / "field.log";
        ASSERT_TRUE(startSecureField(fieldLog)) << readText(fieldLog);
        auto search = qt::runProcess({"xdotool", "search", "--name", "Secure field"}, 20s);
        ASSERT_EQ(search.exitCode, 0);
        id = search.output.substr(0, search.output.find('\n'));
    }
    // Shift+Super+0, then F for the full screen once the mode chooser shows.
    void chooseFullScreen(platform::x11::SyntheticInput& input) {
        input.pressChord({"Shift_L", "Super_L", "0"});
        ASSERT_TRUE(waitForLog("Mode chooser presented")) << readText(log);
        input.pressChord({"f"});
    }
    // A sentence in espeak-ng's en-us+klatt voice, written to `wav`.
    static void speak(const std::string& sentence, const fs::path& wav) {
        ASSERT_EQ(qt::runProcess({"espeak-ng", "-v", "en-us+klatt", "-w", wav.string(), sentence}, 60s).exitCode, 0);
    }
    bool waitForLog(const std::string& text, std::chrono::milliseconds deadline = 60s) {
        return qt::waitUntil([&] { return readText(log).find(text) != std::string::npos; }, deadline);
    }
    // The length of a sound file, in seconds.
    static double secondsOf(const fs::path& sound) {
        const auto probe = qt::runProcess({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", sound.string()}, 60s);
        return probe.exitCode == 0 ? std::atof(probe.output.c_str()) : 0;
    }
    // Waits, up to `deadline`, until the live recogniser has ended the utterance that ends `spoken`
    // seconds of speech played after the log held `before` bytes: the stretch its words cover
    // reaches within 2 s of the speech's end, counted from the start of the first words it heard.
    // A user who stops after speaking gets every word when the machine keeps up; on a busy machine
    // the recogniser runs behind, and a stop does not wait on that backlog (it keeps what has been
    // heard), so a stop right after the speech would drop its last words.
    bool waitForRecogniserToCatchUp(std::size_t before, double spoken, std::chrono::milliseconds deadline) {
        return qt::waitUntil(
            [&] {
                const std::string text = readText(log);
                std::optional<double> first;
                double last = 0;
                for (auto at = text.find("recogniser_words count=", before); at != std::string::npos;
                     at = text.find("recogniser_words count=", at + 1)) {
                    int count = 0;
                    double from = 0, to = 0;
                    if (std::sscanf(text.c_str() + at, "recogniser_words count=%d from=%lf to=%lf", &count, &from, &to) != 3) continue;
                    if (!first) first = from;
                    last = std::max(last, to);
                }
                return first && last >= *first + spoken - 2.0;
            },
            deadline);
    }
    // A window of one colour over the whole screen, so the recorded frames show where our panels
    // would be if they leaked into the capture.
    void coverScreen(platform::x11::X11Connection& c) {
        xcb_window_t win = xcb_generate_id(c.get());
        std::uint32_t values[] = {0x002a6f4e, 1};
        xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, win, c.rootWindow(), 0, 0, 1280, 720, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          c.screen()->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c.get(), win);
        std::uint32_t below[] = {XCB_STACK_MODE_BELOW};
        xcb_configure_window(c.get(), win, XCB_CONFIG_WINDOW_STACK_MODE, below);
        std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
    }

    std::unique_ptr<recordingtest::RecordingDesktop> desktop;
    std::unique_ptr<qt::TempHome> home;
    std::unique_ptr<platform::atspi::testing::TestBus> bus;
    std::vector<std::string> env;
    fs::path log;
    pid_t app = -1;
};

} // namespace

TEST_F(RecordingSessionApp, FullScreenRecordingFromTheShortcutLandsInTheLibrary) {
    platform::x11::X11Connection c;
    coverScreen(c);
    app = qt::startProcess({QUILLORA_APP}, log.string(), env);
    ASSERT_TRUE(waitForLog("setup_finished")) << readText(log);

    // Narration to play into the microphone while recording.
    const fs::path speech = desktop->scratch() / "speech.wav";
    ASSERT_EQ(qt::runProcess({"espeak-ng", "-v", "en-us", "-s", "140", "-w", speech.string(),
                              "hello world this is a recording of the screen"},
                             60s)
                  .exitCode,
              0);

    platform::x11::SyntheticInput input(c);
    chooseFullScreen(input);
    ASSERT_TRUE(waitForLog("recording_widget pause=", 60s)) << readText(log);
    const auto observed = std::chrono::steady_clock::now();

    // The widget's controls, as it reported them.
    std::smatch m;
    const std::string text = readText(log);
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(recording_widget pause=(\d+),(\d+) stop=(\d+),(\d+))")));
    const int pauseX = std::stoi(m[1]), pauseY = std::stoi(m[2]);

    // Narration, then a 2 s pause through the widget, then a stroke.
    const auto played = std::chrono::steady_clock::now();
    const double playOffset = std::chrono::duration<double>(played - observed).count();
    auto playback = qt::runProcess({"paplay", "--device=micsink", speech.string()}, 60s);
    ASSERT_EQ(playback.exitCode, 0);
    // The pause lasts from the app's taking the first click to its taking the second: on a busy
    // machine either may be taken late, so the expected length is timed from what the app reports.
    auto occurrences = [&](const std::string& text) {
        const std::string all = readText(log);
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    };
    const std::size_t recordingStates = occurrences("recording_state recording");
    input.movePointer(pauseX, pauseY);
    input.click(1);
    ASSERT_TRUE(waitForLog("recording_state paused", 30s)) << readText(log);
    const auto pausedAt = std::chrono::steady_clock::now();
    qt::waitUntil([&] { return std::chrono::steady_clock::now() - pausedAt >= 2s; }, 5s, 50ms);
    input.movePointer(pauseX, pauseY);
    input.click(1);
    ASSERT_TRUE(qt::waitUntil([&] { return occurrences("recording_state recording") > recordingStates; }, 30s, 20ms))
        << readText(log);
    const double pauseSeen = std::chrono::duration<double>(std::chrono::steady_clock::now() - pausedAt).count();

    ASSERT_EQ(qt::runProcess({"xdotool", "mousemove", "300", "300", "keydown", "Control_R"}).exitCode, 0);
    ASSERT_TRUE(waitForLog("drawing_overlay held=1", 20s)) << readText(log);
    ASSERT_EQ(qt::runProcess({"xdotool", "mousedown", "1", "mousemove", "340", "320", "mousemove", "380", "340", "mousemove",
                              "420", "360", "mousemove", "460", "380", "mouseup", "1", "keyup", "Control_R"})
                  .exitCode,
              0);
    ASSERT_TRUE(waitForLog("drawing_overlay held=0", 20s)) << readText(log);

    // On a busy machine the recogniser's model may still be loading: the narration waits for it.
    // A stop keeps only what the recogniser has reached within its budget (a stop never waits on
    // a backlog), so the stop comes once the narration's words are in, as for a user whose
    // machine keeps up.
    ASSERT_TRUE(waitForLog("recogniser_ready", 120s)) << readText(log);
    ASSERT_TRUE(waitForLog("recogniser_words", 60s)) << readText(log);
    input.pressChord({"Shift_L", "Super_L", "0"});
    const fs::path library = home->path() / ".quillora" / "images";
    ASSERT_TRUE(qt::waitUntil([&] { return recordingName(library).has_value(); }, 60s)) << readText(log);
    const std::string name = *recordingName(library);
    const fs::path peaksFile = library / (name + ".peaks");
    ASSERT_TRUE(qt::waitUntil([&] { return fs::exists(peaksFile); }, 60s)) << readText(log);

    // The three companions and the peaks.
    const fs::path folder = home->path() / ".quillora" / "recordings" / name;
    const fs::path video = folder / "video.mp4";
    EXPECT_FALSE(QImage(QString::fromStdString((library / (name + ".jpg")).string())).isNull()) << "the poster decodes";
    EXPECT_EQ(fs::read_symlink(library / (name + ".mov")), video);
    EXPECT_EQ(readText(library / (name + ".recording.json")), readText(folder / "manifest.json"));
    const auto peaks = quillora::recordingcore::WaveformPeaksFile::readPeaksCache(peaksFile);
    ASSERT_TRUE(peaks.has_value());
    EXPECT_EQ(peaks->size(), 600u);

    // The movie's file URL on the clipboard.
    auto clip = qt::runProcess({"xclip", "-selection", "clipboard", "-t", "text/uri-list", "-o"}, 20s);
    const std::string url = QUrl::fromLocalFile(QString::fromStdString(video.string())).toString(QUrl::FullyEncoded).toStdString();
    EXPECT_NE(clip.output.find(url), std::string::npos) << clip.output;

    // The manifest describes the movie.
    const auto manifest = nlohmann::json::parse(readText(folder / "manifest.json"));
    auto probe = qt::runProcess({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                 "default=noprint_wrappers=1:nokey=1", video.string()},
                                60s);
    ASSERT_EQ(probe.exitCode, 0);
    const double movieLength = std::stod(probe.output);
    const double duration = manifest["duration"].get<double>();
    EXPECT_NEAR(duration, movieLength, 0.2);
    // The stop wrote the movie's header into the room kept for it at the head: header first,
    // nothing behind the media data, no copy of the file.
    EXPECT_EQ(recordingtest::topLevelBoxes(video), (std::vector<std::string>{"ftyp", "moov", "free", "mdat"}));
    EXPECT_NE(readText(log).find("(in place, "), std::string::npos) << readText(log);
    ASSERT_EQ(manifest["pausePeriods"].size(), 1u);
    const double pauseLength =
        manifest["pausePeriods"][0]["end"].get<double>() - manifest["pausePeriods"][0]["start"].get<double>();
    EXPECT_NEAR(pauseLength, pauseSeen, 0.6);
    EXPECT_EQ(manifest["timeline"].size(), size_t(std::ceil(duration)));
    std::vector<double> wordStarts;
    for (const auto& entry : manifest["timeline"])
        if (entry.contains("words"))
            for (const auto& w : entry["words"]) wordStarts.push_back(w["s"].get<double>());
    ASSERT_FALSE(wordStarts.empty()) << "the narration was transcribed";
    const double firstWord = *std::min_element(wordStarts.begin(), wordStarts.end());
    EXPECT_GE(firstWord, playOffset - 0.5);
    EXPECT_LE(firstWord, playOffset + 3.5);
    ASSERT_EQ(manifest["annotations"].size(), 1u);
    EXPECT_EQ(manifest["annotations"][0]["tool"], "pen");
    EXPECT_TRUE(manifest["title"].is_null());
    bool startChapter = false;
    for (const auto& chapter : manifest["chapters"]) startChapter |= chapter["kind"] == "start";
    EXPECT_TRUE(startChapter);

    // Neither the widget (top right) nor the indicator's border (the screen's edges) is recorded.
    for (double t : {0.5, 1.5, std::max(0.6, duration - 0.5)}) {
        const QImage frame = frameAt(video, t, desktop->scratch());
        ASSERT_FALSE(frame.isNull()) << t;
        EXPECT_GT(shareNear(frame, QRect(1280 - 16 - 260, 16, 260, 52), 0x2a6f4e), 0.95) << "widget in the frame at " << t;
        EXPECT_GT(shareNear(frame, QRect(0, 0, 1280, 3), 0x2a6f4e), 0.95) << "indicator in the frame at " << t;
    }

    // The announcement: the toast card is on screen.
    EXPECT_TRUE(waitForLog("recording_announced toast=shown", 20s)) << readText(log);
}

// Word error rate of `heard` against `said`: substitutions, deletions and insertions over the
// words said.
double wordErrorRate(const std::vector<std::string>& said, const std::vector<std::string>& heard) {
    std::vector<std::size_t> row(heard.size() + 1);
    for (std::size_t j = 0; j <= heard.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= said.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= heard.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (said[i - 1] == heard[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return said.empty() ? 0 : double(row[heard.size()]) / double(said.size());
}

std::vector<std::string> wordsOf(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) {
        std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        words.push_back(w);
    }
    return words;
}

// The live words a recording's manifest holds, in order, and the movie time each began.
struct LiveWords {
    std::string text;
    std::vector<double> starts;
};
LiveWords liveWordsOf(const fs::path& folder) {
    const auto manifest = nlohmann::json::parse(readText(folder / "manifest.json"));
    LiveWords words;
    for (const auto& entry : manifest["timeline"])
        if (entry.contains("words"))
            for (const auto& w : entry["words"]) {
                words.text += w["w"].get<std::string>() + " ";
                words.starts.push_back(w["s"].get<double>());
            }
    return words;
}

// The live words are as right as the transcription tool's on the movie's last sound track, the
// microphone's, within 3 points of word error.
void expectLiveWordsAsRightAsTheTool(const std::string& sentence, const std::string& live, const fs::path& folder,
                                     const std::vector<std::string>& env) {
    const auto tool = qt::runProcess({QUILLORA_TRANSCRIBE, (folder / "video.mp4").string()}, 300s, env);
    ASSERT_EQ(tool.exitCode, 0) << tool.output;
    const std::string heard = nlohmann::json::parse(tool.output)["transcript"].get<std::string>();
    const double liveError = wordErrorRate(wordsOf(sentence), wordsOf(live));
    const double toolError = wordErrorRate(wordsOf(sentence), wordsOf(heard));
    std::fprintf(stderr, "live (%.2f): %s\ntool (%.2f): %s\n", liveError, live.c_str(), toolError, heard.c_str());
    EXPECT_LT(toolError, 0.7) << "the speech reached the recorded microphone track";
    EXPECT_LE(liveError, toolError + 0.03) << "live: " << live << "\ntool: " << heard;
}

// Speech played into the microphone from the moment the recording starts (while the recogniser
// still loads its model): the words the recording's manifest holds are as right as those the
// transcription tool hears on the recorded microphone track.
TEST_F(RecordingSessionApp, LiveNarrationHearsWhatTheToolHearsOnTheRecordedMicrophoneTrack) {
    app = qt::startProcess({QUILLORA_APP}, log.string(), env);
    ASSERT_TRUE(waitForLog("setup_finished")) << readText(log);
    const std::string sentence = "the quick brown fox jumps over the lazy dog while the screen recorder keeps every word "
                                 "that i say about this window on my desktop";
    const fs::path speech = desktop->scratch() / "sentence.wav";
    speak(sentence, speech);

    platform::x11::X11Connection c;
    platform::x11::SyntheticInput input(c);
    chooseFullScreen(input);
    ASSERT_TRUE(waitForLog("SpeechAnalyzer start() begin", 60s)) << readText(log);
    const std::size_t beforeSpeech = readText(log).size();
    ASSERT_EQ(qt::runProcess({"paplay", "--device=micsink", speech.string()}, 60s).exitCode, 0);
    // On a busy machine the model may still be loading: the sentence waits for it. The stop comes
    // once the recogniser has its model and has ended the sentence's last utterance (the silence
    // after it), as a user who stops after speaking gets all of it when the machine keeps up.
    ASSERT_TRUE(waitForLog("recogniser_ready", 120s)) << readText(log);
    waitForRecogniserToCatchUp(beforeSpeech, secondsOf(speech), 120s);
    input.pressChord({"Shift_L", "Super_L", "0"});

    const fs::path library = home->path() / ".quillora" / "images";
    ASSERT_TRUE(qt::waitUntil([&] { return recordingName(library).has_value(); }, 60s)) << readText(log);
    const fs::path folder = home->path() / ".quillora" / "recordings" / *recordingName(library);
    expectLiveWordsAsRightAsTheTool(sentence, liveWordsOf(folder).text, folder, env);
}

// A minute of narration through the shortcut, past the recogniser's 50 s task rotation: the words
// the manifest holds are as right as the transcription tool's on the recorded microphone track,
// within 3 points of word error, and a word the two both heard once is at the same time in both:
// the live words and the movie share one time zero.
TEST_F(RecordingSessionApp, AMinuteOfNarrationIsAsRightAsTheToolAndAtTheMoviesTimes) {
    app = qt::startProcess({QUILLORA_APP}, log.string(), env);
    ASSERT_TRUE(waitForLog("setup_finished")) << readText(log);
    const std::vector<std::string> sentences{
        "the quick brown fox jumps over the lazy dog while the screen recorder keeps every word that i say",
        "today i want to show you how the new report is built from the numbers we collected last week",
        "first open the settings page and choose the option that saves your work every few minutes",
        "then press the green button at the top of the window and wait until the progress bar is full",
        "if something goes wrong you can always undo the last step and try again with a smaller file",
        "the team will review the changes on monday morning and send their comments before lunch",
        "please remember to write a short note for each part so that other people can follow along",
        "after that we copy the results into the shared folder and tell everyone the work is done",
        "the next part of the report shows how many people used the new page during the first month",
        "most of them found what they needed in less than a minute and only a few asked for help",
        "we will keep the old page for another week so that nobody loses their saved work",
        "if you have any questions about these steps please write to me or ask during the meeting",
        "thank you for watching and see you in the next video"};
    std::string said, spoken;
    for (const auto& sentence : sentences) {
        said += sentence + " ";
        spoken += sentence + ". ";
    }
    const fs::path speech = desktop->scratch() / "minute.wav";
    speak(spoken, speech);
    auto length = qt::runProcess({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", speech.string()}, 60s);
    ASSERT_EQ(length.exitCode, 0);
    ASSERT_GT(std::stod(length.output), 52.0) << "the narration reaches past the recogniser's rotation";

    platform::x11::X11Connection c;
    platform::x11::SyntheticInput input(c);
    chooseFullScreen(input);
    ASSERT_TRUE(waitForLog("recording_widget pause=", 60s)) << readText(log);
    const std::size_t beforeSpeech = readText(log).size();
    ASSERT_EQ(qt::runProcess({"paplay", "--device=micsink", speech.string()}, 120s).exitCode, 0);
    // The last utterance ends in the recogniser (its words in) before the stop, as for a user
    // who stops after speaking on a machine that keeps up.
    waitForRecogniserToCatchUp(beforeSpeech, std::stod(length.output), 180s);
    input.pressChord({"Shift_L", "Super_L", "0"});

    const fs::path library = home->path() / ".quillora" / "images";
    ASSERT_TRUE(qt::waitUntil([&] { return recordingName(library).has_value(); }, 60s)) << readText(log);
    const fs::path folder = home->path() / ".quillora" / "recordings" / *recordingName(library);
    const LiveWords live = liveWordsOf(folder);
    const auto tool = qt::runProcess({QUILLORA_TRANSCRIBE, (folder / "video.mp4").string()}, 300s, env);
    ASSERT_EQ(tool.exitCode, 0) << tool.output;
    const auto heard = nlohmann::json::parse(tool.output);
    const std::string toolText = heard["transcript"].get<std::string>();
    const double liveError = wordErrorRate(wordsOf(said), wordsOf(live.text));
    const double toolError = wordErrorRate(wordsOf(said), wordsOf(toolText));
    std::fprintf(stderr, "live (%.3f): %s\ntool (%.3f): %s\n", liveError, live.text.c_str(), toolError, toolText.c_str());
    // Only a check that the speech reached the recorded microphone track: the tool's own error on
    // this synthetic voice has been seen from 0.12 up to 0.51 on a loaded machine, and a silent
    // track gives 1.0. The comparison that matters is the next one.
    EXPECT_LT(toolError, 0.6) << "the speech reached the recorded microphone track";
    EXPECT_LE(liveError, toolError + 0.03) << "live: " << live.text << "\ntool: " << toolText;
    ASSERT_FALSE(live.starts.empty());
    EXPECT_GT(*std::max_element(live.starts.begin(), live.starts.end()), 50.0) << "words past the rotation";

    // Words each heard exactly once by both: the same time in the manifest as on the movie's track.
    std::map<std::string, std::vector<double>> liveAt, toolAt;
    const auto liveWords = wordsOf(live.text);
    for (std::size_t i = 0; i < liveWords.size() && i < live.starts.size(); ++i) liveAt[liveWords[i]].push_back(live.starts[i]);
    for (const auto& w : heard["words"])
        for (const auto& word : wordsOf(w["w"].get<std::string>())) toolAt[word].push_back(w["s"].get<double>());
    int compared = 0;
    for (const auto& [word, times] : liveAt) {
        const auto other = toolAt.find(word);
        if (times.size() != 1 || other == toolAt.end() || other->second.size() != 1) continue;
        ++compared;
        EXPECT_NEAR(times[0], other->second[0], 0.35) << "\"" << word << "\" in the manifest and in the movie";
    }
    EXPECT_GE(compared, 5) << "too few words heard once by both to compare their times";
}

namespace {

// The first field of /proc/PID/stat after the name: the state, then the parent's number.
struct ProcessStat {
    std::string name;
    char state = 0;
    pid_t parent = 0;
};

std::optional<ProcessStat> statOf(const fs::path& proc) {
    const std::string text = readText(proc / "stat");
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) return std::nullopt;
    ProcessStat stat;
    stat.name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    rest >> stat.state >> stat.parent;
    return stat;
}

// Children of the app serving the narration recogniser (the app's program started with
// "--speech-recogniser"), and any child that has ended but was not reaped (its command line is
// gone by then).
std::vector<pid_t> recognisersOf(pid_t app) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const auto stat = statOf(entry.path());
        if (!stat || stat->parent != app) continue;
        const std::string commandLine = readText(entry.path() / "cmdline");
        if (stat->state == 'Z' || commandLine.find("--speech-recogniser") != std::string::npos)
            found.push_back(std::stoi(name));
    }
    return found;
}

} // namespace

// Words said the moment the recording starts, in a recording stopped as soon as they are said, are
// in its manifest as the transcription tool hears them on the recorded microphone track: the
// recogniser and its model were readied during the countdown, so nothing waits for the model's
// load while the user speaks or when the stop ends the recogniser.
TEST_F(RecordingSessionApp, NarrationSpokenAsTheRecordingStartsIsKeptInAShortRecording) {
    app = qt::startProcess({QUILLORA_APP}, log.string(), env);
    ASSERT_TRUE(waitForLog("setup_finished")) << readText(log);
    const std::string sentence = "the quick brown fox jumps over the lazy dog while the screen recorder keeps every word";
    const fs::path speech = desktop->scratch() / "first-words.wav";
    speak(sentence, speech);

    platform::x11::X11Connection c;
    platform::x11::SyntheticInput input(c);
    chooseFullScreen(input);
    ASSERT_TRUE(waitForLog("countdown_armed", 60s)) << readText(log);
    // The recogniser is already there while the countdown runs.
    bool readied = false;
    qt::waitUntil(
        [&] {
            readied = readied || !recognisersOf(app).empty();
            return readied || readText(log).find("recording_widget pause=") != std::string::npos;
        },
        60s, 20ms);
    EXPECT_TRUE(readied) << "no recogniser during the countdown";
    ASSERT_TRUE(waitForLog("recording_widget pause=", 60s)) << readText(log);
    ASSERT_EQ(qt::runProcess({"paplay", "--device=micsink", speech.string()}, 60s).exitCode, 0);
    // Stopped as soon as the sentence has been played (its last sound still in the buffers).
    input.pressChord({"Shift_L", "Super_L", "0"});

    const fs::path library = home->path() / ".quillora" / "images";
    ASSERT_TRUE(qt::waitUntil([&] { return recordingName(library).has_value(); }, 60s)) << readText(log);
    const fs::path folder = home->path() / ".quillora" / "recordings" / *recordingName(library);
    const auto [live, starts] = liveWordsOf(folder);
    expectLiveWordsAsRightAsTheTool(sentence, live, folder, env);
    ASSERT_FALSE(starts.empty());
    // Movie times: the sentence began within the first moments of the recording.
    EXPECT_LT(*std::min_element(starts.begin(), starts.end()), 2.0);
}

// Esc during the countdown ends the recogniser readied for it: killed and reaped, no process left.
TEST_F(RecordingSessionApp, EscapeInTheCountdownEndsTheReadiedRecogniser) {
    app = qt::startProcess({QUILLORA_APP}, log.string(), env);
    ASSERT_TRUE(waitForLog("setup_finished")) << readText(log);
    platform::x11::X11Connection c;
    platform::x11::SyntheticInput input(c);
    chooseFullScreen(input);
    ASSERT_TRUE(waitForLog("countdown_armed esc=1", 60s)) << readText(log);
    // Readied once the stream (and its microphone) is prepared, within the 3 s countdown.
    ASSERT_TRUE(qt::waitUntil([&] { return !recognisersOf(app).empty(); }, 2500ms, 20ms)) << "no recogniser during the countdown";
    input.pressChord({"Escape"});
    ASSERT_TRUE(waitForLog("Countdown cancelled", 20s)) << readText(log);
    EXPECT_TRUE(qt::waitUntil([&] { return recognisersOf(app).empty(); }, 20s, 20ms))
        << "a recogniser is left: " << recognisersOf(app).size();
    EXPECT_FALSE(readText(log).find("recording_widget pause=") != std::string::npos) << "the recording did not start";
}

// The sound server quits while recording: the widget says the sound is lost, and the recording
// goes on (the movie runs on past the loss) and is published as usual.
TEST_F(RecordingSessionApp, SoundServerGoneMidRecordingIsNoticedInTheWidgetAndTheRecordingGoesOn) {
    namespace at = platform::atspi::testing;
    platform::x11::X11Connection c;
    coverScreen(c);
    app = qt::startProcess({QUILLORA_APP}, log.string(), env);
    ASSERT_TRUE(waitForLog("setup_finished")) << readText(log);
    platform::x11::SyntheticInput input(c);
    chooseFullScreen(input);
    ASSERT_TRUE(waitForLog("recording_widget pause=", 60s)) << readText(log);
    const auto recordingSince = std::chrono::steady_clock::now();
    // With sound the widget shows no notice.
    ASSERT_TRUE(qt::waitUntil([&] { return std::chrono::steady_clock::now() - recordingSince >= 1s; }, 5s, 50ms));
    EXPECT_FALSE(at::findElementOnScreen(app, {"Sound lost"}).has_value());

    desktop->stopSound();
    const auto lostAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitForLog("Sound stopped during the recording", 20s)) << readText(log);
    std::optional<at::ElementOnScreen> notice;
    ASSERT_TRUE(qt::waitUntil([&] { return (notice = at::findElementOnScreen(app, {"Sound lost"})).has_value(); }, 20s))
        << "the widget shows no notice";
    // In the widget's place: the top right corner of the screen.
    EXPECT_GT(notice->x, 1280 / 2);
    EXPECT_LT(notice->y, 100);

    // The recording runs on for a while without sound, then stops as usual.
    ASSERT_TRUE(qt::waitUntil([&] { return std::chrono::steady_clock::now() - lostAt >= 3s; }, 10s, 50ms));
    const double recordedBeforeLoss = std::chrono::duration<double>(lostAt - recordingSince).count();
    input.pressChord({"Shift_L", "Super_L", "0"});
    const fs::path library = home->path() / ".quillora" / "images";
    ASSERT_TRUE(qt::waitUntil([&] { return recordingName(library).has_value(); }, 60s)) << readText(log);
    const fs::path video = home->path() / ".quillora" / "recordings" / *recordingName(library) / "video.mp4";
    auto probe = qt::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "format=duration", "-of",
                                 "default=noprint_wrappers=1:nokey=1", video.string()},
                                60s);
    ASSERT_EQ(probe.exitCode, 0) << probe.output;
    EXPECT_GT(std::stod(probe.output), recordedBeforeLoss + 2.5) << "the video stopped with the sound";
    // The next recording starts without the notice.
    ASSERT_TRUE(qt::waitUntil([&] { return !at::findElementOnScreen(app, {"Sound lost"}).has_value(); }, 20s));
}

// The sound server quits during the countdown, after the sound was opened for the recording: the
// widget says so as soon as the recording runs, and the recording is made and published without it.
TEST_F(RecordingSessionApp, SoundServerGoneDuringTheCountdownIsNoticedInTheWidgetOnceRecording) {
    namespace at = platform::atspi::testing;
    platform::x11::X11Connection c;
    coverScreen(c);
    app = qt::startProcess({QUILLORA_APP}, log.string(), env);
    ASSERT_TRUE(waitForLog("setup_finished")) << readText(log);
    platform::x11::SyntheticInput input(c);
    chooseFullScreen(input);
    ASSERT_TRUE(waitForLog("SCStream config: captureMic=true", 60s)) << readText(log);
    desktop->stopSound();
    ASSERT_TRUE(waitForLog("recording_widget pause=", 60s)) << readText(log);
    ASSERT_TRUE(waitForLog("sound stopped:", 20s)) << readText(log);
    const std::string text = readText(log);
    const auto lost = text.find("sound stopped:");
    ASSERT_NE(lost, std::string::npos) << "the sound's end was not seen during the countdown\n" << text;
    ASSERT_LT(lost, text.find("recording_widget pause=")) << "the sound went after the countdown: nothing tested\n" << text;

    std::optional<at::ElementOnScreen> notice;
    ASSERT_TRUE(qt::waitUntil([&] { return (notice = at::findElementOnScreen(app, {"Sound lost"})).has_value(); }, 20s))
        << "the widget shows no notice\n" << readText(log);
    EXPECT_GT(notice->x, 1280 / 2);
    EXPECT_LT(notice->y, 100);

    const auto recordingSince = std::chrono::steady_clock::now();
    ASSERT_TRUE(qt::waitUntil([&] { return std::chrono::steady_clock::now() - recordingSince >= 2s; }, 10s, 50ms));
    input.pressChord({"Shift_L", "Super_L", "0"});
    const fs::path library = home->path() / ".quillora" / "images";
    ASSERT_TRUE(qt::waitUntil([&] { return recordingName(library).has_value(); }, 60s)) << readText(log);
    const fs::path video = home->path() / ".quillora" / "recordings" / *recordingName(library) / "video.mp4";
    auto probe = qt::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "format=duration", "-of",
                                 "default=noprint_wrappers=1:nokey=1", video.string()},
                                60s);
    ASSERT_EQ(probe.exitCode, 0) << probe.output;
    EXPECT_GT(std::stod(probe.output), 1.5);
}

// The desktop's own colour (as xsetroot sets it, no background picture) and a round window are recorded as
// the screen shows them: grey where the desktop shows, red inside the disc, grey again in the
// corners of the disc's box, not black or a square.
TEST_F(RecordingSessionApp, DesktopColourAndARoundWindowAreRecordedAsShown) {
    platform::x11::X11Connection c;
    // The desktop's colour as `xsetroot -solid` sets it: the root window's background pixel, no
    // background picture.
    const std::uint32_t desktopColour[] = {0x00808890};
    xcb_change_window_attributes(c.get(), c.rootWindow(), XCB_CW_BACK_PIXEL, desktopColour);
    xcb_clear_area(c.get(), 0, c.rootWindow(), 0, 0, 0, 0);
    // Red discs of radius 100, shaped windows whose boxes are filled with green outside the shape,
    // so a square in the movie shows green corners: one in the open, one whose lower half lies
    // under the recording widget (top right, 16 px from the edges, 280 x 52), where the recorder
    // draws what is beneath the widget itself.
    std::vector<xcb_rectangle_t> rows;
    for (int y = 0; y < 200; ++y) {
        const double dy = y + 0.5 - 100;
        const int half = int(std::sqrt(std::max(0.0, 100.0 * 100.0 - dy * dy)));
        if (half > 0) rows.push_back({int16_t(100 - half), int16_t(y), uint16_t(2 * half), 1});
    }
    const xcb_gcontext_t gc = xcb_generate_id(c.get());
    std::vector<xcb_window_t> discs;
    for (auto [x, y] : {std::pair{300, 200}, std::pair{1000, -134}}) {
        const xcb_window_t disc = xcb_generate_id(c.get());
        std::uint32_t values[] = {0x0000ff00, 1};
        xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, disc, c.rootWindow(), int16_t(x), int16_t(y), 200, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, c.screen()->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                          values);
        xcb_shape_rectangles(c.get(), XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, disc, 0, 0,
                             uint32_t(rows.size()), rows.data());
        xcb_map_window(c.get(), disc);
        discs.push_back(disc);
    }
    // The discs' inside in red, drawn again while recording (they keep no picture of their own).
    std::uint32_t red[] = {0x00ff0000};
    xcb_create_gc(c.get(), gc, discs.front(), XCB_GC_FOREGROUND, red);
    auto paintDisc = [&] {
        for (xcb_window_t disc : discs) xcb_poly_fill_rectangle(c.get(), disc, gc, uint32_t(rows.size()), rows.data());
        std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
    };
    paintDisc();
    const QImage before = screenshot(desktop->scratch(), "before");
    ASSERT_FALSE(before.isNull());
    ASSERT_GT(shareNear(before, QRect(20, 600, 40, 40), 0x808890), 0.95) << "the desktop shows its colour";
    ASSERT_GT(shareNear(before, QRect(302, 202, 8, 8), 0x808890), 0.9) << "the disc's corner shows the desktop";

    app = qt::startProcess({QUILLORA_APP}, log.string(), env);
    ASSERT_TRUE(waitForLog("setup_finished")) << readText(log);
    platform::x11::SyntheticInput input(c);
    input.movePointer(900, 500);
    chooseFullScreen(input);
    ASSERT_TRUE(waitForLog("recording_widget pause=", 60s)) << readText(log);
    const auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - since < 3s) {
        paintDisc();
        qt::waitUntil([&] { return std::chrono::steady_clock::now() - since >= 3s; }, 300ms, 100ms);
    }
    input.pressChord({"Shift_L", "Super_L", "0"});
    const fs::path library = home->path() / ".quillora" / "images";
    ASSERT_TRUE(qt::waitUntil([&] { return recordingName(library).has_value(); }, 60s)) << readText(log);
    const fs::path video = home->path() / ".quillora" / "recordings" / *recordingName(library) / "video.mp4";
    for (double t : {0.5, 1.5}) {
        const QImage frame = frameAt(video, t, desktop->scratch());
        ASSERT_FALSE(frame.isNull()) << t;
        EXPECT_GT(shareNear(frame, QRect(20, 600, 40, 40), 0x808890), 0.9) << "desktop colour at " << t;
        EXPECT_GT(shareNear(frame, QRect(600, 40, 40, 40), 0x808890), 0.9) << "desktop colour at " << t;
        EXPECT_GT(shareNear(frame, QRect(380, 280, 40, 40), 0xff0000), 0.9) << "the disc at " << t;
        EXPECT_GT(shareNear(frame, QRect(302, 202, 8, 8), 0x808890), 0.8) << "the disc's corner at " << t;
        EXPECT_GT(shareNear(frame, QRect(490, 390, 8, 8), 0x808890), 0.8) << "the disc's corner at " << t;
        // Under the widget: the second disc's lower corners show the desktop, its middle is red.
        EXPECT_GT(shareNear(frame, QRect(1002, 56, 8, 8), 0x808890), 0.8) << "the corner under the widget at " << t;
        EXPECT_GT(shareNear(frame, QRect(1190, 56, 8, 8), 0x808890), 0.8) << "the corner under the widget at " << t;
        EXPECT_GT(shareNear(frame, QRect(1080, 30, 40, 30), 0xff0000), 0.9) << "the disc under the widget at " << t;
        EXPECT_GT(shareNear(frame, QRect(1220, 20, 30, 40), 0x808890), 0.9) << "the desktop under the widget at " << t;
    }
}

namespace {

// How many pixels of `area` are clearly red (the laser's glow over the green cover).
// The desktop's own colour (the covering window's and the root's) shows at `at`: nothing of the
// app's is drawn there.
bool isDesktop(const QImage& shot, QPoint at) {
    const QRgb desktopColour = qRgb(0x2a, 0x6f, 0x4e);
    const QRgb c = shot.pixel(at);
    return std::abs(qRed(c) - qRed(desktopColour)) + std::abs(qGreen(c) - qGreen(desktopColour)) +
               std::abs(qBlue(c) - qBlue(desktopColour)) < 12;
}

int redPixels(const QImage& image, const QRect& area) {
    int n = 0;
    const QRect clipped = area.intersected(image.rect());
    for (int y = clipped.top(); y <= clipped.bottom(); ++y)
        for (int x = clipped.left(); x <= clipped.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (qRed(p) > 150 && qRed(p) > qGreen(p) + 60) ++n;
        }
    return n;
}

} // namespace

// Outside recordings the laser follows its trigger (Right Control): no dot while the pointer
// rests or after one move, a dot after a second distinct move, a trail while dragging that is
// gone 2.5 s after release.
TEST_F(RecordingSessionApp, LaserDotShowsAfterASecondMoveAndItsTrailFades) {
    platform::x11::X11Connection c;
    coverScreen(c);
    app = qt::startProcess({QUILLORA_APP}, log.string(), env);
    ASSERT_TRUE(waitForLog("setup_finished")) << readText(log);
    const fs::path scratch = desktop->scratch();

    ASSERT_EQ(qt::runProcess({"xdotool", "mousemove", "400", "300"}).exitCode, 0);
    ASSERT_EQ(qt::runProcess({"xdotool", "keydown", "Control_R"}).exitCode, 0);
    ASSERT_TRUE(waitForLog("laser_trigger held=1", 20s)) << readText(log);
    const QRect nearPointer(380, 260, 120, 80);
    EXPECT_EQ(redPixels(screenshot(scratch, "rest"), nearPointer), 0) << "no dot while the pointer rests";
    ASSERT_EQ(qt::runProcess({"xdotool", "mousemove", "410", "300"}).exitCode, 0);
    ASSERT_TRUE(qt::waitUntil([&] { return qt::runProcess({"xdotool", "getmouselocation"}).output.find("x:410") != std::string::npos; }, 5s));
    EXPECT_EQ(readText(log).find("laser_dot shown"), std::string::npos) << "one move only sets the anchor";
    ASSERT_EQ(qt::runProcess({"xdotool", "mousemove", "430", "300"}).exitCode, 0);
    ASSERT_TRUE(waitForLog("laser_dot shown", 20s)) << readText(log);
    ASSERT_TRUE(qt::waitUntil([&] { return redPixels(screenshot(scratch, "dot"), nearPointer) > 20; }, 10s))
        << "the dot is drawn at the pointer";

    // A drag leaves a trail: it shows while the button is held (a busy machine may take longer than
    // the fade to take a screenshot after the release), and after the release it fades within 2.5 s.
    ASSERT_EQ(qt::runProcess({"xdotool", "mousedown", "1", "mousemove", "500", "320", "mousemove", "600", "340", "mousemove", "700", "360"})
                  .exitCode,
              0);
    const QRect trail(480, 300, 240, 80);
    EXPECT_TRUE(qt::waitUntil([&] { return redPixels(screenshot(scratch, "trail"), trail) > 50; }, 20s)) << "the trail shows while drawing";
    ASSERT_EQ(qt::runProcess({"xdotool", "mouseup", "1", "keyup", "Control_R"}).exitCode, 0);
    ASSERT_TRUE(waitForLog("laser_trigger held=0", 20s)) << readText(log);
    EXPECT_TRUE(qt::waitUntil([&] { return redPixels(screenshot(scratch, "gone"), trail) == 0; }, 10s))
        << "the trail is gone after its fade";
}

namespace {

double meanLuminance(const QImage& image, const QRect& area) {
    double sum = 0;
    int n = 0;
    const QRect clipped = area.intersected(image.rect());
    for (int y = clipped.top(); y <= clipped.bottom(); ++y)
        for (int x = clipped.left(); x <= clipped.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            sum += 0.2126 * qRed(p) + 0.7152 * qGreen(p) + 0.0722 * qBlue(p);
            ++n;
        }
    return n ? sum / n / 255.0 : 1;
}

// The mean luminance (0..1) of `area` in every frame of the movie from `from` seconds to its end,
// decoded by ffmpeg; empty when it cannot be decoded.
std::vector<double> luminanceOfEveryFrame(const fs::path& video, double from, const QRect& area, const fs::path& scratch) {
    const fs::path out = scratch / "area.gray";
    const std::string crop = "crop=" + std::to_string(area.width()) + ":" + std::to_string(area.height()) + ":" +
                             std::to_string(area.x()) + ":" + std::to_string(area.y()) + ",format=gray";
    auto r = qt::runProcess({"ffmpeg", "-v", "error", "-y", "-ss", std::to_string(from), "-i", video.string(), "-vf", crop,
                             "-f", "rawvideo", out.string()},
                            120s);
    if (r.exitCode != 0) return {};
    const std::string bytes = readText(out);
    const size_t frameSize = size_t(area.width()) * size_t(area.height());
    std::vector<double> means;
    for (size_t at = 0; frameSize && at + frameSize <= bytes.size(); at += frameSize) {
        double sum = 0;
        for (size_t i = 0; i < frameSize; ++i) sum += static_cast<unsigned char>(bytes[at + i]);
        means.push_back(sum / double(frameSize) / 255.0);
    }
    return means;
}

bool fileHolds(const fs::path& folder, const std::string& secret) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const auto ext = it->path().extension().string();
        if (ext == ".mp4" || ext == ".jpg" || ext == ".png") continue;
        if (readText(it->path()).find(secret) != std::string::npos) return true;
    }
    return false;
}

} // namespace

// A password field with typed text is blacked out in every frame from the movie's first one (the
// covers go up during the countdown), in full-screen and in window recordings; what was typed is in
// no file of the recording. The fields: a Qt one, a GTK one (alone, or on a notebook's page inside a
// scrolled window), and zenity's password dialog while another program on the accessibility bus
// has stopped answering (a hung or very busy program, registered before the dialog).
// AT-SPI's role of a password field ("password text"; ATSPI_ROLE_PASSWORD_TEXT).
constexpr int passwordTextRole = 40;

class PasswordBlackout : public RecordingSessionApp, public ::testing::WithParamInterface<const char*> {};

TEST_P(PasswordBlackout, FieldIsBlackAndItsTextIsNowhere) {
    const std::string param = GetParam();
    const bool windowMode = param.find("indow") != std::string::npos;
    const bool gtk = param.rfind("gtk", 0) == 0;
    const bool zenity = param.rfind("zenity", 0) == 0;
    const bool chromium = param.rfind("chromium", 0) == 0;
    std::string title = "Secure field";
    platform::x11::X11Connection c;
    coverScreen(c);
    app = qt::startProcess({QUILLORA_APP}, log.string(), env);
    ASSERT_TRUE(waitForLog("setup_finished")) << readText(log);

    // Qt programs join the accessibility bus only when asked.
    ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    const fs::path fieldLog = desktop->scratch() / "field.log";
    QRect field;
    pid_t hung = -1;
    if (chromium) {
        // A sign-in page in Chromium, reloaded twice while recording: its field is made anew each
        // time, and is covered all the same.
        title = "Sign in";
        const fs::path page = desktop->scratch() / "signin.html";
        platform::writeFileAtomically(
            page, std::string_view("<!doctype html><html><head><title>Sign in</title><style>body{background:#fff;margin:60px}"
                                   "input{font-size:22px;width:360px;height:44px;display:block;margin:12px 0}</style><script>"
                                   "var n=Number(sessionStorage.getItem('n')||0)+1;sessionStorage.setItem('n',n);"
                                   "document.title='Sign in '+n;</script></head>"
                                   "<body><input value=\"someone\"><input type=\"password\" autofocus></body></html>"));
        const pid_t browser = desktop->start(
            {"/usr/bin/chromium", "--no-sandbox", "--test-type", "--no-first-run", "--no-default-browser-check", "--disable-gpu",
             "--disable-extensions", "--password-store=basic", "--force-renderer-accessibility", "--force-device-scale-factor=1",
             "--user-data-dir=" + (desktop->scratch() / "profile").string(), "--window-position=40,40", "--window-size=900,600",
             "file://" + page.string()},
            fieldLog.string());
        namespace at = platform::atspi::testing;
        std::optional<at::ElementOnScreen> entry;
        ASSERT_TRUE(qt::waitUntil(
            [&] { return (entry = at::findElementOnScreen(browser, {"", passwordTextRole})).has_value(); }, 90s))
            << "Chromium's password field on the accessibility bus";
        field = QRect(entry->x, entry->y, entry->width, entry->height);
    } else if (zenity) {
        const fs::path hungLog = desktop->scratch() / "hung.log";
        ASSERT_TRUE(startSecureField(hungLog)) << readText(hungLog);
        auto search = qt::runProcess({"xdotool", "search", "--name", "Secure field"}, 20s);
        ASSERT_EQ(search.exitCode, 0);
        hung = std::stoi(qt::runProcess({"xdotool", "getwindowpid", search.output.substr(0, search.output.find('\n'))}, 20s).output);
        ASSERT_EQ(::kill(hung, SIGSTOP), 0);
        title = "Unlock";
        const pid_t dialog = desktop->start({"zenity", "--password", "--title", title}, fieldLog.string());
        namespace at = platform::atspi::testing;
        std::optional<at::ElementOnScreen> entry;
        ASSERT_TRUE(qt::waitUntil(
            [&] { return (entry = at::findElementOnScreen(dialog, {"", passwordTextRole})).has_value(); }, 30s))
            << "zenity's password entry on the accessibility bus";
        field = QRect(entry->x, entry->y, entry->width, entry->height);
    } else {
        if (gtk) {
            // A GTK password entry ("password text" to accessibility), as GTK dialogs ask for one.
            std::vector<std::string> program{GTK_PASSWORD_FIELD};
            if (param.find("Notebook") != std::string::npos) program.push_back("--notebook");
            desktop->start(program, fieldLog.string());
            ASSERT_TRUE(qt::waitUntil([&] { return readText(fieldLog).find("window=") != std::string::npos; }, 30s))
                << readText(fieldLog);
        } else {
            ASSERT_TRUE(startSecureField(fieldLog)) << readText(fieldLog);
        }
        std::smatch m;
        const std::string fieldText = readText(fieldLog);
        ASSERT_TRUE(std::regex_search(fieldText, m, std::regex(R"(field=(\d+),(\d+),(\d+),(\d+))")));
        field = QRect(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]));
    }
    // The stopped program goes on again once the test ends, so it can be ended.
    struct Resume {
        pid_t pid;
        ~Resume() {
            if (pid > 0) ::kill(pid, SIGCONT);
        }
    } resume{hung};
    const std::string secret = "hunter2swordfish";
    ASSERT_EQ(qt::runProcess({"xdotool", "mousemove", std::to_string(field.center().x()), std::to_string(field.center().y()),
                              "click", "1", "type", "--delay", "20", secret})
                  .exitCode,
              0);

    platform::x11::SyntheticInput input(c);
    input.pressChord({"Shift_L", "Super_L", "0"});
    ASSERT_TRUE(waitForLog("Mode chooser presented")) << readText(log);
    if (windowMode) {
        input.pressChord({"w"});
        ASSERT_TRUE(waitForLog("Window picker presented", 20s)) << readText(log);
        input.movePointer(field.center().x(), field.top() - 40);
        input.movePointer(field.center().x(), field.top() - 30);
        input.click(1);
    } else {
        input.pressChord({"f"});
    }
    ASSERT_TRUE(waitForLog("recording_widget pause=", 60s)) << readText(log);
    const auto started = std::chrono::steady_clock::now();
    auto recordedFor = [&](std::chrono::milliseconds length) {
        qt::waitUntil([&] { return std::chrono::steady_clock::now() - started >= length; }, length + 10s, 50ms);
    };
    if (chromium) {
        // F5 to the page in front, once early and once midway. Each reload is waited for by its
        // title (the page counts its loads): an F5 pressed while the last one still loads starts
        // that load over, and the page would be loaded twice, not three times. xdotool gives up
        // when a window goes away under its walk, so it is asked until the deadline.
        const auto loaded = [](int n) {
            return qt::waitUntil(
                [n] { return qt::runProcess({"xdotool", "search", "--name", "Sign in " + std::to_string(n)}, 20s).exitCode == 0; }, 60s);
        };
        recordedFor(1s);
        input.pressChord({"F5"});
        ASSERT_TRUE(loaded(2)) << "the first reload";
        recordedFor(2500ms);
        input.pressChord({"F5"});
        ASSERT_TRUE(loaded(3)) << "the second reload";
    }
    recordedFor(chromium ? 5s : 4s);
    input.pressChord({"Shift_L", "Super_L", "0"});

    const fs::path library = home->path() / ".quillora" / "images";
    ASSERT_TRUE(qt::waitUntil([&] { return recordingName(library).has_value(); }, 60s)) << readText(log);
    const std::string name = *recordingName(library);
    const fs::path folder = home->path() / ".quillora" / "recordings" / name;
    const fs::path video = folder / "video.mp4";
    // Where the field is in the frames: the screen itself, or the window's place in its frame.
    QRect inFrame = field;
    if (windowMode) {
        auto geometry = qt::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                        "stream=width,height", "-of", "csv=p=0", video.string()},
                                       60s);
        ASSERT_EQ(geometry.exitCode, 0);
        // The window's frame (with openbox's decorations) fills the frame from its top-left.
        // xdotool walks every window and gives up when one goes away under it (the app's own
        // windows come and go as the recording ends): asked again until it answers.
        auto frame = qt::runProcess({"xdotool", "search", "--name", title}, 20s);
        qt::waitUntil(
            [&] {
                if (frame.exitCode == 0) return true;
                frame = qt::runProcess({"xdotool", "search", "--name", title}, 20s);
                return frame.exitCode == 0;
            },
            20s, 200ms);
        ASSERT_EQ(frame.exitCode, 0);
        const std::string id = frame.output.substr(0, frame.output.find('\n'));
        // The client's place and the window manager's decorations around it.
        auto where = qt::runProcess({"xwininfo", "-id", id}, 20s).output;
        std::smatch x, y, extents;
        ASSERT_TRUE(std::regex_search(where, x, std::regex(R"(Absolute upper-left X:\s+(-?\d+))")));
        ASSERT_TRUE(std::regex_search(where, y, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))")));
        const std::string decorations = qt::runProcess({"xprop", "-id", id, "_NET_FRAME_EXTENTS"}, 20s).output;
        ASSERT_TRUE(std::regex_search(decorations, extents, std::regex(R"(= (\d+), (\d+), (\d+), (\d+))"))) << decorations;
        inFrame.translate(std::stoi(extents[1]), std::stoi(extents[3]));
        inFrame.translate(-std::stoi(x[1]), -std::stoi(y[1]));
    }
    for (double t : {0.0, 0.6, 1.5, 3.0}) {
        const QImage frame = frameAt(video, t, desktop->scratch());
        ASSERT_FALSE(frame.isNull()) << t;
        EXPECT_LE(meanLuminance(frame, inFrame.adjusted(2, 2, -2, -2)), 0.10) << "the field shows at " << t << " s";
    }
    // From the first frame up to the movie's last: the covers stay until the recorder has stopped.
    const std::vector<double> everyFrame = luminanceOfEveryFrame(video, 0.0, inFrame.adjusted(2, 2, -2, -2), desktop->scratch());
    ASSERT_GE(everyFrame.size(), 30u) << "frames from the first to the end";
    for (size_t i = 0; i < everyFrame.size(); ++i)
        EXPECT_LE(everyFrame[i], 0.10) << "the field shows in frame " << i << " of " << everyFrame.size();
    ASSERT_TRUE(qt::waitUntil([&] { return fs::exists(library / (name + ".peaks")); }, 60s));
    EXPECT_FALSE(fileHolds(folder, secret)) << "the typed text is in a file of the recording";
    EXPECT_FALSE(fileHolds(library, secret)) << "the typed text is in the library";
}

INSTANTIATE_TEST_SUITE_P(Recording, PasswordBlackout,
                         ::testing::Values("fullScreen", "window", "gtkFullScreen", "gtkWindow", "gtkNotebookFullScreen",
                                           "zenityFullScreen", "zenityWindow", "chromiumReloadedFullScreen"),
                         [](const auto& info) { return std::string(info.param); });

// Cancels: Esc in the chooser, a click on its backdrop and Esc in the countdown all end in idle
// without a recording; the keys the session takes never reach the application in front, and
// the same keys reach it again once the session has let go.
TEST_F(RecordingSessionApp, ChooserAndCountdownCancelWithoutReachingTheFrontApplication) {
    platform::x11::X11Connection c;
    coverScreen(c);
    app = qt::startProcess({QUILLORA_APP}, log.string(), env);
    ASSERT_TRUE(waitForLog("setup_finished")) << readText(log);
    const fs::path fieldLog = desktop->scratch() / "field.log";
    ASSERT_TRUE(startSecureField(fieldLog)) << readText(fieldLog);
    std::smatch m;
    const std::string fieldText = readText(fieldLog);
    ASSERT_TRUE(std::regex_search(fieldText, m, std::regex(R"(field=(\d+),(\d+),(\d+),(\d+))")));
    const QRect field(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]));
    ASSERT_EQ(qt::runProcess({"xdotool", "mousemove", std::to_string(field.center().x()), std::to_string(field.center().y()),
                              "click", "1"})
                  .exitCode,
              0);
    auto count = [&](const std::string& text) {
        const std::string all = readText(log);
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    };
    platform::x11::SyntheticInput input(c);

    // Esc in the chooser; then F and W pressed while the chooser is up never type into the field.
    input.pressChord({"Shift_L", "Super_L", "0"});
    ASSERT_TRUE(waitForLog("Mode chooser presented")) << readText(log);
    input.pressChord({"Escape"});
    ASSERT_TRUE(qt::waitUntil([&] { return count("recording_state idle") == 1; }, 20s)) << readText(log);

    // A click on the backdrop cancels too.
    input.pressChord({"Shift_L", "Super_L", "0"});
    ASSERT_TRUE(qt::waitUntil([&] { return count("Mode chooser presented") == 2; }, 20s)) << readText(log);
    input.movePointer(20, 700);
    input.click(1);
    ASSERT_TRUE(qt::waitUntil([&] { return count("recording_state idle") == 2; }, 20s)) << readText(log);

    // Esc during the countdown: cancelled within a second, nothing recorded.
    input.pressChord({"Shift_L", "Super_L", "0"});
    ASSERT_TRUE(qt::waitUntil([&] { return count("Mode chooser presented") == 3; }, 20s)) << readText(log);
    input.pressChord({"Control_L", "f"}); // a modifier does not stop the chooser from taking F
    ASSERT_TRUE(waitForLog("recording_state countingDown", 20s)) << readText(log);
    // The state is announced before the countdown takes Esc; press it once it does.
    ASSERT_TRUE(waitForLog("countdown_armed esc=1", 20s)) << readText(log);
    input.pressChord({"Shift_L", "Escape"});
    ASSERT_TRUE(waitForLog("Countdown cancelled", 20s)) << readText(log);
    ASSERT_TRUE(qt::waitUntil([&] { return count("recording_state idle") == 3; }, 20s)) << readText(log);
    EXPECT_EQ(count("recording_state starting"), 0u) << "the countdown ran out before the Esc was taken";
    EXPECT_EQ(count("recording_state recording"), 0u);
    EXPECT_EQ(readText(fieldLog).find("length="), std::string::npos) << "a key the session took reached the field";

    // With the session idle, the same key types into the field again.
    input.movePointer(field.center().x(), field.center().y());
    input.click(1);
    input.pressChord({"f"});
    EXPECT_TRUE(qt::waitUntil([&] { return readText(fieldLog).find("length=1") != std::string::npos; }, 20s));
    const fs::path library = home->path() / ".quillora" / "images";
    EXPECT_FALSE(recordingName(library).has_value());
}

// The chooser's keys are places on the keyboard, not letters: with a French (AZERTY) or a lone
// Russian layout active, the key right of Q (printed W on a US keyboard: Z or Ц there) chooses a
// window, the key printed F (F or А) the full screen, the key in the corner Esc; none of them
// reaches the application in front, and once the session is idle the same key types into it again.
TEST_F(RecordingSessionApp, ChooserKeysAreTheirPlacesOnTheKeyboardWhateverTheLayout) {
    platform::x11::X11Connection c;
    std::string id;
    ASSERT_NO_FATAL_FAILURE(launchBesideTheSecureField(c, id));
    const fs::path fieldLog = desktop->scratch() / "field.log";
    std::smatch m;
    const std::string fieldText = readText(fieldLog);
    ASSERT_TRUE(std::regex_search(fieldText, m, std::regex(R"(field=(\d+),(\d+),(\d+),(\d+))")));
    const QRect field(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]));
    platform::x11::SyntheticInput input(c);
    // A key by its X key code (the kernel's number plus 8), as the keyboard itself sends it.
    auto pressPlace = [&](xcb_keycode_t code) {
        xcb_test_fake_input(c.get(), XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c.get(), XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        input.sync();
    };
    constexpr xcb_keycode_t placeOfF = 33 + 8, placeOfW = 17 + 8, placeOfEscape = 1 + 8;
    auto count = [&](const fs::path& file, const std::string& text) {
        const std::string all = readText(file);
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    };
    size_t rounds = 0;
    for (const char* layout : {"fr", "ru"}) {
        SCOPED_TRACE(layout);
        ASSERT_EQ(qt::runProcess({"setxkbmap", "-layout", layout}, 20s).exitCode, 0);
        input.movePointer(field.center().x(), field.center().y());
        input.click(1);
        const size_t typedBefore = count(fieldLog, "length=");

        input.pressChord({"Shift_L", "Super_L", "0"});
        ASSERT_TRUE(qt::waitUntil([&] { return count(log, "Mode chooser presented") == 2 * rounds + 1; }, 20s)) << readText(log);
        pressPlace(placeOfW);
        ASSERT_TRUE(qt::waitUntil([&] { return count(log, "Window picker presented") == rounds + 1; }, 20s)) << readText(log);
        pressPlace(placeOfEscape);
        ASSERT_TRUE(qt::waitUntil([&] { return count(log, "recording_state idle") == 2 * rounds + 1; }, 20s)) << readText(log);

        input.pressChord({"Shift_L", "Super_L", "0"});
        ASSERT_TRUE(qt::waitUntil([&] { return count(log, "Mode chooser presented") == 2 * rounds + 2; }, 20s)) << readText(log);
        pressPlace(placeOfF);
        ASSERT_TRUE(qt::waitUntil([&] { return count(log, "countdown_armed esc=1") == rounds + 1; }, 20s)) << readText(log);
        pressPlace(placeOfEscape);
        ASSERT_TRUE(qt::waitUntil([&] { return count(log, "Countdown cancelled") == rounds + 1; }, 20s)) << readText(log);
        ASSERT_TRUE(qt::waitUntil([&] { return count(log, "recording_state idle") == 2 * rounds + 2; }, 20s)) << readText(log);
        EXPECT_EQ(count(log, "recording_state recording"), 0u);
        EXPECT_EQ(count(fieldLog, "length="), typedBefore) << "a key the session took reached the application\n"
                                                           << readText(fieldLog);

        // Idle again: the key printed F types into the field.
        input.movePointer(field.center().x(), field.center().y());
        input.click(1);
        pressPlace(placeOfF);
        EXPECT_TRUE(qt::waitUntil([&] { return count(fieldLog, "length=") == typedBefore + 1; }, 20s)) << readText(fieldLog);
        ++rounds;
    }
}

// Window mode: W, a click on the window, the window moved while recording; a Right Control drag
// over the window lands at the mapped place in the frames and is gone 2.5 s after release.
TEST_F(RecordingSessionApp, WindowRecordingBurnsStrokesInAtTheWindowsPlace) {
    platform::x11::X11Connection c;
    std::string id;
    ASSERT_NO_FATAL_FAILURE(launchBesideTheSecureField(c, id));
    auto clientOrigin = [&]() -> QPoint {
        const std::string where = qt::runProcess({"xwininfo", "-id", id}, 20s).output;
        std::smatch x, y;
        if (!std::regex_search(where, x, std::regex(R"(Absolute upper-left X:\s+(-?\d+))")) ||
            !std::regex_search(where, y, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))")))
            return {};
        return {std::stoi(x[1]), std::stoi(y[1])};
    };
    const QPoint before = clientOrigin();

    platform::x11::SyntheticInput input(c);
    input.pressChord({"Shift_L", "Super_L", "0"});
    ASSERT_TRUE(waitForLog("Mode chooser presented")) << readText(log);
    input.pressChord({"w"});
    ASSERT_TRUE(waitForLog("Window picker presented", 20s)) << readText(log);
    input.movePointer(before.x() + 100, before.y() + 30);
    input.movePointer(before.x() + 110, before.y() + 30);
    input.click(1);
    ASSERT_TRUE(waitForLog("recording_state recording", 60s)) << readText(log);

    // The window moves 150 px right; the recording follows it.
    ASSERT_EQ(qt::runProcess({"xdotool", "windowmove", id, std::to_string(before.x() + 150), std::to_string(before.y())}).exitCode, 0);
    ASSERT_TRUE(qt::waitUntil([&] { return clientOrigin().x() >= before.x() + 140; }, 20s));
    const QPoint moved = clientOrigin();

    // A horizontal stroke 60 px below the client's top, from 80 to 300 px into the window.
    const int y = moved.y() + 60;
    ASSERT_EQ(qt::runProcess({"xdotool", "mousemove", std::to_string(moved.x() + 80), std::to_string(y), "keydown", "Control_R"}).exitCode, 0);
    ASSERT_TRUE(waitForLog("drawing_overlay held=1", 20s)) << readText(log);
    ASSERT_EQ(qt::runProcess({"xdotool", "mousedown", "1", "mousemove", std::to_string(moved.x() + 150), std::to_string(y),
                              "mousemove", std::to_string(moved.x() + 220), std::to_string(y), "mousemove",
                              std::to_string(moved.x() + 300), std::to_string(y), "mouseup", "1", "keyup", "Control_R"})
                  .exitCode,
              0);
    ASSERT_TRUE(waitForLog("drawing_overlay held=0", 20s)) << readText(log);
    const auto released = std::chrono::steady_clock::now();
    qt::waitUntil([&] { return std::chrono::steady_clock::now() - released >= 4s; }, 10s, 50ms);
    input.pressChord({"Shift_L", "Super_L", "0"});

    const fs::path library = home->path() / ".quillora" / "images";
    ASSERT_TRUE(qt::waitUntil([&] { return recordingName(library).has_value(); }, 60s)) << readText(log);
    const std::string name = *recordingName(library);
    const fs::path folder = home->path() / ".quillora" / "recordings" / name;
    const auto manifest = nlohmann::json::parse(readText(folder / "manifest.json"));
    ASSERT_EQ(manifest["annotations"].size(), 1u);
    const double strokeAt = manifest["annotations"][0]["t"].get<double>();
    const std::string decorations = qt::runProcess({"xprop", "-id", id, "_NET_FRAME_EXTENTS"}, 20s).output;
    std::smatch extents;
    ASSERT_TRUE(std::regex_search(decorations, extents, std::regex(R"(= (\d+), (\d+), (\d+), (\d+))"))) << decorations;
    // In the frame: the window's frame from its top-left, so the client sits at the extents.
    const QRect strokeInFrame(std::stoi(extents[1]) + 100, std::stoi(extents[3]) + 60 - 12, 180, 24);
    const fs::path video = folder / "video.mp4";
    const QImage during = frameAt(video, strokeAt + 0.2, desktop->scratch());
    ASSERT_FALSE(during.isNull());
    EXPECT_GT(redPixels(during, strokeInFrame), 100) << "the stroke is in the frame at the window's place";
    const QImage after = frameAt(video, strokeAt + 3.2, desktop->scratch());
    ASSERT_FALSE(after.isNull());
    EXPECT_EQ(redPixels(after, strokeInFrame), 0) << "the stroke is gone 2.5 s after release";
}

namespace {

QRect rectFrom(const std::string& text) {
    std::smatch m;
    if (!std::regex_match(text, m, std::regex(R"((-?\d+),(-?\d+),(\d+),(\d+))"))) return {};
    return {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
}

// The window's outer frame (decorations included) in root pixels.
QRect outerFrame(const std::string& id) {
    const std::string where = qt::runProcess({"xwininfo", "-id", id}, 20s).output;
    const std::string decorations = qt::runProcess({"xprop", "-id", id, "_NET_FRAME_EXTENTS"}, 20s).output;
    std::smatch x, y, w, h, e;
    if (!std::regex_search(where, x, std::regex(R"(Absolute upper-left X:\s+(-?\d+))")) ||
        !std::regex_search(where, y, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))")) ||
        !std::regex_search(where, w, std::regex(R"(Width:\s+(\d+))")) || !std::regex_search(where, h, std::regex(R"(Height:\s+(\d+))")) ||
        !std::regex_search(decorations, e, std::regex(R"(= (\d+), (\d+), (\d+), (\d+))")))
        return {};
    const int left = std::stoi(e[1]), right = std::stoi(e[2]), top = std::stoi(e[3]), bottom = std::stoi(e[4]);
    return {std::stoi(x[1]) - left, std::stoi(y[1]) - top, std::stoi(w[1]) + left + right, std::stoi(h[1]) + top + bottom};
}

double luminanceAt(const QImage& image, QPoint p) {
    const QRgb c = image.pixel(p);
    return (0.2126 * qRed(c) + 0.7152 * qGreen(c) + 0.0722 * qBlue(c)) / 255.0;
}

} // namespace

// The window picker dims the screen, outlines the window under the pointer at its frame, names it
// on a chip 14 px right of and below the pointer (left of it near the right edge), ignores a click
// on the bare desktop and ends with nothing on Esc.
TEST_F(RecordingSessionApp, WindowPickerOutlinesTheWindowUnderThePointerWithItsChip) {
    platform::x11::X11Connection c;
    std::string id;
    ASSERT_NO_FATAL_FAILURE(launchBesideTheSecureField(c, id));
    const QRect frame = outerFrame(id);
    ASSERT_FALSE(frame.isEmpty());

    platform::x11::SyntheticInput input(c);
    input.movePointer(1000, 650); // the bare desktop
    input.pressChord({"Shift_L", "Super_L", "0"});
    ASSERT_TRUE(waitForLog("Mode chooser presented")) << readText(log);
    input.pressChord({"w"});
    ASSERT_TRUE(waitForLog("Window picker presented", 20s)) << readText(log);

    const QPoint pointer(frame.x() + 60, frame.y() + 40);
    input.movePointer(pointer.x() - 1, pointer.y());
    input.movePointer(pointer.x(), pointer.y());
    const std::string outlined = "Window picker outlines window=" + std::to_string(std::stoul(id, nullptr, 0));
    ASSERT_TRUE(waitForLog(outlined, 20s)) << readText(log);
    std::smatch m;
    const std::string all = readText(log);
    ASSERT_TRUE(std::regex_search(all, m, std::regex(outlined + R"( border=(\S+) chip=(\S+) title=Secure field)"))) << all;
    const QRect border = rectFrom(m[1]), chip = rectFrom(m[2]);
    // The window manager's frame as xwininfo and the extents tell it, give or take its border.
    EXPECT_LE((border.topLeft() - frame.topLeft()).manhattanLength(), 2) << "the outline lies on the window's frame";
    EXPECT_LE(std::abs(border.width() - frame.width()) + std::abs(border.height() - frame.height()), 4);
    // The outline is logged when the window under the pointer changes: at the first of the two
    // moves, or at the second when the server merged them.
    EXPECT_TRUE(chip.topLeft() == pointer + QPoint(14, 14) || chip.topLeft() == pointer + QPoint(13, 14))
        << "the chip sits right of and below the pointer: " << chip.x() << "," << chip.y();
    EXPECT_GT(chip.width(), 46);

    // On screen (picom composites the overlay): the desktop around is dimmed to 55 %, the chip is
    // a light card over it, the outline differs from what lies on either side of it.
    QImage shot;
    ASSERT_TRUE(qt::waitUntil(
        [&] {
            shot = screenshot(desktop->scratch(), "picker");
            return !shot.isNull() && std::abs(luminanceAt(shot, {1100, 100}) - 0.55 * ((0.2126 * 0x2a + 0.7152 * 0x6f + 0.0722 * 0x4e) / 255.0)) < 0.03;
        },
        10s))
        << "the desktop is dimmed";
    EXPECT_GT(meanLuminance(shot, chip.adjusted(4, 4, -4, -4)), 0.5) << "the chip shows";
    const QPoint onBorder(border.left() + border.width() / 2, border.top());
    const QRgb edge = shot.pixel(onBorder), inside = shot.pixel(onBorder + QPoint(0, 6)), outside = shot.pixel(onBorder - QPoint(0, 6));
    auto apart = [](QRgb a, QRgb b) { return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)); };
    EXPECT_GT(apart(edge, inside), 60) << "the outline is drawn";
    EXPECT_GT(apart(edge, outside), 60) << "the outline is drawn";

    // Over the bare desktop nothing is outlined; back over the window near the screen's right edge
    // the chip flips to the pointer's left.
    auto count = [&](const std::string& text) {
        const std::string all = readText(log);
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    };
    input.movePointer(300, 650);
    ASSERT_TRUE(qt::waitUntil([&] { return count("Window picker outlines window=0") == 1; }, 20s)) << readText(log);
    ASSERT_EQ(qt::runProcess({"xdotool", "windowmove", id, "1000", "300"}).exitCode, 0);
    ASSERT_TRUE(qt::waitUntil([&] { return outerFrame(id).x() >= 990; }, 20s));
    const QRect moved = outerFrame(id);
    const QPoint nearEdge(std::min(1275, moved.right() - 5), moved.y() + 40);
    input.movePointer(nearEdge.x(), nearEdge.y());
    ASSERT_TRUE(qt::waitUntil([&] { return count(outlined + " ") == 2; }, 20s)) << readText(log);
    {
        const std::string text = readText(log);
        const auto last = text.rfind(outlined + " ");
        std::smatch again;
        const std::string line = text.substr(last, text.find('\n', last) - last);
        ASSERT_TRUE(std::regex_search(line, again, std::regex(R"(chip=(\S+))"))) << line;
        const QRect flipped = rectFrom(again[1]);
        EXPECT_EQ(flipped.right() + 1, nearEdge.x() - 14) << "the chip ends 14 px left of the pointer";
        EXPECT_EQ(flipped.top(), nearEdge.y() + 14);
    }
    // A click on the bare desktop picks nothing; Esc ends the pick.
    input.movePointer(300, 650);
    ASSERT_TRUE(qt::waitUntil([&] { return count("Window picker outlines window=0") == 2; }, 20s)) << readText(log);
    input.click(1);
    input.movePointer(301, 650);
    EXPECT_EQ(readText(log).find("Window picker flashes"), std::string::npos) << "a click on the desktop picks nothing";
    input.pressChord({"Escape"});
    ASSERT_TRUE(waitForLog("recording_state idle", 20s)) << readText(log);
    EXPECT_EQ(readText(log).find("recording_state countingDown"), std::string::npos);
}

namespace {
// A managed window of one colour whose _NET_WM_WINDOW_TYPE says what kind it is ("DESKTOP",
// "DOCK"), as a file manager's desktop or a panel has; mapped and waited for.
xcb_window_t typedWindow(platform::x11::X11Connection& c, const QRect& r, std::uint32_t pixel, const char* kind) {
    auto intern = [&](const std::string& name) {
        auto* reply = xcb_intern_atom_reply(c.get(), xcb_intern_atom(c.get(), 0, uint16_t(name.size()), name.c_str()), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    };
    const xcb_window_t w = xcb_generate_id(c.get());
    std::uint32_t values[] = {pixel};
    xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, w, c.rootWindow(), int16_t(r.x()), int16_t(r.y()), uint16_t(r.width()),
                      uint16_t(r.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, c.screen()->root_visual, XCB_CW_BACK_PIXEL, values);
    const xcb_atom_t type = intern(std::string("_NET_WM_WINDOW_TYPE_") + kind);
    xcb_change_property(c.get(), XCB_PROP_MODE_REPLACE, w, intern("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
    const std::string cls = std::string("typed") + '\0' + "Typed" + '\0';
    xcb_change_property(c.get(), XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, uint32_t(cls.size()), cls.data());
    xcb_map_window(c.get(), w);
    std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
    return w;
}
} // namespace

// The picker offers ordinary windows only: a file manager's desktop window under everything and a
// panel along the bottom are never outlined and a click on them picks nothing; Esc ends the pick
// and never reaches the application in front.
TEST_F(RecordingSessionApp, WindowPickerOffersNeitherTheDesktopNorAPanelAndKeepsEscape) {
    platform::x11::X11Connection c;
    std::string id;
    ASSERT_NO_FATAL_FAILURE(launchBesideTheSecureField(c, id));
    typedWindow(c, QRect(0, 0, 1280, 720), 0x00305070, "DESKTOP");
    typedWindow(c, QRect(0, 680, 1280, 40), 0x00803030, "DOCK");
    const fs::path fieldLog = desktop->scratch() / "field.log";
    // The field's window in front, with the keyboard: a key typed now reaches it.
    ASSERT_EQ(qt::runProcess({"xdotool", "windowactivate", "--sync", id}, 20s).exitCode, 0);
    platform::x11::SyntheticInput input(c);
    input.pressChord({"x"});
    ASSERT_TRUE(qt::waitUntil([&] { return readText(fieldLog).find("key=X") != std::string::npos; }, 20s)) << readText(fieldLog);
    const QRect frame = outerFrame(id);
    ASSERT_FALSE(frame.isEmpty());

    input.pressChord({"Shift_L", "Super_L", "0"});
    ASSERT_TRUE(waitForLog("Mode chooser presented")) << readText(log);
    input.pressChord({"w"});
    ASSERT_TRUE(waitForLog("Window picker presented", 20s)) << readText(log);
    auto count = [&](const std::string& text) {
        const std::string all = readText(log);
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    };
    // Over the window: outlined. Over the panel, then the desktop: nothing is.
    input.movePointer(frame.x() + 59, frame.y() + 40);
    input.movePointer(frame.x() + 60, frame.y() + 40);
    ASSERT_TRUE(waitForLog("Window picker outlines window=" + std::to_string(std::stoul(id, nullptr, 0)), 20s)) << readText(log);
    input.movePointer(640, 700);
    ASSERT_TRUE(qt::waitUntil([&] { return count("Window picker outlines window=0") == 1; }, 20s)) << "the panel is not offered\n"
                                                                                                   << readText(log);
    input.click(1);
    input.movePointer(300, 120);
    input.movePointer(301, 120);
    input.click(1);
    input.movePointer(302, 120);
    EXPECT_EQ(count("Window picker outlines window="), 2u) << "neither the panel nor the desktop is outlined\n" << readText(log);
    EXPECT_EQ(readText(log).find("Window picker flashes"), std::string::npos) << "a click on the panel or the desktop picks nothing";
    EXPECT_EQ(readText(log).find("recording_state countingDown"), std::string::npos);

    input.pressChord({"Escape"});
    ASSERT_TRUE(waitForLog("recording_state idle", 20s)) << readText(log);
    // The field still gets what is typed after the pick, and never got the Esc that ended it.
    ASSERT_EQ(qt::runProcess({"xdotool", "windowactivate", "--sync", id}, 20s).exitCode, 0);
    input.pressChord({"y"});
    ASSERT_TRUE(qt::waitUntil([&] { return readText(fieldLog).find("key=Y") != std::string::npos; }, 20s)) << readText(fieldLog);
    EXPECT_EQ(readText(fieldLog).find("key=Esc"), std::string::npos) << "Esc ended the pick and went no further\n"
                                                                    << readText(fieldLog);
}

// While the drawing trigger (Right Control) is held, P, A and R choose the tool and are taken from
// the application in front: with Control down they would print, select all or reload there. Each
// stroke is saved with the tool it was drawn with; Control with the same keys still reaches the
// application whenever the trigger is not held.
TEST_F(RecordingSessionApp, ToolKeysHeldWithTheTriggerChooseTheToolAndStayWithTheApp) {
    platform::x11::X11Connection c;
    std::string id;
    ASSERT_NO_FATAL_FAILURE(launchBesideTheSecureField(c, id));
    const fs::path fieldLog = desktop->scratch() / "field.log";
    ASSERT_EQ(qt::runProcess({"xdotool", "windowactivate", "--sync", id}, 20s).exitCode, 0);
    ASSERT_EQ(qt::runProcess({"xdotool", "key", "ctrl+a"}, 20s).exitCode, 0);
    ASSERT_TRUE(qt::waitUntil([&] { return readText(fieldLog).find("key=Ctrl+A") != std::string::npos; }, 20s))
        << "without the trigger the application gets Control+A\n"
        << readText(fieldLog);

    platform::x11::SyntheticInput input(c);
    ASSERT_NO_FATAL_FAILURE(chooseFullScreen(input));
    ASSERT_TRUE(waitForLog("recording_state recording", 60s)) << readText(log);
    ASSERT_EQ(qt::runProcess({"xdotool", "windowactivate", "--sync", id}, 20s).exitCode, 0);
    const std::size_t fieldBefore = readText(fieldLog).size();

    auto drawWith = [&](const std::string& key, const std::string& tool, int y) {
        // This press's own hold: an earlier stroke's line does not count.
        const std::size_t pressed = readText(log).size();
        ASSERT_EQ(qt::runProcess({"xdotool", "mousemove", "700", std::to_string(y), "keydown", "Control_R"}).exitCode, 0);
        ASSERT_TRUE(qt::waitUntil([&] { return readText(log).find("drawing_overlay held=1", pressed) != std::string::npos; }, 20s))
            << readText(log);
        const std::size_t said = readText(log).size();
        ASSERT_EQ(qt::runProcess({"xdotool", "key", key}).exitCode, 0);
        ASSERT_TRUE(qt::waitUntil([&] { return readText(log).find("drawing_overlay tool=" + tool, said) != std::string::npos; }, 20s))
            << readText(log);
        // Read before the release is sent: the app can log the release before xdotool returns.
        const std::size_t released = readText(log).size();
        ASSERT_EQ(qt::runProcess({"xdotool", "mousedown", "1", "mousemove", "760", std::to_string(y + 30), "mousemove", "820",
                                  std::to_string(y + 60), "mouseup", "1", "keyup", "Control_R"})
                      .exitCode,
                  0);
        ASSERT_TRUE(qt::waitUntil([&] { return readText(log).find("drawing_overlay held=0", released) != std::string::npos; }, 20s))
            << readText(log);
    };
    ASSERT_NO_FATAL_FAILURE(drawWith("a", "arrow", 300));
    ASSERT_NO_FATAL_FAILURE(drawWith("r", "rectangle", 420));
    ASSERT_NO_FATAL_FAILURE(drawWith("p", "pen", 540));
    input.pressChord({"Shift_L", "Super_L", "0"});

    const fs::path library = home->path() / ".quillora" / "images";
    ASSERT_TRUE(qt::waitUntil([&] { return recordingName(library).has_value(); }, 60s)) << readText(log);
    const fs::path folder = home->path() / ".quillora" / "recordings" / *recordingName(library);
    const auto manifest = nlohmann::json::parse(readText(folder / "manifest.json"));
    std::vector<std::string> tools;
    for (const auto& a : manifest["annotations"]) tools.push_back(a["tool"].get<std::string>());
    EXPECT_EQ(tools, (std::vector<std::string>{"arrow", "rectangle", "pen"})) << manifest["annotations"].dump();
    const std::string typed = readText(fieldLog).substr(fieldBefore);
    for (const char* taken : {"key=Ctrl+A", "key=Ctrl+R", "key=Ctrl+P"})
        EXPECT_EQ(typed.find(taken), std::string::npos) << taken << " reached the application in front:\n" << typed;
}

// Two screens side by side, the primary one on the right (a laptop right of a monitor): the
// desktop's origin is the left screen's corner, not the primary screen's.
class RecordingOnTwoScreens : public RecordingSessionApp {
protected:
    std::unique_ptr<recordingtest::RecordingDesktop> makeDesktop() const override {
        return std::make_unique<recordingtest::RecordingDesktop>(2560, 720, true, true, true, [](const std::string& display) {
            return recordingtest::splitIntoMonitors(display, {{0, 0, 1280, 720, false}, {1280, 0, 1280, 720, true}});
        });
    }
};

// A window recording on the primary screen, which is not at the desktop's origin: the stroke drawn
// over the window is burnt into the movie where it was drawn, and the hand-off bundle places its
// mark at the same spot of the window.
TEST_F(RecordingOnTwoScreens, StrokesLandOnTheWindowInTheMovieAndTheBundleAlike) {
    platform::x11::X11Connection c;
    std::string id;
    ASSERT_NO_FATAL_FAILURE(launchBesideTheSecureField(c, id));
    ASSERT_EQ(qt::runProcess({"xdotool", "windowmove", "--sync", id, "1600", "200"}, 20s).exitCode, 0);
    QRect frame;
    ASSERT_TRUE(qt::waitUntil([&] { return (frame = outerFrame(id)).x() >= 1590; }, 20s));

    platform::x11::SyntheticInput input(c);
    input.movePointer(frame.x() + 60, frame.y() + 40);
    input.pressChord({"Shift_L", "Super_L", "0"});
    ASSERT_TRUE(waitForLog("Mode chooser presented")) << readText(log);
    input.pressChord({"w"});
    ASSERT_TRUE(waitForLog("Window picker presented", 20s)) << readText(log);
    input.movePointer(frame.x() + 61, frame.y() + 40);
    input.movePointer(frame.x() + 62, frame.y() + 40);
    ASSERT_TRUE(waitForLog("Window picker outlines window=" + std::to_string(std::stoul(id, nullptr, 0)), 20s)) << readText(log);
    input.click(1);
    ASSERT_TRUE(waitForLog("recording_state recording", 60s)) << readText(log);

    // A horizontal stroke 80 px below the frame's top, from 100 to 300 px into the frame.
    const int y = frame.y() + 80;
    ASSERT_EQ(qt::runProcess({"xdotool", "mousemove", std::to_string(frame.x() + 100), std::to_string(y), "keydown", "Control_R"}).exitCode, 0);
    ASSERT_TRUE(waitForLog("drawing_overlay held=1", 20s)) << readText(log);
    ASSERT_EQ(qt::runProcess({"xdotool", "mousedown", "1", "mousemove", std::to_string(frame.x() + 170), std::to_string(y),
                              "mousemove", std::to_string(frame.x() + 240), std::to_string(y), "mousemove",
                              std::to_string(frame.x() + 300), std::to_string(y), "mouseup", "1", "keyup", "Control_R"})
                  .exitCode,
              0);
    ASSERT_TRUE(waitForLog("drawing_overlay held=0", 20s)) << readText(log);
    const auto released = std::chrono::steady_clock::now();
    qt::waitUntil([&] { return std::chrono::steady_clock::now() - released >= 1s; }, 10s, 50ms);
    input.pressChord({"Shift_L", "Super_L", "0"});

    const fs::path library = home->path() / ".quillora" / "images";
    ASSERT_TRUE(qt::waitUntil([&] { return recordingName(library).has_value(); }, 60s)) << readText(log);
    const fs::path folder = home->path() / ".quillora" / "recordings" / *recordingName(library);
    const auto manifest = nlohmann::json::parse(readText(folder / "manifest.json"));
    ASSERT_EQ(manifest["annotations"].size(), 1u);
    const double strokeAt = manifest["annotations"][0]["t"].get<double>();
    const QImage during = frameAt(folder / "video.mp4", strokeAt + 0.2, desktop->scratch());
    ASSERT_FALSE(during.isNull());
    EXPECT_GT(redPixels(during, QRect(120, 80 - 12, 160, 24)), 100) << "the stroke is in the movie where it was drawn on the window";
    EXPECT_EQ(redPixels(during, QRect(0, 0, during.width(), 40)), 0) << "and nowhere else";

    // The bundle's mark of the stroke: from 100 to 300 px of the window's width, 80 px down.
    ASSERT_TRUE(qt::waitUntil([&] { return fs::exists(folder / "events.json"); }, 60s));
    const auto events = nlohmann::json::parse(readText(folder / "events.json"));
    ASSERT_TRUE(events.contains("events")) << events.dump();
    ASSERT_EQ(events["events"].size(), 1u) << events.dump();
    const auto box = events["events"][0]["bbox_pct"];
    ASSERT_EQ(box.size(), 4u) << box.dump();
    EXPECT_NEAR(box[0].get<double>(), 100.0 * 100 / frame.width(), 2.0) << box.dump();
    EXPECT_NEAR(box[2].get<double>(), 100.0 * 200 / frame.width(), 2.0) << box.dump();
}

// A desktop without a compositing manager, as a plain window manager session is: the picker's
// overlay is shaped to its outline and chip there, yet a click on the window under the pointer
// still picks it and the recording of that window starts.
class RecordingWithoutCompositor : public RecordingSessionApp {
protected:
    bool withCompositor() const override { return false; }
};

TEST_F(RecordingWithoutCompositor, AClickOnAWindowPicksIt) {
    ASSERT_FALSE(desktop->compositing());
    platform::x11::X11Connection c;
    std::string id;
    ASSERT_NO_FATAL_FAILURE(launchBesideTheSecureField(c, id));
    const QRect frame = outerFrame(id);
    ASSERT_FALSE(frame.isEmpty());

    platform::x11::SyntheticInput input(c);
    input.movePointer(1000, 650);
    input.pressChord({"Shift_L", "Super_L", "0"});
    ASSERT_TRUE(waitForLog("Mode chooser presented")) << readText(log);
    input.pressChord({"w"});
    ASSERT_TRUE(waitForLog("Window picker presented", 20s)) << readText(log);
    const std::string picked = "window=" + std::to_string(std::stoul(id, nullptr, 0));

    // Just above the window's foot, so the chip below the pointer lies over the one-colour
    // desktop: only the card itself shows there, no box of the overlay's own background around it.
    const QPoint nearFoot(frame.center().x(), frame.bottom() - 4);
    input.movePointer(nearFoot.x() - 1, nearFoot.y());
    input.movePointer(nearFoot.x(), nearFoot.y());
    std::smatch m;
    std::string all;
    ASSERT_TRUE(qt::waitUntil(
        [&] {
            all = readText(log);
            return std::regex_search(all, m, std::regex("Window picker outlines " + picked + R"( border=\S+ chip=(\S+))"));
        },
        20s))
        << all;
    const QRect chip = rectFrom(m[1]);
    ASSERT_GT(chip.top(), frame.bottom()) << "the chip lies below the window";
    QImage shot;
    ASSERT_TRUE(qt::waitUntil(
        [&] {
            shot = screenshot(desktop->scratch(), "chip");
            return !shot.isNull() && !isDesktop(shot, chip.center());
        },
        10s))
        << "the chip shows";
    EXPECT_TRUE(isDesktop(shot, {chip.left() - 4, chip.center().y()})) << "left of the card";
    EXPECT_TRUE(isDesktop(shot, {chip.center().x(), chip.bottom() + 6})) << "below the card";
    EXPECT_TRUE(isDesktop(shot, chip.topLeft())) << "the card's rounded corner";

    // Well inside the window, where the overlay shows nothing of its own.
    const QPoint inside = frame.center();
    input.movePointer(inside.x() - 1, inside.y());
    input.movePointer(inside.x(), inside.y());
    ASSERT_TRUE(waitForLog("Window picker outlines " + picked, 20s)) << readText(log);
    input.click(1);
    ASSERT_TRUE(waitForLog("Window picker flashes " + picked, 20s)) << "the click went to the window, not the picker\n" << readText(log);
    ASSERT_TRUE(waitForLog("countdown_armed", 20s)) << readText(log);
    input.pressChord({"Escape"});
    ASSERT_TRUE(waitForLog("recording_state idle", 20s)) << readText(log);
    EXPECT_EQ(readText(log).find("recording_state recording"), std::string::npos);
}

// Without a compositing manager the laser's and the drawing's canvases are shaped to what they
// show, yet with the key held every move and press over the desktop goes to them: the laser's dot
// and trail show, and a stroke drawn during a recording is kept.
TEST_F(RecordingWithoutCompositor, LaserAndDrawingTakeThePointerWhileTheKeyIsHeld) {
    ASSERT_FALSE(desktop->compositing());
    platform::x11::X11Connection c;
    coverScreen(c);
    app = qt::startProcess({QUILLORA_APP}, log.string(), env);
    ASSERT_TRUE(waitForLog("setup_finished")) << readText(log);
    const fs::path scratch = desktop->scratch();

    ASSERT_EQ(qt::runProcess({"xdotool", "mousemove", "400", "300", "keydown", "Control_R"}).exitCode, 0);
    ASSERT_TRUE(waitForLog("laser_trigger held=1", 20s)) << readText(log);
    // Moves one at a time until the dot shows (a burst of moves can reach the app as one: the
    // first sets the anchor, a later one shows the dot).
    int x = 400;
    const bool shown = qt::waitUntil(
        [&] {
            x += 10;
            qt::runProcess({"xdotool", "mousemove", std::to_string(x), "300"});
            return readText(log).find("laser_dot shown") != std::string::npos;
        },
        20s, 100ms);
    ASSERT_TRUE(shown) << "the moves went past the laser\n" << readText(log);
    // Only the dot shows: the corners of the square it is drawn in show the desktop, not a box of
    // the canvas's own background.
    QImage dot;
    ASSERT_TRUE(qt::waitUntil(
        [&] {
            dot = screenshot(scratch, "dot");
            return !dot.isNull() && redPixels(dot, QRect(x - 10, 290, 20, 20)) > 20;
        },
        10s))
        << "the dot is drawn at the pointer";
    for (const QPoint corner : {QPoint(x - 9, 291), QPoint(x + 9, 291), QPoint(x - 9, 309), QPoint(x + 9, 309)})
        EXPECT_TRUE(isDesktop(dot, corner)) << "at " << corner.x() << "," << corner.y() << ": " << std::hex << dot.pixel(corner);
    ASSERT_EQ(qt::runProcess({"xdotool", "mousedown", "1", "mousemove", "500", "320", "mousemove", "600", "340", "mousemove", "700", "360"})
                  .exitCode,
              0);
    QImage trail;
    EXPECT_TRUE(qt::waitUntil(
        [&] {
            trail = screenshot(scratch, "trail");
            return !trail.isNull() && redPixels(trail, QRect(480, 300, 240, 80)) > 50 && redPixels(trail, QRect(690, 350, 20, 20)) > 5;
        },
        20s))
        << "the trail shows while drawing";
    // 22 px beside the line where it passes x 600 (at y 340), inside the box that holds the trail
    // and its glow.
    EXPECT_TRUE(isDesktop(trail, {600, 318})) << "above the line: " << std::hex << trail.pixel(600, 318);
    EXPECT_TRUE(isDesktop(trail, {600, 362})) << "below the line: " << std::hex << trail.pixel(600, 362);
    ASSERT_EQ(qt::runProcess({"xdotool", "mouseup", "1", "keyup", "Control_R"}).exitCode, 0);
    ASSERT_TRUE(waitForLog("laser_trigger held=0", 20s)) << readText(log);

    platform::x11::SyntheticInput input(c);
    chooseFullScreen(input);
    ASSERT_TRUE(waitForLog("movie_first_frame", 60s)) << readText(log);
    // The pointer moves before the press, as a hand does: the canvas shows only the dot then.
    ASSERT_EQ(qt::runProcess({"xdotool", "mousemove", "300", "500", "keydown", "Control_R"}).exitCode, 0);
    ASSERT_TRUE(waitForLog("drawing_overlay held=1", 20s)) << readText(log);
    ASSERT_EQ(qt::runProcess({"xdotool", "mousemove", "340", "500", "mousemove", "380", "500", "mousedown", "1", "mousemove", "460", "520",
                              "mousemove", "540", "540", "mousemove", "620", "560", "mouseup", "1", "keyup", "Control_R"})
                  .exitCode,
              0);
    ASSERT_TRUE(waitForLog("drawing_overlay held=0", 20s)) << readText(log);
    input.pressChord({"Shift_L", "Super_L", "0"});
    const fs::path library = home->path() / ".quillora" / "images";
    ASSERT_TRUE(qt::waitUntil([&] { return recordingName(library).has_value(); }, 60s)) << readText(log);
    const fs::path folder = home->path() / ".quillora" / "recordings" / *recordingName(library);
    const auto manifest = nlohmann::json::parse(readText(folder / "manifest.json"));
    EXPECT_EQ(manifest["annotations"].size(), 1u) << "the stroke was kept";
}

// A browser in front: the samples carry its page address (its address bar's text) and the focused
// control with its text.
TEST_F(RecordingSessionApp, ContextSamplesCarryTheBrowsersAddressAndTheFocusedControlsText) {
    platform::x11::X11Connection c;
    coverScreen(c);
    app = qt::startProcess({QUILLORA_APP}, log.string(), env);
    ASSERT_TRUE(waitForLog("setup_finished")) << readText(log);
    ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    const fs::path pageLog = desktop->scratch() / "page.log";
    desktop->start({SECURE_FIELD, "--browser"}, pageLog.string());
    ASSERT_TRUE(qt::waitUntil([&] { return readText(pageLog).find("window=") != std::string::npos; }, 30s));
    std::smatch m;
    const std::string pageText = readText(pageLog);
    ASSERT_TRUE(std::regex_search(pageText, m, std::regex(R"(field=(\d+),(\d+),(\d+),(\d+))")));
    const QRect field(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]));
    platform::x11::SyntheticInput input(c);
    input.movePointer(field.center().x(), field.center().y());
    input.click(1);

    chooseFullScreen(input);
    ASSERT_TRUE(waitForLog("recording_state recording", 60s)) << readText(log);
    const auto started = std::chrono::steady_clock::now();
    qt::waitUntil([&] { return std::chrono::steady_clock::now() - started >= 4s; }, 10s, 50ms);
    input.pressChord({"Shift_L", "Super_L", "0"});

    const fs::path library = home->path() / ".quillora" / "images";
    ASSERT_TRUE(qt::waitUntil([&] { return recordingName(library).has_value(); }, 60s)) << readText(log);
    const fs::path folder = home->path() / ".quillora" / "recordings" / *recordingName(library);
    const auto manifest = nlohmann::json::parse(readText(folder / "manifest.json"));
    bool address = false, focused = false;
    auto text = [](const nlohmann::json& entry, const char* key) {
        return entry.contains(key) && entry[key].is_string() ? entry[key].get<std::string>() : std::string();
    };
    for (const auto& second : manifest["timeline"]) {
        address |= text(second, "url") == "https://example.org/docs";
        focused |= text(second, "focused") == "TextField: \"kittens\"";
    }
    EXPECT_TRUE(address) << manifest["timeline"].dump(1);
    EXPECT_TRUE(focused) << manifest["timeline"].dump(1);
}
