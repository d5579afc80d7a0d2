// The coordinator's state machine, start flow, stop pipeline and publication, with doubles for
// the engine and the panels and a fake clock.
#include "SessionDoubles.h"

#include "quillora/platform/Logger.h"
#include "quillora/platform/OwnedThreads.h"

#include <QApplication>

#include <gtest/gtest.h>
#include <algorithm>
#include <sys/inotify.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

using namespace sessiontest;
using State = quillora::recording::RecordingCoordinator::CoordinatorState;

namespace {

std::string readFile(const fs::path& p) { return quillora::platform::readFile(p); }

struct CapturedLog {
    std::mutex lock;
    std::vector<std::string> lines;
    CapturedLog() {
        quillora::platform::Logger::setSink([this](quillora::platform::LogLevel, const std::string&, const std::string&,
                                                   const std::string& line) {
            std::lock_guard g(lock);
            lines.push_back(line);
        });
    }
    ~CapturedLog() { quillora::platform::Logger::setSink({}); }
    bool contains(const std::string& text) {
        std::lock_guard g(lock);
        for (auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

} // namespace

TEST(SessionCoordinator, FullScreenRecordingIsPublishedIntoTheLibrary) {
    CapturedLog captured;
    Rig rig;
    std::vector<std::optional<int>> ticks;
    auto connection = rig.coordinator->countdownValueChanged.connect([&] { ticks.push_back(rig.coordinator->countdownValue()); });
    ASSERT_TRUE(rig.startRecording());
    EXPECT_EQ(ticks, (std::vector<std::optional<int>>{3, 2, 1, std::nullopt}));
    EXPECT_EQ(rig.log.count("prewarm mic=1 display excepted=1"), 1) << "the indicator is left out of the capture";
    EXPECT_EQ(rig.log.count("indicator.enterRecording"), 1);
    EXPECT_TRUE(quillora::recording::session::RecordingActivityMonitor::shared().isActive());

    // 4 s recorded, a 2 s pause, 3 s more: the movie is 9 s long, the widget's time 7 s.
    rig.time.advance(4);
    rig.coordinator->elapsedTick();
    rig.coordinator->togglePause();
    EXPECT_EQ(rig.state(), State::paused);
    rig.time.advance(2);
    rig.coordinator->elapsedTick();
    EXPECT_NEAR(rig.coordinator->elapsed(), 4, 1e-9) << "elapsed stands still while paused";
    rig.coordinator->togglePause();
    rig.time.advance(3);
    rig.coordinator->elapsedTick();
    EXPECT_NEAR(rig.coordinator->elapsed(), 7, 1e-9);

    rig.coordinator->stopRecording();
    EXPECT_EQ(rig.state(), State::stopping);
    EXPECT_FALSE(quillora::recording::session::RecordingActivityMonitor::shared().isActive())
        << "activity ends when stopping begins";
    ASSERT_TRUE(rig.waitFor(State::idle));
    ASSERT_EQ(rig.finished.size(), 1u);
    const fs::path folder = rig.finished[0];
    const std::string name = folder.filename().string();
    const fs::path library = rig.scratch / "images";
    EXPECT_EQ(readFile(library / (name + ".jpg")), std::string("\xff\xd8poster"));
    EXPECT_EQ(fs::read_symlink(library / (name + ".mov")), fs::absolute(folder / "video.mp4"));
    EXPECT_EQ(readFile(library / (name + ".recording.json")), readFile(folder / "manifest.json"));
    EXPECT_EQ(fs::status(library / (name + ".recording.json")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(rig.clipboard.size(), 1u);
    EXPECT_EQ(rig.clipboard[0], folder / "video.mp4");

    const auto manifest = nlohmann::json::parse(readFile(folder / "manifest.json"));
    EXPECT_NEAR(manifest["duration"].get<double>(), 9, 0.01) << "the manifest holds the movie's length";
    ASSERT_EQ(manifest["pausePeriods"].size(), 1u);
    EXPECT_NEAR(manifest["pausePeriods"][0]["start"].get<double>(), 4, 0.01);
    EXPECT_NEAR(manifest["pausePeriods"][0]["end"].get<double>(), 6, 0.01);
    EXPECT_EQ(manifest["timeline"].size(), 9u);
    EXPECT_TRUE(manifest["title"].is_null());

    EXPECT_TRUE(captured.contains("qshow build failed")) << "the stand-in fails and the pipeline goes on";
    EXPECT_TRUE(captured.contains("teardown total="));
    std::vector<std::string> labels;
    for (auto& [label, seconds] : rig.coordinator->lastTeardownSteps()) labels.push_back(label);
    EXPECT_EQ(labels, (std::vector<std::string>{"ui-teardown", "transcriber.stop", "recorder.stop", "manifest.finalize",
                                                "qshow.build", "clipboard.copy", "publishToGallery", "cleanup"}));
    EXPECT_EQ(rig.coordinator->elapsed(), 0);
    EXPECT_EQ(rig.coordinator->audioLevelMeter().bars(), std::vector<float>(28, 0.f));
    rig.coordinator->waitForBackgroundWork();
}

namespace {
// Forty seconds of narration, well over the 200 characters a chapter request needs.
std::vector<quillora::recordingcore::TranscriptSegment> longNarration() {
    std::vector<quillora::recordingcore::TranscriptSegment> words;
    for (int i = 0; i < 40; ++i) words.push_back({"sentence" + std::to_string(i), i + 0.2, i + 0.8});
    return words;
}
} // namespace

// After the stop, the language model is asked for a title and chapters in the background; what it
// answers lands in the finished recording's manifest, also after the pipeline has ended.
TEST(SessionCoordinator, TitleAndChaptersFromTheModelLandInTheFinishedManifest) {
    Rig rig;
    auto model = std::make_shared<quillora::recordingcore::ScriptedLanguageModel>();
    model->titleSnapshots = {"Setting", "Setting up the demo."};
    model->chapterReplies = {{std::string("00:00 - Intro\n00:20 - The details"), {}}};
    rig.model = model;
    rig.transcriber->spoken = longNarration();
    ASSERT_TRUE(rig.startRecording());
    rig.time.advance(40);
    rig.coordinator->elapsedTick();
    rig.coordinator->stopRecording();
    ASSERT_TRUE(rig.waitFor(State::idle));
    ASSERT_EQ(rig.finished.size(), 1u);
    const fs::path manifestFile = rig.finished[0] / "manifest.json";
    nlohmann::json manifest;
    ASSERT_TRUE(pumpUntil([&] {
        rig.coordinator->waitForBackgroundWork();
        manifest = nlohmann::json::parse(readFile(manifestFile));
        return manifest["title"] == "Setting up the demo" && manifest["chapters"].size() >= 2 &&
               manifest["chapters"][1]["kind"] == "smart";
    })) << manifest.dump(1);
    EXPECT_EQ(manifest["titleSource"], "smart");
    EXPECT_EQ(manifest["chapters"][0]["title"], "Intro");
    EXPECT_EQ(manifest["chapters"][1]["title"], "The details");
    EXPECT_NEAR(manifest["chapters"][1]["t"].get<double>(), 20, 1e-9);
    const auto prompts = model->promptsSoFar();
    ASSERT_EQ(prompts.size(), 2u) << "one title stream, one chapter request";
}

// This computer has no language model: its port reports itself unavailable, so a recording gets
// no title, only its own opening chapter and no log line. The model is looked up at every stop:
// one plugged in later is asked, and when it is available but fails, each chapter request says why.
TEST(SessionCoordinator, TheModelIsLookedUpAtEveryStopAndOnlyAnAvailableOneIsAsked) {
    CapturedLog captured;
    Rig rig;
    rig.transcriber->spoken = longNarration();
    auto recordOnce = [&]() -> fs::path {
        const size_t before = rig.finished.size();
        EXPECT_TRUE(rig.startRecording());
        rig.time.advance(40);
        rig.coordinator->elapsedTick();
        rig.coordinator->stopRecording();
        EXPECT_TRUE(rig.waitFor(State::idle));
        EXPECT_EQ(rig.finished.size(), before + 1);
        rig.coordinator->waitForBackgroundWork();
        return rig.finished.back();
    };
    auto skippedLines = [&] {
        std::lock_guard g(captured.lock);
        return std::count_if(captured.lines.begin(), captured.lines.end(),
                             [](const std::string& l) { return l.rfind("Chapters skipped: ", 0) == 0; });
    };

    const fs::path first = recordOnce();
    auto manifest = nlohmann::json::parse(readFile(first / "manifest.json"));
    EXPECT_TRUE(manifest["title"].is_null());
    EXPECT_EQ(manifest["titleSource"], "none");
    ASSERT_EQ(manifest["chapters"].size(), 1u);
    EXPECT_EQ(manifest["chapters"][0]["kind"], "start");
    EXPECT_EQ(skippedLines(), 0) << "an unavailable model is not asked and nothing is logged";

    // A model that is there but has no assets: the detailed request and its fallback each fail.
    auto failing = std::make_shared<quillora::recordingcore::ScriptedLanguageModel>();
    using E = quillora::recordingcore::LanguageModel::GenerationError;
    failing->chapterReplies = {{std::nullopt, {E::assetsUnavailable, {}}}, {std::nullopt, {E::assetsUnavailable, {}}}};
    failing->titleFails = true;
    rig.model = failing;
    const fs::path second = recordOnce();
    ASSERT_TRUE(pumpUntil([&] {
        rig.coordinator->waitForBackgroundWork();
        std::lock_guard g(captured.lock);
        return std::count(captured.lines.begin(), captured.lines.end(), "Chapters skipped: model assets unavailable") == 2;
    })) << "the detailed request and the fallback, each skipped";
    const auto prompts = failing->promptsSoFar();
    ASSERT_EQ(prompts.size(), 3u) << "one title stream and two chapter requests";
    EXPECT_EQ(std::count_if(prompts.begin(), prompts.end(),
                            [](const std::string& p) {
                                return p.rfind(std::string(quillora::recordingcore::fallbackChapterPrompt), 0) == 0;
                            }),
              1);
    manifest = nlohmann::json::parse(readFile(second / "manifest.json"));
    EXPECT_TRUE(manifest["title"].is_null());
    EXPECT_EQ(manifest["chapters"].size(), 1u);

    // Unplugged again: back to nothing asked, nothing logged.
    rig.model.reset();
    recordOnce();
    EXPECT_EQ(skippedLines(), 2);
    EXPECT_EQ(failing->promptsSoFar().size(), 3u);
}

// What a quit during a recording leaves (a movie and its manifest, no hand-off bundle) gets its
// bundle at the next start; recordings older than the newest bundle, folders without a movie or a
// manifest, and one that may still be recording are left alone.
namespace {
std::chrono::system_clock::time_point startedAt(const char* iso) {
    std::tm tm{};
    strptime(iso, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}
} // namespace

TEST(SessionCoordinator, TheNextStartBundlesTheRecordingsAQuitLeftWithoutOne) {
    char pattern[] = "/tmp/quillora-bundles-XXXXXX";
    const fs::path root = mkdtemp(pattern);
    struct Folder {
        const char* name;
        const char* startedAt;
        bool manifest, movie, bundle;
    };
    const Folder folders[] = {
        {"old unbundled", "2026-01-01T10:00:00Z", true, true, false},
        {"bundled", "2026-01-02T10:00:00Z", true, true, true},
        {"kept at quit", "2026-01-03T10:00:00Z", true, true, false},
        {"no movie", "2026-01-04T10:00:00Z", true, false, false},
    };
    const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const Folder& f : folders) {
        const fs::path folder = root / f.name;
        fs::create_directories(folder);
        if (f.manifest) {
            // As the recording's own writer leaves it.
            quillora::recordingcore::RecordingManifestWriter writer(folder, startedAt(f.startedAt), std::nullopt);
            writer.duration = 12.5;
            writer.transcriptSegments = {{"hello", 1.0, 1.4}, {"world", 1.5, 1.9}};
            writer.flush();
        }
        if (f.movie) quillora::platform::writeFileAtomically(folder / "video.mp4", std::string_view("movie"));
        if (f.bundle) quillora::platform::writeFileAtomically(folder / "qshow.json", std::string_view("{}"));
        for (const auto& file : fs::directory_iterator(folder)) fs::last_write_time(file.path(), hourAgo);
        fs::last_write_time(folder, hourAgo);
    }
    // A recording under way: written after the start.
    fs::create_directories(root / "recording now");
    quillora::platform::writeFileAtomically(root / "recording now" / "video.mp4", std::string_view("movie"));
    const auto since = fs::file_time_type::clock::now() - std::chrono::minutes(1);

    CapturingHandOff handOff;
    std::atomic<bool> stop{false};
    SessionCoordinator::bundleUnbundledRecordings(root, handOff, since, stop);
    const auto built = handOff.builtInputs();
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].recordingID, "kept at quit");
    EXPECT_EQ(built[0].videoURL, root / "kept at quit" / "video.mp4");
    EXPECT_EQ(built[0].bundleDirectory, root / "kept at quit");
    EXPECT_DOUBLE_EQ(built[0].durationS, 12.5);
    EXPECT_EQ(built[0].startedAt, "2026-01-03T10:00:00Z");
    ASSERT_EQ(built[0].transcript.size(), 2u);
    EXPECT_EQ(built[0].transcript[1].text, "world");
    EXPECT_TRUE(built[0].hasAudio) << "the narration's words are there to read";
    std::error_code ec;
    fs::remove_all(root, ec);
}

// The manifest the writer flushes every 5 s while the recording runs is a usable one: a crash
// leaves the recording's length so far and a timeline entry per second.
TEST(SessionCoordinator, ManifestFlushedDuringTheRecordingCarriesTheElapsedTime) {
    Rig rig(true);
    ASSERT_TRUE(rig.startRecording());
    const fs::path folder = rig.recorder->root / "Quillora Recording 1";
    rig.time.advance(3.2);
    rig.fireRepeats(0.25);
    EXPECT_NEAR(rig.coordinator->elapsed(), 3.2, 1e-9);
    // The writer's own timer flushes within 5 s.
    nlohmann::json manifest;
    ASSERT_TRUE(pumpUntil([&] {
        try {
            manifest = nlohmann::json::parse(readFile(folder / "manifest.json"));
            return true;
        } catch (...) {
            return false;
        }
    }));
    EXPECT_NEAR(manifest["duration"].get<double>(), 3.2, 0.01);
    EXPECT_EQ(manifest["timeline"].size(), 4u);
    rig.coordinator->stopRecording();
    ASSERT_TRUE(rig.waitFor(State::idle));
    rig.coordinator->waitForBackgroundWork();
}

// A quit (logout, the tray's Quit) during a recording, or during a pause of it, keeps the
// recording as a stop would for the user's files: the manifest gets the movie's length and the
// pauses, and the library lists the recording. Nothing is announced and the clipboard is left
// alone: the app is on its way out.
TEST(SessionCoordinator, AQuitKeepsTheRecordingWithItsFinalManifestInTheLibrary) {
    struct Case {
        const char* name;
        bool pausedAtQuit;
        double movieSeconds;
        std::size_t pauses;
    };
    for (const Case& c : {Case{"recording", false, 4, 0}, Case{"paused", true, 6, 1}}) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_TRUE(rig.startRecording());
        rig.time.advance(4);
        rig.coordinator->elapsedTick();
        if (c.pausedAtQuit) {
            rig.coordinator->togglePause();
            rig.time.advance(2);
        }
        const fs::path folder = rig.recorder->root / "Quillora Recording 1";
        ASSERT_FALSE(fs::exists(folder / "manifest.json"));
        rig.coordinator->beginQuit();
        rig.coordinator.reset();

        const auto manifest = nlohmann::json::parse(readFile(folder / "manifest.json"));
        EXPECT_NEAR(manifest["duration"].get<double>(), c.movieSeconds, 0.01);
        EXPECT_EQ(manifest["pausePeriods"].size(), c.pauses);
        EXPECT_EQ(manifest["id"], "Quillora Recording 1");
        const fs::path library = rig.scratch / "images";
        EXPECT_EQ(readFile(library / "Quillora Recording 1.jpg"), std::string("\xff\xd8poster"));
        EXPECT_EQ(fs::read_symlink(library / "Quillora Recording 1.mov"), fs::absolute(folder / "video.mp4"));
        EXPECT_EQ(readFile(library / "Quillora Recording 1.recording.json"), readFile(folder / "manifest.json"));
        EXPECT_TRUE(rig.finished.empty());
        EXPECT_TRUE(rig.clipboard.empty());
    }
}

// A quit after the recording's stop has published it leaves its files as the stop wrote them.
TEST(SessionCoordinator, AQuitAfterAFinishedStopChangesNothing) {
    Rig rig;
    ASSERT_TRUE(rig.startRecording());
    rig.time.advance(3);
    rig.coordinator->stopRecording();
    ASSERT_TRUE(rig.waitFor(State::idle));
    rig.coordinator->waitForBackgroundWork();
    const fs::path folder = rig.recorder->root / "Quillora Recording 1";
    const fs::path descriptor = rig.scratch / "images" / "Quillora Recording 1.recording.json";
    const std::string manifest = readFile(folder / "manifest.json");
    const auto written = fs::last_write_time(descriptor);
    rig.time.advance(5);
    rig.coordinator->beginQuit();
    rig.coordinator.reset();
    EXPECT_EQ(readFile(folder / "manifest.json"), manifest);
    EXPECT_EQ(fs::last_write_time(descriptor), written);
}

// The movie, the strokes, the words and the manifest's timeline share one zero, the moment the
// recording started, however long the engine's commit takes: a stroke or a word at t in the
// manifest is at t in the movie.
TEST(SessionCoordinator, TheMovieStrokesWordsAndTimelineShareTheRecordingsStartAsTimeZero) {
    Rig rig;
    rig.recorder->commitSeconds = 0.4;
    rig.coordinator->start(std::nullopt);
    pumpUntil([&] { return static_cast<bool>(rig.chooser->pending); });
    rig.chooser->finish(RecordingChoice::fullScreen);
    ASSERT_TRUE(pumpUntil([&] { return rig.state() == State::countingDown; }));
    rig.tickCountdown();
    ASSERT_TRUE(rig.waitFor(State::recording));
    const std::int64_t afterCommit = rig.time.monotonic;
    const double wallAfterCommit =
        std::chrono::duration<double>(rig.time.wall.time_since_epoch()).count() - 978'307'200.0;
    ASSERT_GE(rig.recorder->committedZero, 0);
    EXPECT_EQ(afterCommit - rig.recorder->committedZero, 400'000'000) << "the zero is taken as the commit begins";
    EXPECT_EQ(rig.transcriber->wordsZero, rig.recorder->committedZero) << "words are timed from the movie's zero";
    EXPECT_NEAR(wallAfterCommit - rig.overlay->referenceTime, 0.4, 1e-6) << "strokes are timed from the movie's zero";

    rig.time.advance(5);
    rig.coordinator->stopRecording();
    ASSERT_TRUE(rig.waitFor(State::idle));
    ASSERT_EQ(rig.finished.size(), 1u);
    const auto manifest = nlohmann::json::parse(readFile(rig.finished[0] / "manifest.json"));
    EXPECT_NEAR(manifest["duration"].get<double>(), 5.4, 0.01) << "the movie's length from the same zero";
    rig.coordinator->waitForBackgroundWork();
}

// The movie of a window recording is the window: the marks handed to the AI bundle are measured
// against the window where it is at the time of the stroke, not against the screen.
TEST(SessionCoordinator, WindowRecordingMarksAreMeasuredAgainstTheWindow) {
    Rig rig;
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRectF area = screen->geometry();
    rig.pickAnswer = PickedWindow{42, QRectF(area.x() + 300, area.y() + 100, 400, 300), screen};
    rig.coordinator->start(std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return static_cast<bool>(rig.chooser->pending); }));
    rig.chooser->finish(RecordingChoice::windowOrApp);
    ASSERT_TRUE(pumpUntil([&] { return rig.state() == State::countingDown; }));
    rig.tickCountdown();
    ASSERT_TRUE(rig.waitFor(State::recording));
    ASSERT_TRUE(rig.overlay->onStrokeCompleted);

