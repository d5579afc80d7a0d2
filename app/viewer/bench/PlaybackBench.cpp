// Playback of a 1080p30 recording in the viewer's player and picture, idle and with every core
// busy (stress-ng --cpu 0, started here), beside ffmpeg decoding the same stretch of the same file
// at real time (-re) in the same conditions. For each: how much of real time the picture keeps
// (movie seconds shown per wall second), the frames due that were never shown, and CPU seconds per
// movie second. Goals: at least 0.95 of real time with at most 5 % of frames skipped under load.
#include "BenchMovie.h"
#include "quillora/viewer/MoviePlayer.h"
#include "quillora/viewer/ViewerViews.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr double kStart = 10.0;   // movie time the playback starts from
constexpr double kSeconds = 20.0; // how long each run plays

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

struct Figures {
    double realTime = 0;      // movie seconds shown per wall second
    double skipped = 0;       // fraction of the frames due that were never shown
    double cpuPerSecond = 0;  // CPU seconds per movie second
    double wall = 0;
};

Figures play(quillora::viewer::MoviePlayer& player, quillora::viewer::VideoView& view) {
    bool seeked = false;
    player.seek(kStart, [&](bool) { seeked = true; });
    while (!seeked) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::set<long> shown;
    double lastShown = kStart;
    int painted = 0;
    view.onFramePainted = [&] { ++painted; };
    auto connection = QObject::connect(&player, &quillora::viewer::MoviePlayer::frameChanged, &view, [&] {
        view.setFrame(player.currentFrame());
        shown.insert(std::lround(player.currentFrameTime() * 30));
        lastShown = player.currentFrameTime();
    });
    QElapsedTimer timer;
    timer.start();
    const double cpu0 = cpuSeconds();
    player.play();
    // The event loop sleeps between events as the app's does: a loop polling here would bill its
    // own spinning to the player.
    QEventLoop loop;
    QTimer::singleShot(int(kSeconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    const double wall = timer.nsecsElapsed() / 1e9;
    const double cpu = cpuSeconds() - cpu0;
    player.pause();
    QObject::disconnect(connection);
    view.onFramePainted = nullptr;
    Figures f;
    f.wall = wall;
    f.realTime = (lastShown - kStart) / wall;
    const double due = wall * 30;
    f.skipped = due > 0 ? std::max(0.0, 1.0 - double(shown.size()) / due) : 0;
    f.cpuPerSecond = lastShown > kStart ? cpu / (lastShown - kStart) : 0;
    std::printf("  (%d paints, %zu distinct frames over %.1f s)\n", painted, shown.size(), wall);
    return f;
}

// ffmpeg decoding the same stretch at real time: its own report of wall ("rtime") and CPU
// ("utime" + "stime"). `filter`, when given, adds the picture's work: RGB at the view's size.
Figures ffmpegAtRealTime(const fs::path& movie, const QString& filter = {}) {
    QStringList args{"-hide_banner", "-nostdin", "-benchmark", "-re", "-ss", QString::number(kStart), "-i",
                     QString::fromStdString(movie.string()), "-t", QString::number(kSeconds)};
    if (!filter.isEmpty()) args << "-vf" << filter;
    args << "-f" << "null" << "-";
    QProcess p;
    p.start("ffmpeg", args);
    p.waitForFinished(int(kSeconds * 20 * 1000));
    const QString out = QString::fromUtf8(p.readAllStandardError() + p.readAllStandardOutput());
    const auto m = QRegularExpression("utime=([0-9.]+)s stime=([0-9.]+)s rtime=([0-9.]+)s").match(out);
    Figures f;
    if (!m.hasMatch()) return f;
    f.wall = m.captured(3).toDouble();
    f.realTime = f.wall > 0 ? kSeconds / f.wall : 0;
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

const QString kPictureWork = "scale=1280:720,format=bgra";

void report(const char* label, const Figures& ours, const Figures& decode, const Figures& picture) {
    std::printf("%s: ours %.3f of real time, %.1f %% frames skipped, %.3f CPU s per movie s (wall %.1f s); "
                "ffmpeg -re decode %.3f of real time, %.3f CPU s per movie s (%.2fx); "
                "ffmpeg -re decode + %s %.3f of real time, %.3f CPU s per movie s (%.2fx)\n",
                label, ours.realTime, ours.skipped * 100, ours.cpuPerSecond, ours.wall, decode.realTime, decode.cpuPerSecond,
                decode.cpuPerSecond > 0 ? ours.cpuPerSecond / decode.cpuPerSecond : 0, kPictureWork.toUtf8().constData(),
                picture.realTime, picture.cpuPerSecond, picture.cpuPerSecond > 0 ? ours.cpuPerSecond / picture.cpuPerSecond : 0);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const fs::path movie = benchMovie();
    quillora::viewer::MoviePlayer player(movie, false);
    quillora::viewer::VideoView view;
    view.resize(1280, 720);
    view.show();

    const Figures idleDecode = ffmpegAtRealTime(movie), idlePicture = ffmpegAtRealTime(movie, kPictureWork);
    const Figures idle = play(player, view);
    report("idle", idle, idleDecode, idlePicture);

    const pid_t load = startLoad();
    if (load < 0) {
        std::printf("busy: stress-ng could not start, no run under load\n");
        return 0;
    }
    const Figures busyDecode = ffmpegAtRealTime(movie), busyPicture = ffmpegAtRealTime(movie, kPictureWork);
    const Figures busy = play(player, view);
    stopLoad(load);
    report("busy (stress-ng --cpu 0)", busy, busyDecode, busyPicture);
    std::printf("goal under load: at least 0.95 of real time (%s), at most 5 %% skipped (%s)\n",
                busy.realTime >= 0.95 ? "met" : "missed", busy.skipped <= 0.05 ? "met" : "missed");
    return 0;
}
