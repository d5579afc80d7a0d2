// Playback in the window a user watches: the unified viewer opened as the app opens it on a 1080p30
// recording with sound, a backdrop and zoom segments, painting on the X server and playing through
// a sound server of its own; idle and with every core busy (stress-ng --cpu 0, started here). Beside
// it, in the same conditions and the same run, ffmpeg decoding the same stretch at real time (-re)
// and turning it into pictures of the size the window shows (the picture work the window does).
// For each: the movie seconds the screen showed per wall second, the player's clock per wall second,
// the frames due that never showed, the GUI thread's busy share of the wall time, and CPU seconds
// (whole process, and the GUI thread alone) per movie second.
// Goals: under load, at least 0.95 of real time shown and on the clock, and the GUI thread busy at
// most half of the time.
#include "BenchMovie.h"
#include "PrivateSound.h"

#include "quillora/editor/UnifiedViewerController.h"
#include "quillora/library/ImageStore.h"
#include "quillora/recordingcore/VideoBackdrop.h"
#include "quillora/recordingcore/ZoomSegment.h"
#include "quillora/viewer/ViewerHosting.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace quillora;

namespace {

constexpr double kStart = 5.0;    // movie time each run starts from
constexpr double kSeconds = 20.0; // how long each run plays

double cpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

struct Figures {
    double shown = 0;       // movie seconds the screen showed per wall second
    double clock = 0;       // the player's clock per wall second
    double steadyClock = 0; // the same from the third second on (after the sound has started)
    double started = 0;     // wall seconds from play until the clock moved
    double skipped = 0;     // fraction of the frames due that never showed
    double guiBusy = 0;     // GUI thread CPU per wall second
    double cpuPerSecond = 0; // process CPU per movie second
    double guiPerSecond = 0; // GUI thread CPU per movie second
    double wall = 0;
};

// The recording: descriptor with a backdrop and three zoom segments over the stretch played.
fs::path makeLibrary(const fs::path& scratch, const fs::path& movie) {
    const fs::path images = scratch / "images", folder = scratch / "recordings" / "Rec";
    fs::create_directories(images);
    fs::create_directories(folder);
    fs::create_symlink(movie, folder / "video.mp4");
    fs::create_symlink(folder / "video.mp4", images / "Rec.mov");
    QImage poster(320, 180, QImage::Format_RGB32);
    poster.fill(Qt::darkGray);
    poster.save(QString::fromStdString((images / "Rec.png").string()));
    nlohmann::json zooms = nlohmann::json::array();
    for (auto [start, end, scale, fx, fy] : {std::tuple{6.0, 11.0, 2.0, 0.3, 0.6}, std::tuple{13.0, 18.0, 1.5, 0.7, 0.4},
                                             std::tuple{20.0, 25.0, 2.0, 0.5, 0.5}}) {
        recordingcore::ZoomSegment s;
        s.id = QUuid::createUuid();
        s.startSeconds = start, s.endSeconds = end, s.scale = scale, s.focusX = fx, s.focusY = fy, s.rampDuration = 0.9;
        zooms.push_back(s);
    }
    const nlohmann::json body = {{"schema", 1},
                                 {"id", "Rec"},
                                 {"startedAt", "2026-12-12T21:30:00Z"},
                                 {"duration", 60},
                                 {"title", nullptr},
                                 {"titleSource", "none"},
                                 {"summary", nullptr},
                                 {"summarySource", "none"},
                                 {"assets", {{"video", "video.mp4"}, {"thumbs", "thumbs"}, {"manifest", "manifest.json"}}},
                                 {"chapters", nlohmann::json::array()},
                                 {"timeline", nlohmann::json::array()},
                                 {"annotations", nlohmann::json::array()},
                                 {"pausePeriods", nlohmann::json::array()},
                                 {"trim", nullptr},
                                 {"zoomEdits", zooms},
                                 {"backdrop", recordingcore::VideoBackdrop{}}};
    std::ofstream(images / "Rec.recording.json") << body.dump(2);
    std::ofstream(folder / "manifest.json") << body.dump(2);
    return images;
}

Figures play(viewer::RecordingViewer& v) {
    auto& player = *v.player();
    bool seeked = false;
    v.pauseAndSeek(kStart);
    player.seek(kStart, [&](bool) { seeked = true; });
    while (!seeked) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::set<long> shown;
    double lastShown = kStart;
    auto connection = QObject::connect(&player, &viewer::MoviePlayer::frameChanged, [&] {
        shown.insert(std::lround(player.currentFrameTime() * 30));
        lastShown = player.currentFrameTime();
    });
    QElapsedTimer timer;
    timer.start();
    const double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), gui0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    v.togglePlayback();
    // The clock sampled as it goes: when it first moves, and where it is two seconds in.
    double started = -1, clockAtTwo = -1;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        const double t = player.currentTime(), wall = timer.nsecsElapsed() / 1e9;
        if (started < 0 && t > kStart + 1e-3) started = wall;
        if (clockAtTwo < 0 && wall >= 2) clockAtTwo = t;
    });
    sampler.start(10);
    // The event loop sleeps between events as the app's does.
    QEventLoop loop;
    QTimer::singleShot(int(kSeconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    sampler.stop();
    const double wall = timer.nsecsElapsed() / 1e9;
    const double cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0, gui = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - gui0;
    const double clock = player.currentTime();
    v.togglePlayback();
    QObject::disconnect(connection);
    Figures f;
    f.wall = wall;
    f.shown = (lastShown - kStart) / wall;
    f.clock = (clock - kStart) / wall;
    f.steadyClock = clockAtTwo >= 0 ? (clock - clockAtTwo) / (wall - 2) : 0;
    f.started = started;
    const double due = wall * 30;
    f.skipped = due > 0 ? std::max(0.0, 1.0 - double(shown.size()) / due) : 0;
    f.guiBusy = gui / wall;
    const double movieSeconds = std::max(lastShown - kStart, 1e-3);
    f.cpuPerSecond = cpu / movieSeconds;
    f.guiPerSecond = gui / movieSeconds;
    return f;
}

// ffmpeg decoding the same stretch at real time and making pictures of `size`: its own report of
// wall ("rtime") and CPU ("utime" + "stime").
Figures ffmpegAtRealTime(const fs::path& movie, QSize size) {
    QStringList args{"-hide_banner", "-nostdin", "-benchmark", "-re", "-ss", QString::number(kStart), "-i",
                     QString::fromStdString(movie.string()), "-t", QString::number(kSeconds), "-vf",
                     QString("scale=%1:%2,format=bgra").arg(size.width()).arg(size.height()), "-f", "null", "-"};
    QProcess p;
    p.start("ffmpeg", args);
    p.waitForFinished(int(kSeconds * 20 * 1000));
    const QString out = QString::fromUtf8(p.readAllStandardError() + p.readAllStandardOutput());
    const auto m = QRegularExpression("utime=([0-9.]+)s stime=([0-9.]+)s rtime=([0-9.]+)s").match(out);
    Figures f;
    if (!m.hasMatch()) return f;
    f.wall = m.captured(3).toDouble();
    f.shown = f.wall > 0 ? kSeconds / f.wall : 0;
    f.cpuPerSecond = (m.captured(1).toDouble() + m.captured(2).toDouble()) / kSeconds;
    return f;
}

// Every core busy until the returned process group is stopped.
pid_t startLoad() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::execlp("stress-ng", "stress-ng", "--cpu", "0", "--quiet", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

void stopLoad(pid_t pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

void report(const char* label, const Figures& ours, const Figures& baseline, QSize size) {
    std::printf("%s: window %.3f of real time shown, clock %.3f (%.3f from the third second; moved %.2f s after play), "
                "%.1f %% frames skipped, GUI thread busy %.0f %% "
                "(%.3f CPU s per movie s), process %.3f CPU s per movie s (wall %.1f s); ffmpeg -re decode + "
                "scale=%dx%d,format=bgra %.3f of real time, %.3f CPU s per movie s (process %.2fx)\n",
                label, ours.shown, ours.clock, ours.steadyClock, ours.started, ours.skipped * 100, ours.guiBusy * 100, ours.guiPerSecond, ours.cpuPerSecond,
                ours.wall, size.width(), size.height(), baseline.shown, baseline.cpuPerSecond,
                baseline.cpuPerSecond > 0 ? ours.cpuPerSecond / baseline.cpuPerSecond : 0);
}

} // namespace

int main(int argc, char** argv) {
    // The window a user watches paints through the X server (the benchmark's private desktop).
    if (qEnvironmentVariableIsSet("DISPLAY")) qputenv("QT_QPA_PLATFORM", "xcb");
    char pattern[] = "/tmp/quillora-playback-bench-XXXXXX";
    const fs::path scratch = ::mkdtemp(pattern);
    recordingtest::PrivateSoundServer sound(scratch / "pulse");
    QApplication app(argc, argv);
    const fs::path movie = benchMovieWithSound();
    const fs::path images = makeLibrary(scratch, movie);

    library::ImageStoreOptions storeOptions;
    storeOptions.imagesDir = QString::fromStdString(images.string());
    storeOptions.recordingsRoot = QString::fromStdString((scratch / "recordings").string());
    library::ImageStore store(storeOptions);
    store.reload();
    editor::EditorWindowOptions options;
    viewer::RecordingViewer::Options viewerOptions;
    viewerOptions.recordingsRoot = scratch / "recordings";
    viewerOptions.pausedAt = kStart;
    viewerOptions.inhibitScreenSaver = false;
    viewer::installRecordingViewer(options, viewerOptions);
    editor::ViewerController controller(options);
    controller.open(store.images().front(), store, QGuiApplication::primaryScreen());
    auto* v = dynamic_cast<viewer::RecordingViewer*>(controller.recordingContent());
    if (!v || !v->player()) {
        std::printf("the viewer did not open the recording\n");
        return 1;
    }
    QWidget* window = controller.viewerWindow();
    window->showNormal();
    window->resize(1440, 900);
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 1500) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const QSize canvas = v->container()->videoCanvasRect().size();
    std::printf("window 1440x900, video card %dx%d, sound %s\n", canvas.width(), canvas.height(),
                v->player()->hasSoundOutput() ? "through the sound server" : "none (steady clock)");

    const Figures idleBaseline = ffmpegAtRealTime(movie, canvas);
    const Figures idle = play(*v);
    report("idle", idle, idleBaseline, canvas);

    const pid_t load = startLoad();
    if (load < 0) {
        std::printf("busy: stress-ng could not start, no run under load\n");
        return 0;
    }
    const Figures busyBaseline = ffmpegAtRealTime(movie, canvas);
    const Figures busy = play(*v);
    stopLoad(load);
    report("busy (stress-ng --cpu 0)", busy, busyBaseline, canvas);
    std::printf("goal under load: at least 0.95 of real time shown (%s) and on the clock (%s), GUI thread busy at most "
                "50 %% (%s)\n",
                busy.shown >= 0.95 ? "met" : "missed", busy.clock >= 0.95 ? "met" : "missed",
                busy.guiBusy <= 0.5 ? "met" : "missed");
    controller.closeViewer();
    fs::remove_all(scratch);
    return 0;
}
