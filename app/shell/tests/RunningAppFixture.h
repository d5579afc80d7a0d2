#pragma once
// The running app on a private X server with a window manager, a tray host and an accessibility
// bus, driven as a person would: keys and clicks through xdotool, controls found through AT-SPI.
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/atspi/ElementOnScreen.h"
#include "quillora/platform/atspi/TestBus.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"
#include "quillora/testing/Xvfb.h"

#include <QImage>
#include <QPoint>
#include <QRect>
#include <atspi/atspi.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

namespace platform = quillora::platform;
namespace qt = quillora::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace keystest {

inline std::string readText(const fs::path& file) {
    try {
        return platform::readFile(file);
    } catch (...) {
        return {};
    }
}

// A recording's movie decodes, holds frames and runs no longer than its manifest says (`why` says
// what a longer movie means in the caller's case).
inline void expectMovieWithinManifest(const fs::path& movie, double manifestSeconds, const char* why) {
    using namespace std::chrono_literals;
    const auto probe = qt::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                                       "stream=nb_read_frames:format=duration", "-of", "default=nw=1", movie.string()},
                                      60s);
    ASSERT_EQ(probe.exitCode, 0) << probe.output;
    std::smatch frames, length;
    ASSERT_TRUE(std::regex_search(probe.output, frames, std::regex("nb_read_frames=(\\d+)"))) << probe.output;
    EXPECT_GT(std::stoi(frames[1]), 0) << probe.output;
    ASSERT_TRUE(std::regex_search(probe.output, length, std::regex("duration=([0-9.]+)"))) << probe.output;
    EXPECT_LE(std::stod(length[1]), manifestSeconds + 0.1) << why;
}

inline const std::string seenEverything = "[General]\ncom.quillora.privacy.hasSeenUsageIntro.v2=true\nhasCompletedWelcome=true\n"
                                   "[shortcuts]\nnewWhiteboard=Shift+Super+W\nannotateLatest=Shift+Super+A\n";

class RunningApp : public ::testing::Test {
protected:
    void SetUp() override {
        x = std::make_unique<qt::Xvfb>(qt::Xvfb::Options{.width = 1024, .height = 768, .windowManager = true, .trayHost = true});
        home = std::make_unique<qt::TempHome>();
        // The accessibility registry the bus starts talks to this display; with the bus enabled
        // the app counts as trusted and shows its controls to AT-SPI.
        x->exportDisplay();
        bus = std::make_unique<platform::atspi::testing::TestBus>();
        env = {"DISPLAY=" + x->display(), "QT_QPA_PLATFORM=xcb", "LC_ALL=en_US.UTF-8", "TZ=UTC", "QUILLORA_LOG_PRIVATE=1",
               "DBUS_SESSION_BUS_ADDRESS=" + bus->address(), "PULSE_SERVER=unix:/nonexistent/quillora-no-sound"};
        ini = home->path() / ".config" / "quillora" / "quillora.ini";
        log = home->path() / "app.log";
        images = home->path() / ".quillora" / "images";
    }
    void TearDown() override {
        if (app > 0) qt::stopProcess(app);
        if (HasFailure()) {
            const std::string said = readText(log);
            std::fprintf(stderr, "--- app log (end) ---\n%s\n", said.substr(said.size() > 6000 ? said.size() - 6000 : 0).c_str());
        }
    }

    void writeSettings(const std::string& text) {
        fs::create_directories(ini.parent_path());
        platform::writeFileAtomically(ini, text);
    }
    bool waitForLog(const std::string& text, std::chrono::milliseconds deadline = 60s) {
        return qt::waitUntil([&] { return readText(log).find(text) != std::string::npos; }, deadline, 50ms);
    }
    // Starts the app, set up (the usage introduction and the welcome were seen) with its tray icon placed.
    void launch(const std::string& settings = seenEverything) {
        writeSettings(settings);
        app = qt::startProcess({QUILLORA_APP}, log.string(), env);
        ASSERT_TRUE(waitForLog("setup_finished")) << readText(log);
        ASSERT_TRUE(waitForLog("status_icon shade=")) << readText(log);
    }

