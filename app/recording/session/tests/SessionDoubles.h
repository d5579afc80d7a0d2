#pragma once
// Doubles of the session's parts for coordinator tables: a recorder whose prewarm can be held,
// failed or emptied; a chooser and picker answered by the test; recorded indicator and overlay
// calls; a transcriber that stops at once; a fake clock and a manual countdown schedule.
#include "quillora/platform/AtomicFile.h"
#include "quillora/recording/session/SensitiveFieldBlur.h"
#include "quillora/recording/session/SessionCoordinator.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QElapsedTimer>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace sessiontest {

using namespace quillora::recording::session;
namespace fs = std::filesystem;

struct Log {
    std::mutex lock;
    std::vector<std::string> calls;
    void add(const std::string& call) {
        std::lock_guard g(lock);
        calls.push_back(call);
    }
    int count(const std::string& call) {
        std::lock_guard g(lock);
        int n = 0;
        for (auto& c : calls) n += c == call;
        return n;
    }
    int countStartingWith(const std::string& prefix) {
        std::lock_guard g(lock);
        int n = 0;
        for (auto& c : calls) n += c.rfind(prefix, 0) == 0;
        return n;
    }
};

struct FakeTime {
    std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    std::int64_t monotonic = 5'000'000'000;
    void advance(double seconds) {
        wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
        monotonic += std::int64_t(seconds * 1e9);
    }
};

class FakeRecorder final : public SessionRecorder {
public:
    struct Session : Prewarmed {};
    enum class Outcome { session, none, error };

    Log& log;
    fs::path root;
    Outcome outcome = Outcome::session;
    bool holdPrewarm = false;
    bool microphoneTrack = true; // a microphone was found at prewarm
    std::mutex lock;
    std::condition_variable released;
    bool paused = false;
    int folders = 0;
    std::int64_t committedZero = -1; // the movie's time 0 the coordinator asked for
    double commitSeconds = 0;        // how long a commit takes (the clock moves on meanwhile)
    FakeTime* time = nullptr;
    std::vector<quillora::recordingcore::PausePeriod> periods;
    // Run where the real recorder starts its stream (on the coordinator's worker) and where it ends it.
    std::function<void()> onPrewarm, onStreamEnd;

    FakeRecorder(Log& l, fs::path r) : log(l), root(std::move(r)) {}
    void release() {
        std::lock_guard g(lock);
        holdPrewarm = false;
        released.notify_all();
    }
    std::unique_ptr<Prewarmed> prewarm(bool mic, const Target& target, const std::vector<unsigned>& excepted) override {
        log.add(std::string("prewarm mic=") + (mic ? "1" : "0") + (target.window ? " window" : " display") +
                " excepted=" + std::to_string(excepted.size()));
        std::unique_lock g(lock);
        released.wait(g, [this] { return !holdPrewarm; });
        if (outcome == Outcome::error) throw std::runtime_error("no display");
        if (outcome == Outcome::none) return nullptr;
        if (onPrewarm) onPrewarm();
        auto session = std::make_unique<Session>();
        session->microphone = mic && microphoneTrack;
        return session;
    }
    fs::path commit(Prewarmed&, std::int64_t zero) override {
        log.add("commit");
        committedZero = zero;
        if (time && commitSeconds > 0) time->advance(commitSeconds);
        const fs::path folder = root / ("Quillora Recording " + std::to_string(++folders));
        fs::create_directories(folder);
        quillora::platform::writeFileAtomically(folder / "video.mp4", std::string_view("movie"));
        return folder;
    }
    void cancelPrewarm(std::unique_ptr<Prewarmed> session) override {
        log.add(session ? "cancelPrewarm" : "cancelPrewarm none");
        if (session && onStreamEnd) onStreamEnd();
    }
    void togglePause() override {
        paused = !paused;
        if (paused) periods.push_back({time->wall, std::nullopt});
        else periods.back().end = time->wall;
        log.add(paused ? "pause" : "resume");
    }
    bool isPaused() const override { return paused; }
    void stop() override {
        log.add("stop");
        if (onStreamEnd) onStreamEnd();
    }
    void stopNow() override {
        log.add("stopNow");
        if (onStreamEnd) onStreamEnd();
    }
    bool recordsMicrophone() const override { return microphoneTrack; }
    std::vector<quillora::recordingcore::PausePeriod> pausePeriods() const override { return periods; }
    std::optional<QByteArray> posterJPEGData(double) const override { return QByteArray("\xff\xd8poster"); }
    void dropLivePoster() override { log.add("dropLivePoster"); }
    std::optional<double> movieTime(double) const override { return 0.5; }
};