    // From 50 px right of and 50 px below the window's top-left corner, 100 x 100 px: in the
    // overlay's coordinates (the screen's bottom-left, y up).
    Stroke stroke;
    stroke.points = {{350, area.height() - 150}, {450, area.height() - 250}};
    rig.overlay->onStrokeCompleted(stroke, 1.0);
    ASSERT_EQ(rig.handOff->strokes.size(), 1u);
    const auto& handed = rig.handOff->strokes[0];
    EXPECT_EQ(handed.width, 400);
    EXPECT_EQ(handed.height, 300);
    ASSERT_EQ(handed.stroke.points.size(), 2u);
    // The window's bottom-left, y up: 50 px from its left, 250 and 150 px above its bottom.
    EXPECT_NEAR(handed.stroke.points[0].x, 50, 1e-9);
    EXPECT_NEAR(handed.stroke.points[0].y, 250, 1e-9);
    EXPECT_NEAR(handed.stroke.points[1].x, 150, 1e-9);
    EXPECT_NEAR(handed.stroke.points[1].y, 150, 1e-9);

    rig.coordinator->stopRecording();
    ASSERT_TRUE(rig.waitFor(State::idle));
    rig.coordinator->waitForBackgroundWork();
}

// The indicator around a picked window takes the corner radius measured from the window's top
// row: square windows get square corners, a rounded one its radius, and a window whose picture
// cannot be taken the 10-pixel default.
struct CornerCase {
    const char* name;
    int transparentPixels; // at the left of the top row; -1: no picture
    int radius;
};
void PrintTo(const CornerCase& c, std::ostream* os) { *os << c.name; }
class IndicatorCorner : public ::testing::TestWithParam<CornerCase> {};