    std::string xdotool(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return qt::runProcess(argv, 20s, env).output;
    }
    void key(const std::string& chord) { xdotool({"key", "--clearmodifiers", chord}); }
#ifdef QUILLORA_SLOW_ENCODER
    // Starts the app with each picture's encoding held for `delay` (a preloaded test library, as
    // on a very busy machine), then a full-screen recording by its shortcut; returns once the
    // recording's first picture is in the movie.
    void recordFullScreenWithASlowEncoder(std::chrono::milliseconds delay) {
        env.push_back(std::string("LD_PRELOAD=") + QUILLORA_SLOW_ENCODER);
        env.push_back("QUILLORA_TEST_ENCODER_DELAY_MS=" + std::to_string(delay.count()));
        ASSERT_NO_FATAL_FAILURE(launch());
        key("shift+super+0");
        ASSERT_TRUE(waitForLog("Mode chooser presented")) << readText(log);
        key("f");
        ASSERT_TRUE(waitForLog("recording_state recording")) << readText(log);
        ASSERT_TRUE(waitForLog("movie_first_frame")) << readText(log);
    }
#endif
    std::set<std::string> appWindows() {
        std::set<std::string> ids;
        std::istringstream in(xdotool({"search", "--onlyvisible", "--pid", std::to_string(app)}));
        for (std::string id; in >> id;) ids.insert(id);
        return ids;
    }
    // The first visible window of the app whose name starts with `name`; empty when none.
    std::string windowNamed(const std::string& name) {
        for (const auto& id : appWindows())
            if (xdotool({"getwindowname", id}).rfind(name, 0) == 0) return id;
        return {};
    }
    std::string waitForWindow(const std::string& name) {
        std::string id;
        qt::waitUntil([&] { return !(id = windowNamed(name)).empty(); }, 60s, 100ms);
        if (!id.empty()) xdotool({"windowactivate", "--sync", id});
        return id;
    }
    QRect frameOf(const std::string& window) {
        std::istringstream geometry(xdotool({"getwindowgeometry", "--shell", window}));
        int left = 0, top = 0, w = 0, h = 0;
        for (std::string line; std::getline(geometry, line);) {
            if (line.rfind("X=", 0) == 0) left = std::atoi(line.c_str() + 2);
            if (line.rfind("Y=", 0) == 0) top = std::atoi(line.c_str() + 2);
            if (line.rfind("WIDTH=", 0) == 0) w = std::atoi(line.c_str() + 6);
            if (line.rfind("HEIGHT=", 0) == 0) h = std::atoi(line.c_str() + 7);
        }
        return QRect(left, top, w, h);
    }
    // The centre of the app's tray icon: the tray holds one icon, ours, at its right end.
    std::optional<QPoint> trayIcon() {
        std::string tray;
        qt::waitUntil([&] {
            std::istringstream in(xdotool({"search", "--onlyvisible", "--class", "trayer"}));
            in >> tray;
            return !tray.empty();
        }, 30s, 100ms);
        if (tray.empty()) return std::nullopt;
        const QRect strip = frameOf(tray);
        return QPoint(strip.right() - strip.height() / 2, strip.center().y());
    }
    void clickAt(QPoint at) {
        moveTo(at);
        xdotool({"click", "1"});
    }
    // Moves the pointer and waits until it is there. A move to where the pointer already is makes
    // no motion for xdotool's --sync to see (it would wait out its own time limit), so it is skipped.
    void moveTo(QPoint at) {
        std::istringstream where(xdotool({"getmouselocation", "--shell"}));
        std::string line;
        QPoint now(-1, -1);
        while (std::getline(where, line)) {
            if (line.rfind("X=", 0) == 0) now.setX(std::atoi(line.c_str() + 2));
            if (line.rfind("Y=", 0) == 0) now.setY(std::atoi(line.c_str() + 2));
        }
        if (now != at) xdotool({"mousemove", "--sync", std::to_string(at.x()), std::to_string(at.y())});
    }
    void drag(QPoint from, QPoint to) {
        xdotool({"mousemove", "--sync", std::to_string(from.x()), std::to_string(from.y())});
        xdotool({"mousedown", "1"});
        for (int step = 1; step <= 4; ++step) {
            const QPoint at = from + (to - from) * step / 4;
            xdotool({"mousemove", "--sync", std::to_string(at.x()), std::to_string(at.y())});
        }
        xdotool({"mouseup", "1"});
    }
    std::string clipboardTargets() {
        return qt::runProcess({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"}, 20s, env).output;
    }
    // What the app's clipboard holds is dropped, so the next copy can be seen arriving.
    void clearClipboard() {
        qt::runProcess({"xclip", "-selection", "clipboard", "-i", "/dev/null"}, 20s, env);
        qt::waitUntil([&] { return clipboardTargets().find("image/png") == std::string::npos; }, 10s);
    }
    bool clipboardHasAnImage() {
        return qt::waitUntil([&] { return clipboardTargets().find("image/png") != std::string::npos; }, 30s, 100ms);
    }

    // Opens a whiteboard with its shortcut; answers its window, active.
    std::string openWhiteboard() {
        key("shift+super+w");
        return waitForWindow("Whiteboard");
    }
    // A rectangle dragged across the middle of the window's canvas (the rectangle tool is "r").
    void drawRectangle(const std::string& window, int offset = 0) {
        xdotool({"windowactivate", "--sync", window});
        key("r");
        const QRect frame = frameOf(window);
        const QPoint centre = frame.center() + QPoint(offset, offset);
        drag(centre - QPoint(80, 50), centre + QPoint(80, 50));
    }
    // The annotations of the editable documents saved so far, one count per document.
    std::vector<std::size_t> savedAnnotationCounts() {
        std::vector<std::size_t> counts;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(home->path() / ".quillora" / "editable", ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().extension() != ".qldoc") continue;
            try {
                counts.push_back(nlohmann::json::parse(readText(it->path())).at("annotations").size());
            } catch (...) {
            }
        }
        return counts;
    }
    // A plain picture in the library, so the viewer has something to show.
    void putCaptureInTheLibrary() {
        fs::create_directories(images);
        QImage picture(640, 400, QImage::Format_RGB32);
        picture.fill(QColor(0x40, 0x80, 0xc0));
        ASSERT_TRUE(picture.save(QString::fromStdString((images / "2026-01-01 at 9.00.00.000 AM.png").string())));
    }
    // The app started with that capture in its library and the latest capture's shortcut pressed:
    // the viewer's window, active, or empty when it did not come.
    std::string openTheLatestCaptureInTheViewer() {
        putCaptureInTheLibrary();
        if (HasFatalFailure()) return {};
        launch();
        if (HasFatalFailure()) return {};
        key("shift+super+a");
        return waitForWindow("2026-01-01");
    }

    // The app's first showing accessible element with this name (and role, unless any): its centre
    // on the screen and its description.
    struct Found {
        QRect frame;
        std::string description;
        bool enabled = true;
        QPoint centre() const { return frame.center(); }
    };
    std::optional<Found> accessible(const std::string& name, AtspiRole role = ATSPI_ROLE_INVALID) {
        namespace at = quillora::platform::atspi::testing;
        const auto found = at::findElementOnScreen(app, at::ElementQuery{name, int(role), /*menuItemsByPlace=*/true});
        if (!found) return std::nullopt;
        return Found{QRect(found->x, found->y, found->width, found->height), found->description, found->enabled};
    }
    std::optional<QPoint> accessibleCentre(const std::string& name, AtspiRole role = ATSPI_ROLE_INVALID) {
        if (auto found = accessible(name, role)) return found->centre();
        return std::nullopt;
    }
    // Opens the menu with this title in the active window's menu bar: a click on the bar's first
    // title, then Right to the title. (Screen readers are told the titles' places in the app's
    // shared menu bar, not in the window's, so they are reached from the first.)
    void openMenu(const std::string& title) {
        static const std::vector<std::string> titles = {"Quillora", "File", "Edit", "View", "Window", "Help"};
        const auto index = std::find(titles.begin(), titles.end(), title) - titles.begin();
        std::optional<Found> bar;
        ASSERT_TRUE(qt::waitUntil([&] { return (bar = accessible("", ATSPI_ROLE_MENU_BAR)).has_value(); }, 30s, 200ms));
        clickAt(QPoint(bar->frame.left() + 20, bar->centre().y()));
        for (long i = 0; i < index; ++i) key("Right");
    }
    // Whether the items of a menu of the active window's menu bar show enabled, read with the menu
    // opened once and closed again with Escape. An item that does not show has no entry.
    std::map<std::string, bool> menuItemsEnabled(const std::string& menu, const std::vector<std::string>& items) {
        std::map<std::string, bool> enabled;
        // The items stay in the accessibility tree after their menu closes; the menu's own window
        // going away tells it is closed.
        auto shownWindows = [&] {
            std::istringstream in(xdotool({"search", "--onlyvisible", "--pid", std::to_string(app)}));
            std::string line;
            int n = 0;
            while (std::getline(in, line)) n += line.empty() ? 0 : 1;
            return n;
        };
        const int shownBefore = shownWindows();
        [&] { ASSERT_NO_FATAL_FAILURE(openMenu(menu)); }();
        for (const std::string& item : items) {
            std::optional<Found> entry;
            if (qt::waitUntil([&] { return (entry = accessible(item, ATSPI_ROLE_MENU_ITEM)).has_value(); }, 30s, 200ms))
                enabled[item] = entry->enabled;
        }
        key("Escape");
        qt::waitUntil([&] { return shownWindows() <= shownBefore; }, 10s, 100ms);
        return enabled;
    }
    std::optional<bool> menuItemEnabled(const std::string& menu, const std::string& item) {
        const auto enabled = menuItemsEnabled(menu, {item});
        if (const auto it = enabled.find(item); it != enabled.end()) return it->second;
        return std::nullopt;
    }
    // Chooses an item of a menu of the active window's menu bar with the pointer.
    void chooseWithThePointer(const std::string& menu, const std::string& item) {
        ASSERT_NO_FATAL_FAILURE(openMenu(menu));
        std::optional<QPoint> entry;
        ASSERT_TRUE(qt::waitUntil([&] { return (entry = accessibleCentre(item, ATSPI_ROLE_MENU_ITEM)).has_value(); }, 30s, 200ms))
            << "no item " << item;
        xdotool({"mousemove", "--sync", std::to_string(entry->x()), std::to_string(entry->y())});
        // The menu follows the pointer: the item is chosen once it is highlighted under it.
        xdotool({"mousemove", "--sync", std::to_string(entry->x() + 2), std::to_string(entry->y())});
        xdotool({"click", "1"});
    }

    // Whether the app's GUI thread answers its single-instance socket ("hello" gets "version ...")
    // within `within`: the socket is served by the GUI thread's event loop, so an answer shows the
    // loop runs.
    bool answersWithin(std::chrono::milliseconds within) {
        const fs::path socket = home->path() / "runtime" / "quillora" / "instance.sock";
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return false;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        const auto end = std::chrono::steady_clock::now() + within;
        bool answered = false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 || errno == EINPROGRESS) {
            const std::string hello = "hello test\n";
            std::string got;
            bool sent = false;
            while (!answered && std::chrono::steady_clock::now() < end) {
                pollfd p{fd, short(sent ? POLLIN : POLLOUT), 0};
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
                if (::poll(&p, 1, std::max<int>(1, int(left.count()))) <= 0) continue;
                if (!sent) {
                    if (!(sent = ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == ssize_t(hello.size()))) break;
                    continue;
                }
                char buffer[256];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                got.append(buffer, std::size_t(n));
                answered = got.find('\n') != std::string::npos && got.rfind("version ", 0) == 0;
            }
        }
        ::close(fd);
        return answered;
    }

