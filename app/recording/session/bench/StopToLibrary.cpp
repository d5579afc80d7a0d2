// How long the real app takes from the stop key to a finished recording in the library (poster,
// movie link, descriptor) with the movie's URL on the clipboard, for a 1080p30 recording of a
// moving screen; beside it, ffmpeg's x11grab into libx265 with faststart, stopped with "q", timed
// from the "q" to its exit. Both run on the same private desktop (Xvfb, openbox, picom,
// PulseAudio with null sinks, an accessibility bus), one after the other. Wall and CPU time of the
// stopping process are printed, with the app's own teardown steps.
//
// QUILLORA_BENCH_SECONDS sets the recording length (default 60).
#include "RecordingDesktop.h"

#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/atspi/TestBus.h"
#include "quillora/platform/x11/SyntheticInput.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"

#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <regex>
#include <sstream>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qt = quillora::testing;
namespace platform = quillora::platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string readText(const fs::path& file) {
    try {
        return platform::readFile(file);
    } catch (...) {
        return {};
    }
}

// User + system CPU seconds a running process has used so far.
double cpuSeconds(pid_t pid) {
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) {
            stime = std::stod(field);
            break;
        }
    }
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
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

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figure {
    double wallMs = -1;
    double cpuMs = -1;
};

Figure measureApp(int seconds, std::string& steps) {
    qt::TempHome home;
    platform::atspi::testing::TestBus bus;
    const std::vector<std::string> env = {"QT_QPA_PLATFORM=xcb", "LC_ALL=en_US.UTF-8", "TZ=UTC", "QUILLORA_LOG_PRIVATE=1",
                                          "DBUS_SESSION_BUS_ADDRESS=" + bus.address()};
    fs::create_directories(home.path() / ".config" / "quillora");
    platform::writeFileAtomically(home.path() / ".config" / "quillora" / "quillora.ini",
                                  std::string_view("[General]\ncom.quillora.privacy.hasSeenUsageIntro.v2=true\n"
                                                   "hasCompletedWelcome=true\n"));
    const fs::path log = home.path() / "app.log";
    auto waitForLog = [&](const std::string& text, std::chrono::milliseconds deadline) {
        return qt::waitUntil([&] { return readText(log).find(text) != std::string::npos; }, deadline);
    };
    const pid_t app = qt::startProcess({QUILLORA_APP}, log.string(), env);
    Figure figure;
    platform::x11::X11Connection c;
    platform::x11::SyntheticInput input(c);
    if (!waitForLog("setup_finished", 120s)) {
        std::fprintf(stderr, "the app did not start\n");
        qt::stopProcess(app);
        return figure;
    }
    input.pressChord({"Shift_L", "Super_L", "0"});
    if (!waitForLog("Mode chooser presented", 60s)) {
        qt::stopProcess(app);
        return figure;
    }
    input.pressChord({"f"});
    if (!waitForLog("recording_state recording", 60s)) {
        std::fprintf(stderr, "the recording did not start\n");
        qt::stopProcess(app);
        return figure;
    }
    const auto started = Clock::now();
    qt::waitUntil([&] { return Clock::now() - started >= std::chrono::seconds(seconds); }, std::chrono::seconds(seconds + 30),
                  100ms);

    const fs::path library = home.path() / ".quillora" / "images";
    const double cpuBefore = cpuSeconds(app);
    const auto stopAt = Clock::now();
    input.pressChord({"Shift_L", "Super_L", "0"});
    std::optional<std::string> name;
    const bool landed = qt::waitUntil(
        [&] {
            if (!name) name = recordingName(library);
            return name && fs::exists(library / (*name + ".jpg")) && fs::exists(library / (*name + ".mov"));
        },
        120s, 2ms);
    if (!landed) {
        std::fprintf(stderr, "the recording did not land in the library; the app's log ends:\n%s\n",
                     readText(log).substr(readText(log).size() > 4000 ? readText(log).size() - 4000 : 0).c_str());
        qt::stopProcess(app);
        return figure;
    }
    const fs::path video = home.path() / ".quillora" / "recordings" / *name / "video.mp4";
    const std::string url = QUrl::fromLocalFile(QString::fromStdString(video.string())).toString(QUrl::FullyEncoded).toStdString();
    const bool copied = qt::waitUntil(
        [&] {
            return qt::runProcess({"xclip", "-selection", "clipboard", "-t", "text/uri-list", "-o"}, 5s).output.find(url) !=
                   std::string::npos;
        },
        60s, 2ms);
    const auto doneAt = Clock::now();
    const double cpuAfter = cpuSeconds(app);
    if (!copied) std::fprintf(stderr, "the movie's URL did not reach the clipboard\n");
    else figure = {ms(doneAt - stopAt), (cpuAfter - cpuBefore) * 1000};
    waitForLog("teardown total=", 60s);
    std::smatch m;
    const std::string text = readText(log);
    if (std::regex_search(text, m, std::regex(R"(teardown total=[^\n]*)"))) steps = m[0];
    if (std::regex_search(text, m, std::regex(R"(recorder stop [^\n]*)"))) steps += "\napp " + m[0].str();
    if (std::regex_search(text, m, std::regex(R"(frames written=[^\n]*)"))) steps += "\napp " + m[0].str();
    qt::stopProcess(app);
    return figure;
}