TEST_P(IndicatorCorner, FollowsTheMeasuredRadius) {
    Rig rig;
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    rig.pickAnswer = PickedWindow{42, QRectF(screen->geometry().x() + 300, screen->geometry().y() + 100, 400, 300), screen};
    std::atomic<unsigned> asked{0};
    if (GetParam().transparentPixels >= 0)
        rig.cornerSample = [&asked, n = GetParam().transparentPixels](unsigned window) {
            asked = window;
            SessionParts::CornerSample s{400, 300, std::vector<std::uint8_t>(400, 255)};
            std::fill_n(s.topRowAlpha.begin(), n, std::uint8_t(0));
            return s;
        };
    rig.coordinator->start(std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return static_cast<bool>(rig.chooser->pending); }));
    rig.chooser->finish(RecordingChoice::windowOrApp);
    ASSERT_TRUE(pumpUntil([&] { return rig.state() == State::countingDown; }));
    if (GetParam().transparentPixels >= 0) {
        EXPECT_EQ(asked.load(), 42u);
    }
    EXPECT_EQ(rig.log.count("indicator.show radius=" + std::to_string(GetParam().radius)), 1);
    rig.coordinator->stopRecording();
    ASSERT_TRUE(rig.waitFor(State::idle));
}

INSTANTIATE_TEST_SUITE_P(Windows, IndicatorCorner,
                         ::testing::Values(CornerCase{"square", 0, 0}, CornerCase{"rounded", 7, 7},
                                           CornerCase{"unreadable", -1, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a stop does in each state of the start flow.
struct StopCase {
    const char* name;
    State at;
    State after;
    bool finished;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << "stop in " << c.name; }

class StopInEveryState : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopInEveryState, EndsWhereItShould) {
    const StopCase c = GetParam();
    Rig rig;
    if (c.at != State::idle) {
        rig.coordinator->start(std::nullopt);
        ASSERT_EQ(rig.state(), State::picking);
    }
    if (c.at == State::countingDown || c.at == State::starting || c.at == State::recording) {
        rig.recorder->holdPrewarm = true;
        rig.chooser->finish(RecordingChoice::fullScreen);
        ASSERT_TRUE(rig.waitFor(State::countingDown));
    }
    if (c.at == State::starting) {
        rig.tickCountdown();
        ASSERT_EQ(rig.state(), State::starting);
    }
    if (c.at == State::recording) {
        rig.recorder->release();
        rig.tickCountdown();
        ASSERT_TRUE(rig.waitFor(State::recording));
    }
    rig.coordinator->stopRecording();
    if (c.at == State::starting) rig.recorder->release();
    if (c.at == State::countingDown) {
        EXPECT_EQ(rig.state(), State::idle) << "idle at once";
        rig.recorder->release();
        ASSERT_TRUE(pumpUntil([&] { return rig.log.count("cancelPrewarm") == 1; })) << "the prepared stream is cancelled once";
        EXPECT_EQ(rig.log.count("commit"), 0);
    }
    if (c.finished) {
        ASSERT_TRUE(pumpUntil([&] { return !rig.finished.empty(); }));
    }
    ASSERT_TRUE(rig.waitFor(c.after));
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(rig.finished.size(), c.finished ? 1u : 0u);
    EXPECT_EQ(rig.startFailures, 0);
    EXPECT_EQ(rig.clipboard.size(), c.finished ? 1u : 0u);
    EXPECT_FALSE(rig.indicator->shown) << "no indicator is left on screen";
}

INSTANTIATE_TEST_SUITE_P(Coordinator, StopInEveryState,
                         ::testing::Values(StopCase{"idle", State::idle, State::idle, false},
                                           StopCase{"picking", State::picking, State::idle, false},
                                           StopCase{"countingDown", State::countingDown, State::idle, false},
                                           StopCase{"starting", State::starting, State::idle, true},
                                           StopCase{"recording", State::recording, State::idle, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionCoordinator, ChooserCancelEndsInIdleWithoutCallback) {
    Rig rig;
    rig.coordinator->start(std::nullopt);
    rig.chooser->finish(std::nullopt);
    ASSERT_TRUE(rig.waitFor(State::idle));
    EXPECT_EQ(rig.log.count("prewarm mic=1 display excepted=0"), 0);
    EXPECT_EQ(rig.startFailures, 0);
    rig.coordinator->start(std::nullopt);
    EXPECT_EQ(rig.state(), State::picking) << "a new start is possible at once";
}

TEST(SessionCoordinator, SecondStartWhileBusyDoesNothing) {
    Rig rig;
    rig.coordinator->start(std::nullopt);
    rig.coordinator->start(std::nullopt);
    EXPECT_EQ(rig.log.count("choose"), 1);
}

struct FailCase {
    const char* name;
    FakeRecorder::Outcome outcome;
    const char* message;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class StartFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(StartFailure, IsReportedAndEndsIdle) {
    CapturedLog captured;
    Rig rig;
    rig.recorder->outcome = GetParam().outcome;
    rig.coordinator->start(std::nullopt);
    rig.chooser->finish(RecordingChoice::fullScreen);
    ASSERT_TRUE(rig.waitFor(State::countingDown));
    rig.tickCountdown();
    ASSERT_TRUE(pumpUntil([&] { return rig.startFailures == 1; }));
    EXPECT_EQ(rig.state(), State::idle);
    EXPECT_EQ(rig.lastFailure, GetParam().message);
    EXPECT_TRUE(captured.contains("Failed to start recording"));
    EXPECT_TRUE(rig.finished.empty());
    EXPECT_TRUE(rig.clipboard.empty());
    EXPECT_FALSE(rig.indicator->shown);
}

INSTANTIATE_TEST_SUITE_P(Coordinator, StartFailure,
                         ::testing::Values(FailCase{"prewarmThrows", FakeRecorder::Outcome::error, "no display"},
                                           FailCase{"prewarmGivesNothing", FakeRecorder::Outcome::none,
                                                    "Failed to start recording: prewarm returned nil"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionCoordinator, AutoStopCountsRecordedTimeNotPauses) {
    CapturedLog captured;
    Rig rig;
    ASSERT_TRUE(rig.startRecording());
    rig.time.advance(240);
    rig.coordinator->elapsedTick();
    rig.coordinator->togglePause();
    rig.time.advance(120);
    rig.coordinator->elapsedTick();
    rig.coordinator->togglePause();
    rig.time.advance(1);
    rig.coordinator->elapsedTick();
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(rig.state(), State::recording) << "361 s of wall time, 241 s recorded";
    rig.time.advance(59);
    rig.coordinator->elapsedTick();
    EXPECT_TRUE(captured.contains("auto-stop: hit max duration 300s"));
    ASSERT_TRUE(pumpUntil([&] { return !rig.finished.empty(); }));
    ASSERT_TRUE(rig.waitFor(State::idle));
}

TEST(SessionCoordinator, StreamEndedBySystemStopsAndIsReported) {
    Rig rig;
    ASSERT_TRUE(rig.startRecording());
    bool reported = false;
    rig.coordinator->onRecordingFinished = [&](const fs::path&) { reported = rig.coordinator->lastRecordingEndedBySystem(); };
    rig.coordinator->handleRecorderStreamEnded();
    ASSERT_TRUE(rig.waitFor(State::idle));
    EXPECT_TRUE(reported);
    EXPECT_TRUE(rig.coordinator->lastRecordingEndedBySystem()) << "kept until the next recording finishes";
}

TEST(SessionCoordinator, StreamEndedOutsideARecordingDoesNothing) {
    Rig rig;
    rig.coordinator->handleRecorderStreamEnded();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(rig.state(), State::idle);
}

// A start cancelled during the countdown whose stream is still being prepared must not take the
// next start's overlay, indicator or state with it when its preparation finally ends.
// A stream that never gets ready (a sound or screen server that took the connection and stopped
// answering) does not leave the user at a countdown that never ends: the start gives up with a
// message, also when Stop was pressed meanwhile, and the stream, should it come after all, is
// cancelled, never recorded.
TEST(SessionCoordinator, AStreamThatNeverGetsReadyEndsTheStartWithAMessage) {
    for (const bool stopPressed : {false, true}) {
        SCOPED_TRACE(stopPressed ? "stop pressed while starting" : "left alone");
        Rig rig;
        rig.recorder->holdPrewarm = true;
        rig.coordinator->start(std::nullopt);
        rig.chooser->finish(RecordingChoice::fullScreen);
        ASSERT_TRUE(rig.waitFor(State::countingDown));
        rig.tickCountdown();
        ASSERT_EQ(rig.state(), State::starting);
        if (stopPressed) rig.coordinator->stopRecording();
        rig.fireLongTimers();
        ASSERT_TRUE(rig.waitFor(State::idle));
        EXPECT_EQ(rig.startFailures, 1);
        EXPECT_NE(rig.lastFailure.find("did not get ready"), std::string::npos) << rig.lastFailure;
        EXPECT_FALSE(rig.indicator->shown) << "no indicator is left on screen";
        rig.recorder->release();
        ASSERT_TRUE(pumpUntil([&] { return rig.log.count("cancelPrewarm") == 1; })) << "the late stream is cancelled";
        for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
        EXPECT_EQ(rig.log.count("commit"), 0);
        EXPECT_EQ(rig.state(), State::idle);
        EXPECT_TRUE(rig.finished.empty());

        // The next start is not held by the one given up.
        ASSERT_TRUE(rig.startRecording());
        rig.fireLongTimers();
        for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
        EXPECT_EQ(rig.state(), State::recording) << "the patience of a start that got ready does nothing";
        EXPECT_EQ(rig.startFailures, 1);
    }
}

TEST(SessionCoordinator, LateCleanupDoesNotClobberANewStart) {
    Rig rig;
    rig.recorder->holdPrewarm = true;
    rig.coordinator->start(std::nullopt);
    rig.chooser->finish(RecordingChoice::fullScreen);
    ASSERT_TRUE(rig.waitFor(State::countingDown));
    rig.coordinator->stopRecording();
    ASSERT_EQ(rig.state(), State::idle);

    rig.coordinator->start(std::nullopt);
    rig.chooser->finish(RecordingChoice::fullScreen);
    ASSERT_TRUE(rig.waitFor(State::countingDown));
    ASSERT_TRUE(rig.indicator->shown);
    rig.recorder->release(); // both preparations end now
    ASSERT_TRUE(pumpUntil([&] { return rig.log.count("cancelPrewarm") == 1; }));
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(rig.state(), State::countingDown);
    EXPECT_TRUE(rig.indicator->shown);
    rig.tickCountdown();
    ASSERT_TRUE(rig.waitFor(State::recording));
    EXPECT_EQ(rig.log.count("commit"), 1);
}

TEST(SessionCoordinator, PauseOutsideARecordingDoesNothing) {
    Rig rig;
    rig.coordinator->togglePause();
    EXPECT_EQ(rig.log.count("pause"), 0);
    EXPECT_EQ(rig.state(), State::idle);
}

TEST(SessionCoordinator, MicrophoneOffStopsTranscriptionOnly) {
    Rig rig;
    ASSERT_TRUE(rig.startRecording());
    EXPECT_EQ(rig.log.count("transcriber.start"), 1);
    rig.coordinator->toggleMicrophone();
    EXPECT_FALSE(rig.coordinator->microphoneEnabled());
    EXPECT_EQ(rig.log.count("transcriber.stop"), 1);
    rig.coordinator->toggleMicrophone();
    EXPECT_EQ(rig.log.count("transcriber.start"), 2);
}

// Narration listens only to a recording that takes in a microphone: without one the recogniser,
// whose model takes seconds to load, starts neither at commit nor when the microphone is switched on.
TEST(SessionCoordinator, NarrationStartsOnlyWhenTheRecordingHasAMicrophone) {
    for (const bool track : {true, false}) {
        SCOPED_TRACE(track ? "microphone" : "no microphone");
        Rig rig;
        rig.recorder->microphoneTrack = track;
        ASSERT_TRUE(rig.startRecording());
        EXPECT_EQ(rig.log.count("transcriber.start"), track ? 1 : 0);
        rig.coordinator->toggleMicrophone();
        rig.coordinator->toggleMicrophone();
        EXPECT_TRUE(rig.coordinator->microphoneEnabled());
        EXPECT_EQ(rig.log.count("transcriber.start"), track ? 2 : 0);
    }
}

// The hand-off bundle tells AI apps whether there is narration to read: only when the microphone
// was on and the recording took one in. With the setting on but no microphone opened (none
// plugged in, the sound server away) the movie has no sound to transcribe.
TEST(SessionCoordinator, HandOffSaysAudioOnlyWhenAMicrophoneWasRecorded) {
    struct Case {
        bool narration, track, hasAudio;
    };
    for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        SCOPED_TRACE(std::string(c.narration ? "microphone on" : "microphone off") + (c.track ? ", opened" : ", none opened"));
        Rig rig;
        rig.recorder->microphoneTrack = c.track;
        if (!c.narration) rig.coordinator->toggleMicrophone();
        ASSERT_TRUE(rig.startRecording());
        rig.coordinator->stopRecording();
        ASSERT_TRUE(rig.waitFor(State::idle));
        rig.coordinator->waitForBackgroundWork();
        const auto built = rig.handOff->builtInputs();
        ASSERT_EQ(built.size(), 1u);
        EXPECT_EQ(built[0].hasAudio, c.hasAudio);
    }
}

// The recogniser's model loads during the countdown when narration is on and the prepared stream
// takes in a microphone: the recording's start takes the readied recogniser, and every way the
// start ends without it ends the readiness.
struct ReadyCase {
    const char* name;
    bool narration;             // the microphone is on when the countdown begins
    bool microphoneTrack;       // a microphone is opened for the recording
    bool prewarmFails;          // the stream cannot be prepared
    bool escapeBeforePrewarm;   // Esc while the stream is still being prepared
    std::function<void(Rig&)> end;  // how the countdown ends
    bool recording;             // a recording runs afterwards
    int prepares, starts, discards;
};

void PrintTo(const ReadyCase& c, std::ostream* os) { *os << c.name; }

class RecogniserReadiedInTheCountdown : public ::testing::TestWithParam<ReadyCase> {};

TEST_P(RecogniserReadiedInTheCountdown, IsTakenByTheRecordingOrEnded) {
    const ReadyCase c = GetParam();
    Rig rig;
    rig.recorder->microphoneTrack = c.microphoneTrack;
    rig.recorder->holdPrewarm = true;
    if (c.prewarmFails) rig.recorder->outcome = FakeRecorder::Outcome::error;
    if (!c.narration) rig.coordinator->toggleMicrophone();
    rig.coordinator->start(std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return static_cast<bool>(rig.chooser->pending); }));
    rig.chooser->finish(RecordingChoice::fullScreen);
    ASSERT_TRUE(rig.waitFor(State::countingDown));
    if (c.escapeBeforePrewarm) {
        ASSERT_TRUE(rig.escape);
        rig.escape();
    }
    rig.recorder->release();
    ASSERT_TRUE(pumpUntil([&] { return rig.log.countStartingWith("prewarm ") == 1; }));
    if (c.prepares) pumpUntil([&] { return rig.log.count("transcriber.prepare") == c.prepares; });
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(rig.log.count("transcriber.prepare"), c.prepares) << "readied once the stream is prepared";
    EXPECT_EQ(rig.log.count("commit"), 0);
    c.end(rig);
    ASSERT_TRUE(rig.waitFor(c.recording ? State::recording : State::idle));
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(rig.log.count("transcriber.prepare"), c.prepares);
    EXPECT_EQ(rig.log.count("transcriber.start"), c.starts);
    EXPECT_EQ(rig.log.count("transcriber.discard"), c.discards);
    EXPECT_FALSE(rig.transcriber->prepared) << "nothing readied is left waiting";
}

INSTANTIATE_TEST_SUITE_P(
    Coordinator, RecogniserReadiedInTheCountdown,
    ::testing::Values(
        ReadyCase{"TakenByTheRecording", true, true, false, false, [](Rig& r) { r.tickCountdown(); }, true, 1, 1, 0},
        ReadyCase{"EscapeInTheCountdown", true, true, false, false,
                  [](Rig& r) {
                      ASSERT_TRUE(r.escape);
                      r.escape();
                  },
                  false, 1, 0, 1},
        ReadyCase{"EscapeBeforeTheStreamIsPrepared", true, true, false, true, [](Rig&) {}, false, 0, 0, 0},
        ReadyCase{"StopInTheCountdown", true, true, false, false, [](Rig& r) { r.coordinator->stopRecording(); }, false, 1,
                  0, 1},
        ReadyCase{"StartFails", true, true, true, false, [](Rig& r) { r.tickCountdown(); }, false, 0, 0, 0},
        ReadyCase{"NoMicrophone", true, false, false, false, [](Rig& r) { r.tickCountdown(); }, true, 0, 0, 0},
        ReadyCase{"NarrationOff", false, true, false, false, [](Rig& r) { r.tickCountdown(); }, true, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The app quitting during a recording ends the movie at once, from what is coded; a recording
// stopped by the user goes through the normal stop.
TEST(SessionCoordinator, AQuitDuringARecordingEndsTheMovieAtOnce) {
    Rig rig;
    ASSERT_TRUE(rig.startRecording());
    rig.recorder->release();
    rig.coordinator.reset();
    EXPECT_EQ(rig.log.count("stopNow"), 1);
    EXPECT_EQ(rig.log.count("stop"), 0);
}

// The password covers stay up until the recorder has stopped, on every way a recording ends: a
// frame the recorder takes during its stop must not show an uncovered field. The real blur over
// a scan stand-in; the recorder notes what is covered when it is told to stop.
struct CoverCase {
    const char* name;
    std::function<void(Rig&)> end;
    bool quit; // the coordinator goes with the recording
};

void PrintTo(const CoverCase& c, std::ostream* os) { *os << c.name; }

class CoversUntilTheRecorderStops : public ::testing::TestWithParam<CoverCase> {};

TEST_P(CoversUntilTheRecorderStops, OnEveryWayOut) {
    const CoverCase c = GetParam();
    const QRectF field(100, 120, 240, 32);
    Rig rig(false, [field] { return std::vector<QRectF>{field}; });
    ASSERT_TRUE(rig.startRecording());
    ASSERT_TRUE(pumpUntil([&] { return !rig.blur->secureRects().empty(); })) << "the field is covered while recording";
    ASSERT_EQ(rig.blur->panels().size(), 1u);
    std::mutex lock;
    std::optional<std::vector<QRectF>> coveredAtStop;
    SensitiveFieldBlur* blur = rig.blur; // alive through a quit's stop: it goes with the coordinator's parts
    rig.recorder->onStreamEnd = [&, blur] {
        std::lock_guard g(lock);
        if (!coveredAtStop) coveredAtStop = blur->secureRects();
    };
    c.end(rig);
    if (!c.quit) {
        ASSERT_TRUE(rig.waitFor(State::idle));
        EXPECT_TRUE(rig.blur->secureRects().empty()) << "the covers go once the recorder has stopped";
        EXPECT_TRUE(rig.blur->panels().empty());
    }
    std::lock_guard g(lock);
    ASSERT_TRUE(coveredAtStop.has_value()) << "the recorder was stopped";
    EXPECT_EQ(*coveredAtStop, std::vector<QRectF>{field}) << "the field was uncovered before the recorder stopped";
}

INSTANTIATE_TEST_SUITE_P(
    Coordinator, CoversUntilTheRecorderStops,
    ::testing::Values(CoverCase{"StopKeyOrButton", [](Rig& r) { r.coordinator->stopRecording(); }, false},
                      CoverCase{"TimeLimit",
                                [](Rig& r) {
                                    r.time.advance(301);
                                    r.coordinator->elapsedTick();
                                },
                                false},
                      CoverCase{"StreamEndedBySystem", [](Rig& r) { r.coordinator->handleRecorderStreamEnded(); }, false},
                      CoverCase{"Quit",
                                [](Rig& r) {
                                    r.recorder->release();
                                    r.coordinator.reset();
                                },
                                true}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop does not wait for the scan in hand: the scan's thread belongs to the blur's owner, which
// joins it; the late answer puts no cover back up.
TEST(SensitiveFieldBlur, AStopLeavesTheScanInHandToItsOwner) {
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        int scans = 0;
        bool open = false, inScan = false, finished = false;
    };
    auto gate = std::make_shared<Gate>();
    auto owner = std::make_shared<quillora::platform::OwnedThreads>();
    {
        SensitiveFieldBlur blur(
            [gate] {
                std::unique_lock g(gate->lock);
                // The first scan answers at once; the next one is held until the test opens it.
                if (++gate->scans > 1) {
                    gate->inScan = true;
                    gate->changed.notify_all();
                    gate->changed.wait_for(g, std::chrono::seconds(20), [&] { return gate->open; });
                    gate->finished = true;
                }
                return std::vector<QRectF>{QRectF(10, 10, 200, 30)};
            },
            owner);
        blur.start();
        ASSERT_TRUE(pumpUntil([&] { return !blur.panels().empty(); }));
        ASSERT_TRUE(pumpUntil([&] {
            std::lock_guard g(gate->lock);
            return gate->inScan;
        })) << "a second scan comes within a few ticks";
        blur.stop();
        {
            std::lock_guard g(gate->lock);
            EXPECT_FALSE(gate->finished) << "the stop waited for the scan";
        }
        EXPECT_TRUE(blur.panels().empty());
        EXPECT_TRUE(blur.secureRects().empty());
        EXPECT_GE(owner->running(), 1u) << "the scan's thread is its owner's";
        {
            std::lock_guard g(gate->lock);
            gate->open = true;
        }
        gate->changed.notify_all();
        ASSERT_TRUE(pumpUntil([&] { return owner->running() == 0; }));
        for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
        EXPECT_TRUE(blur.panels().empty()) << "a late answer put a cover back";
        EXPECT_TRUE(blur.secureRects().empty());
    }
    owner->stopAndJoin();
    EXPECT_EQ(owner->running(), 0u);
}

// A scan cut short (out of its time, a program that did not answer, a scan that threw) says
// nothing of the fields it did not reach: their covers stay, with any it found newly, until a
// complete scan says what is there.
TEST(SensitiveFieldBlur, AScanCutShortKeepsTheCoversItDidNotFindAgain) {
    const QRectF a(10, 10, 200, 30), b(10, 100, 200, 30), c(400, 40, 120, 24);
    struct Row {
        const char* what;
        FieldScan scan;
        bool throws;
        std::vector<QRectF> covered;
    };
    const std::vector<Row> rows = {
        {"complete, two fields", {{a, b}, true}, false, {a, b}},
        {"cut short, one of them found", {{a}, false}, false, {a, b}},
        {"cut short, a new field found", {{c}, false}, false, {a, b, c}},
        {"threw", {}, true, {a, b, c}},
        {"complete, one field", {{c}, true}, false, {c}},
        {"complete, none", {{}, true}, false, {}},
    };
    struct Script {
        std::mutex lock;
        std::condition_variable changed;
        std::size_t released = 0, entered = 0;
    };
    auto script = std::make_shared<Script>();
    auto owner = std::make_shared<quillora::platform::OwnedThreads>();
    auto sorted = [](std::vector<QRectF> v) {
        std::sort(v.begin(), v.end(), [](const QRectF& l, const QRectF& r) { return std::pair(l.y(), l.x()) < std::pair(r.y(), r.x()); });
        return v;
    };
    {
        // Each scan waits until the test lets it answer its row; scans past the last answer none.
        SensitiveFieldBlur blur(
            [script, rows]() -> FieldScan {
                std::unique_lock g(script->lock);
                const std::size_t row = script->entered++;
                script->changed.notify_all();
                script->changed.wait_for(g, std::chrono::seconds(20), [&] { return script->released > row; });
                if (row >= rows.size() || script->released <= row) return FieldScan({}, false);
                if (rows[row].throws) throw std::runtime_error("the bus went away");
                return rows[row].scan;
            },
            owner);
        blur.start();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            {
                std::lock_guard g(script->lock);
                script->released = i + 1;
            }
            script->changed.notify_all();
            // The next scan has begun: this row's answer is in, and no other can come meanwhile.
            ASSERT_TRUE(pumpUntil([&] {
                std::lock_guard g(script->lock);
                return script->entered > i + 1;
            })) << rows[i].what;
            EXPECT_TRUE(pumpUntil([&] { return sorted(blur.secureRects()) == sorted(rows[i].covered); }))
                << rows[i].what << ": " << blur.secureRects().size() << " covers";
            EXPECT_EQ(blur.panels().size(), rows[i].covered.size()) << rows[i].what;
        }
        blur.stop();
        {
            std::lock_guard g(script->lock);
            script->released = rows.size() + 10;
        }
        script->changed.notify_all();
        ASSERT_TRUE(pumpUntil([&] { return owner->running() == 0; }));
    }
    owner->stopAndJoin();
}

// The covers stand before the recording's first picture: the scans start with the countdown. A
// countdown cancelled with Esc takes them down.
TEST(SessionCoordinator, PasswordFieldsAreCoveredFromTheCountdownOn) {
    const QRectF field(10, 10, 200, 30);
    Rig rig(false, [field] { return std::vector<QRectF>{field}; });
    rig.coordinator->start(std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return static_cast<bool>(rig.chooser->pending); }));
    rig.chooser->finish(RecordingChoice::fullScreen);
    ASSERT_TRUE(rig.waitFor(State::countingDown));
    EXPECT_TRUE(pumpUntil([&] { return rig.blur->secureRects() == std::vector<QRectF>{field}; })) << "covered in the countdown";
    EXPECT_EQ(rig.log.count("commit"), 0);
    ASSERT_TRUE(rig.escape);
    rig.escape();
    ASSERT_TRUE(rig.waitFor(State::idle));
    EXPECT_TRUE(rig.blur->secureRects().empty());
    EXPECT_TRUE(rig.blur->panels().empty());
}

// A field a complete scan no longer finds (a page reloading its accessibility tree) keeps its
// cover for the grace after it was last found, then loses it; found again meanwhile, it stays.
TEST(SensitiveFieldBlur, ALostFieldKeepsItsCoverForTheGrace) {
    const QRectF field(10, 10, 200, 30);
    auto shown = std::make_shared<std::atomic<bool>>(true);
    auto scans = std::make_shared<std::atomic<int>>(0);
    double now = 100;
    SensitiveFieldBlur blur([field, shown, scans] {
        ++*scans;
        return *shown ? std::vector<QRectF>{field} : std::vector<QRectF>{};
    });
    blur.setLostFieldGrace(3.0, [&now] { return now; });
    blur.start();
    ASSERT_TRUE(pumpUntil([&] { return blur.secureRects() == std::vector<QRectF>{field}; }));
    // One complete scan after another, each at the time given.
    auto scanAt = [&](double t) {
        now = t;
        const int before = *scans;
        return pumpUntil([&] {
            blur.tick();
            return *scans > before + 1; // a scan begun after the one that answered at `t`
        });
    };
    *shown = false;
    ASSERT_TRUE(scanAt(101));
    EXPECT_EQ(blur.secureRects(), std::vector<QRectF>{field}) << "within the grace";
    ASSERT_TRUE(scanAt(102.9));
    EXPECT_EQ(blur.secureRects(), std::vector<QRectF>{field});
    ASSERT_TRUE(scanAt(103.5));
    EXPECT_TRUE(pumpUntil([&] { return blur.secureRects().empty(); })) << "3 s after it was last found";
    EXPECT_TRUE(blur.panels().empty());
    blur.stop();
}

// Once held (a recording's stop), the covers stay as they are whatever a scan would find now, and
// the next start scans afresh.
TEST(SensitiveFieldBlur, HeldCoversStayUntilTheStop) {
    const QRectF field(10, 10, 200, 30);
    auto fieldShown = std::make_shared<std::atomic<bool>>(true);
    auto scans = std::make_shared<std::atomic<int>>(0);
    SensitiveFieldBlur blur([field, fieldShown, scans] {
        ++*scans;
        return *fieldShown ? std::vector<QRectF>{field} : std::vector<QRectF>{};
    });
    blur.start();
    ASSERT_TRUE(pumpUntil([&] { return blur.secureRects() == std::vector<QRectF>{field}; }));
    blur.hold();
    *fieldShown = false; // the front window changed with the stop: a scan would find nothing
    const int before = *scans;
    // What the timer would call: a held blur has no timer, and its tick starts no scan.
    for (int i = 0; i < 4; ++i) {
        blur.tick();
        QCoreApplication::processEvents();
    }
    EXPECT_LE(*scans, before + 1) << "a held blur scanned"; // one may have been in hand at the hold: its answer is dropped
    EXPECT_EQ(blur.secureRects(), std::vector<QRectF>{field});
    EXPECT_EQ(blur.panels().size(), 1u);
    blur.stop();
    EXPECT_TRUE(blur.secureRects().empty());
    EXPECT_TRUE(blur.panels().empty());
    *fieldShown = true;
    blur.start();
    EXPECT_TRUE(pumpUntil([&] { return blur.secureRects() == std::vector<QRectF>{field}; })) << "a start after a hold scans again";
    blur.stop();
}

TEST(SessionPublication, FallsBackToTheFirstThumbnailAndLeavesOlderFilesWhenTheManifestIsMissing) {
    char pattern[] = "/tmp/quillora-publish-XXXXXX";
    const fs::path scratch = mkdtemp(pattern);
    const fs::path folder = scratch / "Quillora Recording X";
    fs::create_directories(folder / "thumbs");
    quillora::platform::writeFileAtomically(folder / "thumbs" / "thumb_000.jpg", std::string_view("thumb"));
    const fs::path library = scratch / "images";
    fs::create_directories(library);
    quillora::platform::writeFileAtomically(library / "Quillora Recording X.recording.json", std::string_view("older"));
    SessionCoordinator::publishToGallery(folder, library, {});
    EXPECT_EQ(readFile(library / "Quillora Recording X.jpg"), "thumb");
    EXPECT_FALSE(fs::exists(fs::symlink_status(library / "Quillora Recording X.mov"))) << "no movie, no link";
    EXPECT_EQ(readFile(library / "Quillora Recording X.recording.json"), "older");
    fs::remove_all(scratch);
}

// The library takes a poster for a recording only when its descriptor is beside it: the
// descriptor (and the movie link) are in place before the poster appears, so the card is a
// recording, with its length, from the moment it is listed.
TEST(SessionPublication, ThePosterAppearsAfterTheDescriptorAndTheMovieLink) {
    char pattern[] = "/tmp/quillora-publish-XXXXXX";
    const fs::path scratch = mkdtemp(pattern);
    const fs::path folder = scratch / "Quillora Recording Y";
    fs::create_directories(folder);
    quillora::platform::writeFileAtomically(folder / "video.mp4", std::string_view("movie"));
    quillora::platform::writeFileAtomically(folder / "manifest.json", std::string_view(R"({"duration": 4})"));
    const fs::path library = scratch / "images";
    fs::create_directories(library);
    const int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, library.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    SessionCoordinator::PosterSources poster;
    poster.liveJPEG = QByteArray("\xff\xd8poster");
    SessionCoordinator::publishToGallery(folder, library, poster);
    // The names as they appeared, in order (temporary files of atomic writes left out).
    std::vector<std::string> appeared;
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;)
        for (char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            const std::string name = event->len ? event->name : "";
            if (name.rfind("Quillora Recording Y.", 0) == 0 &&
                std::find(appeared.begin(), appeared.end(), name) == appeared.end() &&
                (name.ends_with(".jpg") || name.ends_with(".mov") || name.ends_with(".recording.json")))
                appeared.push_back(name);
            at += sizeof(inotify_event) + event->len;
        }
    close(watch);
    EXPECT_EQ(appeared, (std::vector<std::string>{"Quillora Recording Y.mov", "Quillora Recording Y.recording.json",
                                                  "Quillora Recording Y.jpg"}));
    fs::remove_all(scratch);
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Widgets: the password blur puts its covers up as windows.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
