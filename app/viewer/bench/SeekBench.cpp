// Exact seeks of the recording player on a 120 s 1080p30 movie with a key frame every 4 s: random
// seeks and forward scrubbing in 0.1 s steps, from the request to the frame painted, beside the
// time ffmpeg's own decoder needs for one whole key-frame group of the same movie (same run).
// Goals: random seeks median ≤ 0.6× and p95 ≤ 1.1× that group; forward scrubbing p95 ≤ 0.25×.
#include "BenchMovie.h"
#include "quillora/viewer/MoviePlayer.h"
#include "quillora/viewer/ViewerViews.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

struct Figures {
    double median = 0, p95 = 0, cpuPerSeek = 0;
};

Figures summarise(std::vector<double> wall, double cpu) {
    std::sort(wall.begin(), wall.end());
    Figures f;
    f.median = wall[wall.size() / 2];
    f.p95 = wall[std::min(wall.size() - 1, size_t(wall.size() * 0.95))];
    f.cpuPerSeek = cpu / wall.size();
    return f;
}

// One key-frame group (120 frames from a key frame) decoded by ffmpeg: its own wall ("rtime") and
// CPU ("utime" + "stime") report, the median of a few runs.
std::pair<double, double> ffmpegGroup(const fs::path& movie) {
    std::vector<double> wall, cpu;
    for (int run = 0; run < 5; ++run) {
        QProcess p;
        p.start("ffmpeg", {"-hide_banner", "-nostdin", "-benchmark", "-threads", "2", "-ss", QString::number(40 + 4 * run),
                           "-i", QString::fromStdString(movie.string()), "-frames:v", "120", "-f", "null", "-"});
        p.waitForFinished(120000);
        const QString out = QString::fromUtf8(p.readAllStandardError() + p.readAllStandardOutput());
        const auto m = QRegularExpression("utime=([0-9.]+)s stime=([0-9.]+)s rtime=([0-9.]+)s").match(out);
        if (!m.hasMatch()) continue;
        cpu.push_back(m.captured(1).toDouble() + m.captured(2).toDouble());
        wall.push_back(m.captured(3).toDouble());
    }
    if (wall.empty()) return {0, 0};
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const fs::path movie = benchMovie();
    const auto [groupWall, groupCpu] = ffmpegGroup(movie);

    quillora::viewer::MoviePlayer player(movie, false);
    quillora::viewer::VideoView view;
    view.resize(960, 540);
    QObject::connect(&player, &quillora::viewer::MoviePlayer::frameChanged, &view, [&] { view.setFrame(player.currentFrame()); });
    bool painted = false;
    view.onFramePainted = [&] { painted = true; };
    view.show();
    auto seekAndPaint = [&](double t) {
        QElapsedTimer timer;
        timer.start();
        bool done = false;
        painted = false;
        player.seek(t, [&](bool) { done = true; });
        while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        view.repaint(); // the frame on screen before the time is taken
        return timer.nsecsElapsed() / 1e9;
    };
    seekAndPaint(1.0);

    std::mt19937 random(7);
    std::uniform_real_distribution<double> anywhere(0.0, 119.0);
    std::vector<double> randomWall;
    double cpu0 = cpuSeconds();
    for (int i = 0; i < 40; ++i) randomWall.push_back(seekAndPaint(anywhere(random)));
    const Figures r = summarise(randomWall, cpuSeconds() - cpu0);

    std::vector<double> scrubWall;
    cpu0 = cpuSeconds();
    for (int i = 0; i < 60; ++i) scrubWall.push_back(seekAndPaint(60.0 + 0.1 * i));
    const Figures s = summarise(scrubWall, cpuSeconds() - cpu0);

    std::printf("baseline ffmpeg one key-frame group (120 frames 1080p): wall %.1f ms, cpu %.1f ms\n", groupWall * 1e3, groupCpu * 1e3);
    std::printf("random exact seek to painted: median %.1f ms (%.2fx), p95 %.1f ms (%.2fx), cpu per seek %.1f ms "
                "(goals 0.6x, 1.1x)\n",
                r.median * 1e3, groupWall > 0 ? r.median / groupWall : 0, r.p95 * 1e3, groupWall > 0 ? r.p95 / groupWall : 0,
                r.cpuPerSeek * 1e3);
    std::printf("forward scrub 0.1 s steps: median %.1f ms, p95 %.1f ms (%.2fx), cpu per seek %.1f ms (goal 0.25x)\n",
                s.median * 1e3, s.p95 * 1e3, groupWall > 0 ? s.p95 / groupWall : 0, s.cpuPerSeek * 1e3);
    return 0;
}