Figure measureFfmpeg(int seconds, const fs::path& scratch) {
    int in[2];
    if (pipe(in) != 0) return {};
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ":0";
    const std::string out = (scratch / "baseline.mp4").string();
    std::vector<std::string> args = {"ffmpeg", "-y", "-v", "error", "-f", "x11grab", "-draw_mouse", "1", "-framerate", "30",
                                     "-video_size", "1920x1080", "-i", display, "-c:v", "libx265", "-preset", "ultrafast",
                                     "-tune", "zerolatency", "-crf", "23", "-x265-params",
                                     "keyint=120:min-keyint=1:bframes=0:log-level=error", "-tag:v", "hvc1", "-movflags",
                                     "+faststart", out};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    if (spawned != 0) {
        close(in[1]);
        return {};
    }
    const auto started = Clock::now();
    qt::waitUntil([&] { return Clock::now() - started >= std::chrono::seconds(seconds); }, std::chrono::seconds(seconds + 30),
                  100ms);
    const double cpuBefore = cpuSeconds(pid);
    const auto stopAt = Clock::now();
    (void)!write(in[1], "q", 1);
    close(in[1]);
    int status = 0;
    rusage usage{};
    pid_t ended = -1;
    const bool exited = qt::waitUntil(
        [&] {
            ended = wait4(pid, &status, WNOHANG, &usage);
            return ended == pid;
        },
        120s, 1ms);
    const auto doneAt = Clock::now();
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return {};
    }
    const double cpuTotal = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                            double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return {ms(doneAt - stopAt), (cpuTotal - cpuBefore) * 1000};
}

} // namespace

int main() {
    const int seconds = std::getenv("QUILLORA_BENCH_SECONDS") ? std::max(2, std::atoi(std::getenv("QUILLORA_BENCH_SECONDS"))) : 60;
    recordingtest::RecordingDesktop desktop(1920, 1080, true, true);
    if (!desktop.soundReady()) {
        std::fprintf(stderr, "no PulseAudio server\n");
        return 1;
    }
    // A moving, changing screen, so both encoders have work to finish at the stop.
    desktop.start({RECORDING_ANIMATOR, "--geometry", "1920x1080+0+0", "--fps", "30"});
    std::string steps;
    const Figure ours = measureApp(seconds, steps);
    const Figure baseline = measureFfmpeg(seconds, desktop.scratch());
    std::printf("stop to library after %d s of 1080p30\n", seconds);
    std::printf("%-34s %10s %10s %10s\n", "", "wall ms", "cpu ms", "wall ratio");
    std::printf("%-34s %10.0f %10.0f %10.2f\n", "quillora (stop key to files + URL)", ours.wallMs, ours.cpuMs,
                baseline.wallMs > 0 ? ours.wallMs / baseline.wallMs : 0.0);
    std::printf("%-34s %10.0f %10.0f %10.2f\n", "ffmpeg x11grab libx265 (q to exit)", baseline.wallMs, baseline.cpuMs, 1.0);
    std::printf("app %s\n", steps.c_str());
    std::printf("goal: no slower than the baseline and under 1000 ms\n");
    return ours.wallMs < 0 || baseline.wallMs < 0 ? 1 : 0;
}