    // The CPU time the process has used so far (all its threads), from /proc; -1 when unknown.
    static double processCpuMilliseconds(pid_t pid) {
        const std::string stat = readText(fs::path("/proc") / std::to_string(pid) / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) return -1;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        // After the name: state, then 10 more fields before utime (14th) and stime (15th).
        for (int i = 0; i < 11 && fields >> field; ++i) {
        }
        long long user = 0, system = 0;
        if (!(fields >> user >> system)) return -1;
        return (user + system) * 1e3 / double(::sysconf(_SC_CLK_TCK));
    }

    // The process ends of itself within `deadline` with exit code 0, having said nothing of a crash.
    // A slow quit is reported with the log lines it wrote, each stamped with when it was seen, and
    // with how long it took in the end (up to 30 s), so the step that held it can be named.
    void expectCleanExitWithin(std::chrono::milliseconds deadline) {
        const auto asked = std::chrono::steady_clock::now();
        auto since = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
        };
        const double cpuBefore = processCpuMilliseconds(app);
        std::size_t seen = readText(log).size();
        std::string stamped;
        auto noteNewLines = [&] {
            const std::string said = readText(log);
            for (std::size_t end; said.size() > seen && (end = said.find('\n', seen)) != std::string::npos; seen = end + 1)
                stamped += "+" + std::to_string(since()) + " ms  " + said.substr(seen, end + 1 - seen);
        };
        int status = 0;
        pid_t ended = 0;
        rusage used{};
        while ((ended = ::wait4(app, &status, WNOHANG, &used)) == 0 && since() < 30'000) {
            noteNewLines();
            std::this_thread::sleep_for(10ms);
        }
        noteNewLines();
        const auto took = since();
        // The figures of the way out, for runs repeated to measure it (--gtest_output=xml).
        RecordProperty("quitMilliseconds", std::to_string(took));
        long cpuUsed = -1;
        if (ended == app && cpuBefore >= 0) {
            const double cpu = (used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1e3 + (used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e3;
            cpuUsed = std::lround(cpu - cpuBefore);
            RecordProperty("quitCpuMilliseconds", std::to_string(cpuUsed));
        }
        // QUILLORA_SHOW_QUIT_LOG=1 shows the way out of every run, slow or not, to compare runs.
        if (const char* show = std::getenv("QUILLORA_SHOW_QUIT_LOG"); show && std::string(show) == "1")
            std::fprintf(stderr, "--- quit: %lld ms, cpu %ld ms ---\n%s", static_cast<long long>(took), cpuUsed, stamped.c_str());
        if (ended != app || took > deadline.count()) {
            ADD_FAILURE() << (ended == app ? "ended " : "still running ") << took << " ms after being asked to quit (limit "
                          << deadline.count() << " ms); the log since:\n"
                          << stamped;
            if (ended != app) return; // TearDown ends it
        }
        app = -1;
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
        const std::string said = readText(log);
        EXPECT_EQ(said.find("terminate called"), std::string::npos);
        EXPECT_EQ(said.find("Aborted"), std::string::npos);
        EXPECT_EQ(said.find("QThread: Destroyed while thread"), std::string::npos);
    }

    std::unique_ptr<qt::Xvfb> x;
    std::unique_ptr<qt::TempHome> home;
    std::unique_ptr<platform::atspi::testing::TestBus> bus;
    std::vector<std::string> env;
    fs::path ini, log, images;
    pid_t app = -1;
};

} // namespace keystest