class FakeChooser final : public SessionModeChooser {
public:
    Log& log;
    std::function<void(std::optional<RecordingChoice>)> pending;
    explicit FakeChooser(Log& l) : log(l) {}
    void choose(std::optional<QPointF>, std::function<void(std::optional<RecordingChoice>)> done) override {
        log.add("choose");
        pending = std::move(done);
    }
    void finish(std::optional<RecordingChoice> choice) override {
        auto done = std::move(pending);
        pending = nullptr;
        if (done) done(choice);
    }
};

class FakeIndicator final : public SessionIndicator {
public:
    Log& log;
    bool shown = false;
    explicit FakeIndicator(Log& l) : log(l) {}
    void show(QScreen*, const QRectF&, double radius) override {
        shown = true;
        log.add("indicator.show radius=" + std::to_string(int(radius)));
    }
    void update(const QRectF&, double) override {}
    void setSoftHidden(bool) override {}
    void hide() override {
        if (shown) log.add("indicator.hide");
        shown = false;
    }
    void enterRecording() override { log.add("indicator.enterRecording"); }
    void setPaused(bool paused) override { log.add(std::string("indicator.setPaused ") + (paused ? "1" : "0")); }
    unsigned windowNumber() const override { return shown ? 77 : 0; }
};

class FakeOverlay final : public SessionOverlay {
public:
    Log& log;
    bool running = false;
    explicit FakeOverlay(Log& l) : log(l) {}
    void start(double) override {
        running = true;
        log.add("overlay.start");
    }
    void stop() override {
        if (running) log.add("overlay.stop");
        running = false;
    }
    void setReferenceTime(double seconds) override { referenceTime = seconds; }
    double referenceTime = 0; // the zero of the stroke times, seconds since 2001
    std::vector<Stroke> strokesSnapshot() const override { return {}; }
};

class FakeTranscriber final : public SessionTranscriber {
public:
    Log& log;
    explicit FakeTranscriber(Log& l) : log(l) {}
    // A readied recogniser waits until a start takes it or a discard ends it.
    bool prepared = false;
    void beginRecording(std::int64_t zero) override { wordsZero = zero; }
    std::int64_t wordsZero = -1; // the zero of the word times, monotonic nanoseconds
    void prepare() override {
        log.add("transcriber.prepare");
        prepared = true;
    }
    void discardPreparation() override {
        if (prepared) log.add("transcriber.discard");
        prepared = false;
    }
    void start() override {
        log.add("transcriber.start");
        prepared = false;
    }
    void stop(std::function<void()> done) override {
        log.add("transcriber.stop");
        if (done) done();
    }
    void appendAudio(const quillora::recording::MicrophoneBuffer&) override {}
    // The words the recording's narration holds.
    std::vector<quillora::recordingcore::TranscriptSegment> spoken{{"hello", 1.0, 1.4}, {"world", 1.5, 1.9}};
    std::vector<quillora::recordingcore::TranscriptSegment> segments() const override { return spoken; }
};

// Keeps the strokes handed on for the AI bundle; its build fails as the stand-in's does.
class CapturingHandOff final : public quillora::recording::RecordingHandOff {
public:
    struct Handed {
        Stroke stroke;
        double width = 0, height = 0;
    };
    std::vector<Handed> strokes;
    mutable std::mutex builtLock; // the bundle is built on a worker
    std::vector<Input> built;
    void clearEvents() override { strokes.clear(); }
    void recordStroke(const Stroke& stroke, double, double width, double height) override {
        strokes.push_back({stroke, width, height});
    }
    std::filesystem::path build(const Input& input) override {
        {
            std::lock_guard guard(builtLock);
            built.push_back(input);
        }
        throw std::runtime_error("the hand-off bundle builder is not available");
    }
    std::vector<Input> builtInputs() const {
        std::lock_guard guard(builtLock);
        return built;
    }
    void cancelExtraction() override {}
};

// Answers the window it is given at once.
class FakePicker final : public SessionWindowPicker {
public:
    std::optional<PickedWindow> answer;
    explicit FakePicker(std::optional<PickedWindow> a) : answer(std::move(a)) {}
    void pick(std::function<void(std::optional<PickedWindow>)> done) override { done(answer); }
    void finish() override {}
};

// Runs the event loop until `done` or 20 s.
inline bool pumpUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 20000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

struct Rig {
    Log log;
    FakeTime time;
    fs::path scratch;
    FakeRecorder* recorder = nullptr;
    FakeChooser* chooser = nullptr;
    FakeIndicator* indicator = nullptr;
    FakeOverlay* overlay = nullptr;
    FakeTranscriber* transcriber = nullptr;
    std::function<void()> escape;
    std::shared_ptr<CapturingHandOff> handOff = std::make_shared<CapturingHandOff>();
    std::optional<PickedWindow> pickAnswer; // what the window picker answers
    // The picked window's top row for the corner measurement; empty: it cannot be taken.
    std::function<SessionParts::CornerSample(unsigned)> cornerSample;
    std::vector<std::pair<double, std::function<void()>>> scheduled;
    std::vector<fs::path> clipboard;
    // The language model asked for titles and chapters; none: the computer's own.
    std::shared_ptr<quillora::recordingcore::LanguageModel> model;
    std::unique_ptr<SessionCoordinator> coordinator;
    std::vector<fs::path> finished;
    int startFailures = 0;
    std::string lastFailure;

    // The coordinator's repeating timers (elapsed time, context), fired by the test with `fireRepeats`.
    std::vector<std::pair<double, std::shared_ptr<std::function<void()>>>> repeats;

    // The real password-field blur, when the rig is given a scan for it.
    SensitiveFieldBlur* blur = nullptr;

    // `withTimers`: the coordinator gets its repeating timers (fired by hand) and so starts the
    // manifest writer's own 5 s flush. `blurScan`: the real blur over these password fields.
    explicit Rig(bool withTimers = false, std::function<std::vector<QRectF>()> blurScan = {}) {
        char pattern[] = "/tmp/quillora-session-XXXXXX";
        scratch = mkdtemp(pattern);
        SessionParts parts;
        auto recorderOwned = std::make_unique<FakeRecorder>(log, scratch / "recordings");
        recorder = recorderOwned.get();
        recorder->time = &time;
        parts.recorder = std::move(recorderOwned);
        auto chooserOwned = std::make_unique<FakeChooser>(log);
        chooser = chooserOwned.get();
        parts.chooser = std::move(chooserOwned);
        auto indicatorOwned = std::make_unique<FakeIndicator>(log);
        indicator = indicatorOwned.get();
        parts.indicator = std::move(indicatorOwned);
        auto overlayOwned = std::make_unique<FakeOverlay>(log);
        overlay = overlayOwned.get();
        parts.overlay = std::move(overlayOwned);
        parts.handOff = handOff;
        if (blurScan) {
            auto blurOwned = std::make_unique<SensitiveFieldBlur>(std::move(blurScan));
            blur = blurOwned.get();
            parts.blur = std::move(blurOwned);
        }
        parts.makePicker = [this] { return std::make_unique<FakePicker>(pickAnswer); };
        parts.sampleWindowCorner = [this](unsigned window) {
            if (!cornerSample) throw std::runtime_error("no picture of the window");
            return cornerSample(window);
        };
        auto transcriberOwned = std::make_unique<FakeTranscriber>(log);
        transcriber = transcriberOwned.get();
        parts.transcriber = std::move(transcriberOwned);
        // Esc during the countdown, pressed by the test through `escape`.
        parts.escTap = [this](std::function<void()> pressed) -> std::shared_ptr<void> {
            escape = std::move(pressed);
            return std::make_shared<int>(0);
        };
        parts.schedule = [this](double seconds, std::function<void()> fire) { scheduled.emplace_back(seconds, std::move(fire)); };
        parts.clock.now = [this] { return time.wall; };
        parts.clock.monotonicNs = [this] { return time.monotonic; };
        if (withTimers)
            parts.clock.repeat = [this](double seconds, std::function<void()> fire) -> std::shared_ptr<void> {
                auto owned = std::make_shared<std::function<void()>>(std::move(fire));
                repeats.emplace_back(seconds, owned);
                return owned;
            };
        parts.copyFileToClipboard = [this](const fs::path& movie) { clipboard.push_back(movie); };
        parts.libraryFolder = scratch / "images";
        parts.screenAt = [](std::optional<QPointF>) -> QScreen* { return QGuiApplication::primaryScreen(); };
        parts.screenFrame = [](QScreen* s) { return QRectF(s->geometry()); };
        parts.languageModel = [this] { return model; };
        coordinator = std::make_unique<SessionCoordinator>(std::move(parts));
        coordinator->onRecordingFinished = [this](const fs::path& folder) { finished.push_back(folder); };
        coordinator->onStartFailed = [this](std::exception_ptr error) {
            ++startFailures;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                lastFailure = e.what();
            }
        };
    }
    ~Rig() {
        if (coordinator) recorder->release();
        coordinator.reset();
        std::error_code ec;
        fs::remove_all(scratch, ec);
    }
    using State = quillora::recording::RecordingCoordinator::CoordinatorState;
    State state() const { return coordinator->state(); }

    // Fires every repeating timer of the given interval once.
    void fireRepeats(double interval) {
        for (auto& [seconds, fire] : repeats)
            if (seconds == interval && *fire) (*fire)();
    }

    // Fires the countdown's pending one-second steps (stale ones of a cancelled countdown do
    // nothing); longer timers stay pending for `fireLongTimers`.
    void tickCountdown(int steps = 10) {
        for (int i = 0; i < steps; ++i) {
            auto next = std::find_if(scheduled.begin(), scheduled.end(), [](const auto& s) { return s.first <= 1.0; });
            if (next == scheduled.end()) return;
            auto step = std::move(*next);
            scheduled.erase(next);
            time.advance(step.first);
            step.second();
        }
    }
    // Fires the pending timers longer than a countdown step (the start's patience), as if that
    // much time went by.
    void fireLongTimers() {
        std::vector<std::pair<double, std::function<void()>>> due;
        for (auto it = scheduled.begin(); it != scheduled.end();) {
            if (it->first > 1.0) {
                due.push_back(std::move(*it));
                it = scheduled.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& [seconds, fire] : due) {
            time.advance(seconds);
            fire();
        }
    }
    bool waitFor(State wanted) {
        return pumpUntil([&] { return state() == wanted; });
    }
    // Start, full screen, countdown through, recording.
    bool startRecording() {
        coordinator->start(std::nullopt);
        pumpUntil([&] { return static_cast<bool>(chooser->pending); });
        chooser->finish(RecordingChoice::fullScreen);
        if (!pumpUntil([&] { return state() == State::countingDown; })) return false;
        tickCountdown();
        return waitFor(State::recording);
    }
};

} // namespace sessiontest
