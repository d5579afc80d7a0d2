// The application as a user has it, on a private X server with a window manager: an area capture's
// card opens the unified viewer, Right pages to the older recording in the library, which plays
// within its saved trim (read back from the screen as the frames' barcodes); Space pauses it and M
// mutes it, written into the descriptor and mirrored into the recording folder. The recording
// leaves the app through Ctrl+Shift+S (the export dialog, the save dialog, the exporter, the file
// shown in the file manager), through Copy (a rendered file on the clipboard) and through the Copy
// for AI button (its reference lines on the clipboard).
#include "ViewerFixture.h"

#include "quillora/platform/atspi/ElementOnScreen.h"
#include "quillora/testing/FakeFileManager.h"
#include "quillora/testing/TempHome.h"
#include "quillora/testing/Xvfb.h"

#include "quillora/recordingcore/VideoBackdrop.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QUrl>

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <cstring>
#include <fcntl.h>
#include <xcb/xcb.h>

namespace qt = quillora::testing;
using namespace std::chrono_literals;
using namespace viewertest;

namespace {

std::string readLog(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct AppViewer : ::testing::Test {
    std::unique_ptr<qt::Xvfb> x;
    std::unique_ptr<qt::TempHome> home;
    std::vector<std::string> env;
    fs::path log;
    pid_t app = -1;

    void SetUp() override {
        x = std::make_unique<qt::Xvfb>(qt::Xvfb::Options{.width = 1024, .height = 768, .windowManager = true, .trayHost = true});
        home = std::make_unique<qt::TempHome>();
        env = {"DISPLAY=" + x->display(), "QT_QPA_PLATFORM=xcb", "LC_ALL=en_US.UTF-8", "TZ=UTC",
               "PULSE_SERVER=unix:/nonexistent/quillora-no-sound"};
        fs::create_directories(home->path() / ".config" / "quillora");
        std::ofstream(home->path() / ".config" / "quillora" / "quillora.ini")
            << "[General]\ncom.quillora.privacy.hasSeenUsageIntro.v2=true\nhasCompletedWelcome=true\n";
        log = home->path() / "app.log";
    }
    void TearDown() override {
        if (app > 0) qt::stopProcess(app);
    }
    std::string xdotool(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return qt::runProcess(argv, 20s, env).output;
    }
    std::set<std::string> appWindows() {
        std::set<std::string> ids;
        std::istringstream in(xdotool({"search", "--onlyvisible", "--pid", std::to_string(app)}));
        for (std::string id; in >> id;) ids.insert(id);
        return ids;
    }
    // A window of the app that was not among `before` (a card, a menu) once it shows; empty if
    // none shows within the deadline.
    std::string newWindow(const std::set<std::string>& before, std::chrono::milliseconds deadline = 30s) {
        std::string shown;
        qt::waitUntil(
            [&] {
                for (const auto& id : appWindows())
                    if (!before.count(id)) shown = id;
                return !shown.empty();
            },
            deadline);
        return shown;
    }
    QImage screen() {
        const fs::path file = home->path() / "screen.png";
        fs::remove(file);
        qt::runProcess({"import", "-window", "root", "-depth", "8", "PNG24:" + file.string()}, 60s, env);
        return QImage(QString::fromStdString(file.string()));
    }
    // Starts the app, takes an area capture (Shift+Super+2 and a drag) and opens its card in the
    // unified viewer; answers the viewer window, active (empty after a failure, which is reported).
    std::string openViewerFromACaptureCard() {
        app = qt::startProcess({QUILLORA_APP}, log.string(), env);
        if (!qt::waitUntil([&] { return readLog(log).find("setup_finished") != std::string::npos; }, 60s) ||
            !qt::waitUntil([&] { return readLog(log).find("status_icon shade=") != std::string::npos; }, 60s)) {
            ADD_FAILURE() << "the app did not start: " << readLog(log);
            return {};
        }
        // Shift+Super+2 and a drag take an area; the card opens it. The picker may not hold the
        // pointer yet when the drag starts on a loaded machine: then the shortcut and the drag are
        // tried again.
        const auto before = appWindows();
        std::string card;
        for (int attempt = 0; attempt < 3 && card.empty(); ++attempt) {
            xdotool({"key", "shift+super+2"});
            if (!qt::waitUntil([&] { return !xdotool({"search", "--onlyvisible", "--name", "quillora-picker"}).empty(); }, 60s))
                continue;
            xdotool({"mousemove", "--sync", "200", "200"});
            xdotool({"mousedown", "1"});
            xdotool({"mousemove", "300", "260"});
            xdotool({"mousemove", "400", "320"});
            xdotool({"mouseup", "1"});
            card = newWindow(before);
            if (card.empty()) xdotool({"key", "Escape"});
        }
        if (card.empty()) {
            ADD_FAILURE() << "no capture card: " << readLog(log);
            return {};
        }
        const QRect cardFrame = frameOf(card);
        xdotool({"mousemove", "--sync", std::to_string(cardFrame.center().x()), std::to_string(cardFrame.center().y())});
        xdotool({"click", "1"});
        std::string viewer;
        if (!qt::waitUntil(
                [&] {
                    for (const auto& id : appWindows())
                        if (!before.count(id) && id != card && xdotool({"getwindowname", id}).find("Quillora") != std::string::npos)
                            viewer = id;
                    return !viewer.empty();
                },
                60s)) {
            ADD_FAILURE() << "no viewer window: " << readLog(log);
            return {};
        }
        xdotool({"windowactivate", "--sync", viewer});
        return viewer;
    }
    QRect frameOf(const std::string& window) {
        std::istringstream geometry(xdotool({"getwindowgeometry", "--shell", window}));
        int x = 0, y = 0, w = 0, h = 0;
        for (std::string line; std::getline(geometry, line);) {
            if (line.rfind("X=", 0) == 0) x = std::atoi(line.c_str() + 2);
            if (line.rfind("Y=", 0) == 0) y = std::atoi(line.c_str() + 2);
            if (line.rfind("WIDTH=", 0) == 0) w = std::atoi(line.c_str() + 6);
            if (line.rfind("HEIGHT=", 0) == 0) h = std::atoi(line.c_str() + 7);
        }
        return QRect(x, y, w, h);
    }
    // Opens the viewer from a capture card and pages to the library's recording (older than the
    // capture), which plays; answers the viewer window (empty after a reported failure).
    // `firstFrame` to `lastFrame`: the frames of its saved trim (the 10 s movie's 2–8 s by default).
    std::string openRecording(const fs::path& images, int firstFrame = 60, int lastFrame = 240) {
        const timespec old[2] = {{1577869200, 0}, {1577869200, 0}};
        ::utimensat(AT_FDCWD, (images / "Rec.png").c_str(), old, 0);
        const std::string viewer = openViewerFromACaptureCard();
        if (viewer.empty()) return {};
        xdotool({"key", "--clearmodifiers", "Right"});
        if (!qt::waitUntil([&] { const int f = shownFrame(); return f >= firstFrame && f <= lastFrame; }, 60s)) {
            ADD_FAILURE() << "the recording does not play: " << readLog(log);
            return {};
        }
        return viewer;
    }
    std::string clipboard(const std::string& target) {
        return qt::runProcess({"xclip", "-selection", "clipboard", "-o", "-t", target}, 20s, env).output;
    }
    // The first visible window of the app whose name holds `name`.
    std::string windowNamed(const std::string& name) {
        for (const auto& id : appWindows())
            if (xdotool({"getwindowname", id}).find(name) != std::string::npos) return id;
        return {};
    }
    // Brings up the export dialog with Ctrl+Shift+S and accepts it with Return; in the save dialog
    // the name field's text is copied (answered) and `destination` typed instead.
    std::string exportThroughTheDialogs(const std::string& viewer, const fs::path& destination, const fs::path& dialogShot = {}) {
        xdotool({"windowactivate", "--sync", viewer});
        xdotool({"key", "--clearmodifiers", "ctrl+shift+s"});
        std::string dialog;
        if (!qt::waitUntil([&] { return !(dialog = windowNamed("Export recording")).empty(); }, 60s)) {
            ADD_FAILURE() << "no export dialog: " << readLog(log);
            return {};
        }
        if (!dialogShot.empty()) {
            xdotool({"sync"});
            qt::runProcess({"import", "-window", dialog, "PNG24:" + dialogShot.string()}, 60s, env);
        }
        xdotool({"key", "--clearmodifiers", "Return"});
        std::string save;
        if (!qt::waitUntil([&] { return !(save = windowNamed("Save the exported recording")).empty(); }, 60s)) {
            ADD_FAILURE() << "no save dialog: " << readLog(log);
            return {};
        }
        xdotool({"windowactivate", "--sync", save});
        xdotool({"key", "--clearmodifiers", "ctrl+a"});
        xdotool({"key", "--clearmodifiers", "ctrl+c"});
        std::string suggested;
        qt::waitUntil([&] { return (suggested = clipboard("UTF8_STRING")).find(".mp4") != std::string::npos; }, 20s);
        xdotool({"key", "--clearmodifiers", "ctrl+a"});
        xdotool({"type", "--delay", "20", destination.string()});
        xdotool({"key", "--clearmodifiers", "Return"});
        return suggested;
    }
    // The video on the screen, found by the fixture's green box (the middle two thirds of the
    // width, from 2/5 to 4/5 of the height); its barcode, -1 when none shows.
    int shownFrame() {
        const QImage shot = screen();
        const auto video = videoIn(shot);
        return video ? readBarcode(shot.copy(*video)) : -1;
    }
    // Where the video shows in `shot`, found by the fixture's green box.
    static std::optional<QRect> videoIn(const QImage& shot) {
        int left = shot.width(), right = -1, top = shot.height(), bottom = -1;
        for (int y = 0; y < shot.height(); y += 2)
            for (int x = 0; x < shot.width(); x += 2) {
                const QColor c = shot.pixelColor(x, y);
                if (std::abs(c.red() - 40) < 20 && std::abs(c.green() - 160) < 20 && std::abs(c.blue() - 90) < 20) {
                    left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
                }
            }
        if (right - left < 30 || bottom - top < 20) return std::nullopt;
        const double w = (right - left) * 1.5, h = (bottom - top) * 2.5;
        return QRect(int(left - w / 6), int(top - h * 0.4), int(w), int(h));
    }
};

} // namespace

TEST_F(AppViewer, RecordingOpenedInTheAppPlaysWithinItsTrimAndMutes) {
    const fs::path images = home->path() / ".quillora" / "images";
    LibraryFixture library(images, home->path() / ".quillora" / "recordings", generatedMovie({}), 10, 2);
    // The recording is older than the capture about to be taken: the next entry after it.
    const timespec old[2] = {{1577869200, 0}, {1577869200, 0}};
    ::utimensat(AT_FDCWD, (images / "Rec.png").c_str(), old, 0);

    const std::string viewer = openViewerFromACaptureCard();
    ASSERT_FALSE(viewer.empty()) << readLog(log);
    // Right: the recording, which plays at once from its saved start.
    xdotool({"key", "--clearmodifiers", "Right"});
    int first = -1;
    ASSERT_TRUE(qt::waitUntil([&] { first = shownFrame(); return first >= 60 && first <= 240; }, 60s)) << readLog(log);
    int later = -1;
    ASSERT_TRUE(qt::waitUntil([&] { later = shownFrame(); return later > first && later <= 240; }, 60s)) << first;
    // It stops at the saved end, 8 s (frame 240 at most).
    int end = -1, before = -1;
    ASSERT_TRUE(qt::waitUntil(
        [&] {
            before = shownFrame();
            end = shownFrame();
            return before == end && end >= 200;
        },
        90s))
        << "the last two frames read: " << before << ", " << end << "\n"
        << readLog(log);
    EXPECT_LE(end, 240);
    // M mutes: written and mirrored.
    xdotool({"key", "--clearmodifiers", "m"});
    ASSERT_TRUE(qt::waitUntil([&] { return readText(library.descriptor).find("\"audioMuted\": true") != std::string::npos; }, 30s))
        << readLog(log);
    ASSERT_TRUE(qt::waitUntil([&] { return readText(library.manifest).find("\"audioMuted\": true") != std::string::npos; }, 30s));
}

namespace {

QCoreApplication& busApp() {
    static int argc = 1;
    static char name[] = "viewer-app-e2e";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Waits while the test's own bus connection is served.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    return qt::waitUntil(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            return condition();
        },
        deadline);
}

std::string probe(const fs::path& file, const std::vector<std::string>& what) {
    std::vector<std::string> argv{"ffprobe", "-v", "error"};
    argv.insert(argv.end(), what.begin(), what.end());
    argv.push_back(file.string());
    return qt::runProcess(argv, 60s).output;
}

// The centre of the app's accessible element with this name, in screen pixels. Menu items share
// names and report their menu's place even while it is closed (the toolbar's Copy has a menu
// namesake at the top-left corner): only an element in the showing state counts.
std::optional<QPoint> accessibleCentre(pid_t pid, const std::string& name) {
    namespace at = quillora::platform::atspi::testing;
    if (const auto found = at::findElementOnScreen(pid, at::ElementQuery{name})) return QPoint(found->centreX(), found->centreY());
    return std::nullopt;
}

} // namespace

TEST_F(AppViewer, CtrlShiftSExportsTheTrimmedRecordingWithoutItsLongPauseAndShowsIt) {
    busApp();
    quillora::testing::FakeFileManager fileManager(QDBusConnection::sessionBus());
    ASSERT_TRUE(fileManager.registered) << "the test's file manager could not take its name on the bus";
    const fs::path images = home->path() / ".quillora" / "images";
    LibraryFixture library(images, home->path() / ".quillora" / "recordings", generatedMovie({}), 10, 2);
    auto body = descriptorBody(10, 2);
    body["pausePeriods"] = nlohmann::json::array({{{"start", 4.0}, {"end", 6.0}}}); // a long pause inside the trim
    std::ofstream(library.descriptor) << body.dump(2);
    const fs::path exports = home->path() / "exports";
    fs::create_directories(exports);
    const fs::path destination = exports / "Trimmed.mp4";

    const std::string viewer = openRecording(images);
    ASSERT_FALSE(viewer.empty());
    const fs::path shot = fs::path(QUILLORA_FIXTURE_DIR) / "export-dialog.png";
    fs::remove(shot);
    const std::string suggested = exportThroughTheDialogs(viewer, destination, shot);
    EXPECT_EQ(suggested, "Rec-optimised.mp4");
    const QImage dialog(QString::fromStdString(shot.string()));
    EXPECT_EQ(dialog.size(), QSize(440, 360)) << shot;

    ASSERT_TRUE(pumpUntil([&] { return fileManager.asked() > 0; }, 300s)) << readLog(log);
    ASSERT_EQ(fileManager.shown()[0], QStringList{QUrl::fromLocalFile(QString::fromStdString(destination.string())).toString()});
    // Trim 2–8 s less the 2 s pause: 4 s.
    EXPECT_NEAR(std::atof(probe(destination, {"-show_entries", "format=duration", "-of", "csv=p=0"}).c_str()), 4.0, 0.1);
    EXPECT_EQ(probe(destination, {"-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0"}),
              "hevc,1280,720\n");
    for (const auto& e : fs::directory_iterator(exports)) EXPECT_EQ(e.path(), destination) << "nothing else is left";
}

TEST_F(AppViewer, AnExportCutShortByTheAppQuittingLeavesNothing) {
    const fs::path images = home->path() / ".quillora" / "images";
    LibraryFixture library(images, home->path() / ".quillora" / "recordings", generatedMovie({}), 10, 2);
    // A backdrop makes the export render every frame: long enough to be cut short.
    auto body = descriptorBody(10, 2);
    body["backdrop"] = quillora::recordingcore::VideoBackdrop{};
    std::ofstream(library.descriptor) << body.dump(2);
    const fs::path exports = home->path() / "exports";
    fs::create_directories(exports);

    const std::string viewer = openRecording(images);
    ASSERT_FALSE(viewer.empty());
    exportThroughTheDialogs(viewer, exports / "Backdrop.mp4");
    // The export's temporary file appears beside the destination: the app is told to quit.
    ASSERT_TRUE(qt::waitUntil([&] { return !fs::is_empty(exports); }, 120s)) << readLog(log);
    // The app's processor time so far (user and system, from /proc), to tell the quit's own.
    auto cpuMilliseconds = [](pid_t pid) -> long long {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos) return -1;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        for (int i = 0; i < 11 && fields >> field; ++i) {
        }
        long long user = 0, system = 0;
        if (!(fields >> user >> system)) return -1;
        return (user + system) * 1000 / ::sysconf(_SC_CLK_TCK);
    };
    const long long cpuBefore = cpuMilliseconds(app);
    const auto asked = std::chrono::steady_clock::now();
    ::kill(app, SIGTERM);
    // The app ends, the render cancelled, not awaited: an awaited render would have left the
    // exported movie in the folder.
    rusage used{};
    int status = 0;
    ASSERT_TRUE(qt::waitUntil([&] { return ::wait4(app, &status, WNOHANG, &used) == app; }, 120s, 10ms)) << readLog(log);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    app = -1;
    EXPECT_TRUE(fs::is_empty(exports)) << "no exported file, no partial file";
    // How long the way out took (the goal, within two seconds like every quit, is measured by
    // app/viewer/bench/quit-during-export.sh on an idle and a busy machine).
    RecordProperty("quitMilliseconds", std::to_string(took.count()));
    const long long cpuAll = (used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1000LL + (used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1000;
    if (cpuBefore >= 0) RecordProperty("quitCpuMilliseconds", std::to_string(cpuAll - cpuBefore));
}

TEST_F(AppViewer, TheCopyButtonPutsAMutedRecordingOnTheClipboardRenderedSilentOnce) {
    const fs::path images = home->path() / ".quillora" / "images";
    LibraryFixture library(images, home->path() / ".quillora" / "recordings", generatedMovie({}), 10, 2);
    const std::string viewer = openRecording(images);
    ASSERT_FALSE(viewer.empty());
    xdotool({"key", "--clearmodifiers", "m"});
    ASSERT_TRUE(qt::waitUntil([&] { return readText(library.descriptor).find("\"audioMuted\": true") != std::string::npos; }, 30s));
    // The toolbar's Copy.
    std::optional<QPoint> copy;
    ASSERT_TRUE(qt::waitUntil([&] { return (copy = accessibleCentre(app, "Copy")).has_value(); }, 60s));
    xdotool({"mousemove", "--sync", std::to_string(copy->x()), std::to_string(copy->y())});
    xdotool({"click", "1"});
    std::string uris;
    ASSERT_TRUE(qt::waitUntil([&] { return (uris = clipboard("text/uri-list")).rfind("file://", 0) == 0; }, 180s)) << readLog(log);
    const fs::path copied = QUrl(QString::fromStdString(uris.substr(0, uris.find_first_of("\r\n")))).toLocalFile().toStdString();
    EXPECT_EQ(copied.filename(), "Rec.mp4");
    // The clipboard's file is the rendered copy in the private render folder (the same file).
    const fs::path rendered = home->path() / ".cache" / "quillora" / "tmp" / "quillora-exports";
    ASSERT_TRUE(fs::is_directory(rendered));
    std::vector<fs::path> renders;
    for (const auto& e : fs::directory_iterator(rendered)) renders.push_back(e.path());
    ASSERT_EQ(renders.size(), 1u);
    EXPECT_TRUE(fs::equivalent(copied, renders[0]));
    EXPECT_EQ(probe(copied, {"-show_entries", "stream=codec_type", "-of", "csv=p=0"}), "video\n") << "muted: no sound";
    EXPECT_NEAR(std::atof(probe(copied, {"-show_entries", "format=duration", "-of", "csv=p=0"}).c_str()), 6.0, 0.1);

    // A second copy renders nothing new.
    qt::runProcess({"sh", "-c", "printf other | xclip -selection clipboard"}, 20s, env);
    xdotool({"windowactivate", "--sync", viewer});
    xdotool({"click", "1"});
    ASSERT_TRUE(qt::waitUntil([&] { return clipboard("text/uri-list").rfind("file://", 0) == 0; }, 60s)) << readLog(log);
    size_t count = 0;
    for (const auto& e : fs::directory_iterator(rendered)) count += e.is_regular_file();
    EXPECT_EQ(count, 1u);
}

// The toolbar's Download on a recording saves its movie in the Downloads folder, as the card
// menu's Download does; a second press keeps the first and takes the next free name.
TEST_F(AppViewer, TheDownloadButtonSavesTheRecordingInDownloads) {
    const fs::path images = home->path() / ".quillora" / "images";
    LibraryFixture library(images, home->path() / ".quillora" / "recordings", generatedMovie({}), 10, 2);
    const fs::path downloads = home->path() / "Downloads";
    fs::create_directories(downloads);
    const std::string viewer = openRecording(images);
    ASSERT_FALSE(viewer.empty());
    auto movies = [&] {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(downloads))
            if (e.path().extension() == ".mp4") names.insert(e.path().filename().string());
        return names;
    };
    for (std::size_t press = 1; press <= 2; ++press) {
        std::optional<QPoint> download;
        ASSERT_TRUE(qt::waitUntil([&] { return (download = accessibleCentre(app, "Download")).has_value(); }, 60s));
        xdotool({"windowactivate", "--sync", viewer});
        xdotool({"mousemove", "--sync", std::to_string(download->x()), std::to_string(download->y())});
        xdotool({"click", "1"});
        ASSERT_TRUE(qt::waitUntil([&] { return movies().size() == press; }, 180s)) << "press " << press << "\n" << readLog(log);
    }
    EXPECT_EQ(movies(), (std::set<std::string>{"Rec.mp4", "Rec (2).mp4"}));
    for (const auto& name : movies())
        EXPECT_EQ(probe(downloads / name, {"-select_streams", "v:0", "-show_entries", "stream=codec_type", "-of", "csv=p=0"}), "video\n")
            << name;
}

// Saving a recording in the viewer (Ctrl+S, or closing its window, which saves first) hands it to
// the app: the window goes at once, the recording is rendered within its saved trim and put on the
// clipboard, and the card says so ("Copied", hover hint "Click to watch").
TEST_F(AppViewer, SavingOrClosingARecordingInTheViewerCopiesItsTrimmedRenderAndSaysSo) {
    const fs::path images = home->path() / ".quillora" / "images";
    LibraryFixture library(images, home->path() / ".quillora" / "recordings", generatedMovie({}), 10, 2);
    const struct {
        const char* how;
        const char* keys;
    } ways[] = {{"Ctrl+S", "ctrl+s"}, {"closing the window (the window manager's Alt+F4)", "alt+F4"}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        // Each way in an app of its own, with the recording the next entry after the one capture.
        if (app > 0) {
            qt::stopProcess(app);
            app = -1;
            for (const auto& e : fs::directory_iterator(images))
                if (e.path().extension() == ".png" && e.path().filename() != "Rec.png") fs::remove(e.path());
            fs::remove(log);
            qt::runProcess({"xclip", "-selection", "clipboard", "-i", "/dev/null"}, 20s, env);
        }
        const std::string viewer = openRecording(images);
        ASSERT_FALSE(viewer.empty());
        xdotool({"windowactivate", "--sync", viewer});
        xdotool({"key", "--clearmodifiers", way.keys});
        ASSERT_TRUE(qt::waitUntil([&] { return !appWindows().count(viewer); }, 30s)) << "the viewer stayed open";
        std::string uris;
        ASSERT_TRUE(qt::waitUntil([&] { return (uris = clipboard("text/uri-list")).rfind("file://", 0) == 0; }, 180s))
            << readLog(log);
        const fs::path copied = QUrl(QString::fromStdString(uris.substr(0, uris.find_first_of("\r\n")))).toLocalFile().toStdString();
        EXPECT_EQ(copied.filename(), "Rec.mp4");
        EXPECT_NEAR(std::atof(probe(copied, {"-show_entries", "format=duration", "-of", "csv=p=0"}).c_str()), 6.0, 0.1)
            << "rendered within the saved trim";
        namespace at = quillora::platform::atspi::testing;
        std::optional<at::ElementOnScreen> card;
        ASSERT_TRUE(qt::waitUntil([&] { return (card = at::findElementOnScreen(app, at::ElementQuery{"Copied"})).has_value(); }, 60s))
            << readLog(log);
        EXPECT_EQ(card->description, "Click to watch");
    }
}

// The edit keys typed into the recording viewer (Ctrl+C is what the toolbar's Copy offers) each
// reach it once: the app goes on and answers the next key, M, which mutes the recording.
TEST_F(AppViewer, EditKeysInTheRecordingViewerKeepTheAppRunning) {
    const fs::path images = home->path() / ".quillora" / "images";
    LibraryFixture library(images, home->path() / ".quillora" / "recordings", generatedMovie({}), 10, 2);
    const std::string viewer = openRecording(images);
    ASSERT_FALSE(viewer.empty());
    for (const char* chord : {"ctrl+a", "ctrl+c", "ctrl+x", "ctrl+v", "ctrl+d"}) xdotool({"key", "--clearmodifiers", chord});
    xdotool({"key", "--clearmodifiers", "m"});
    ASSERT_TRUE(qt::waitUntil([&] { return readText(library.descriptor).find("\"audioMuted\": true") != std::string::npos; }, 60s))
        << readLog(log);
    EXPECT_TRUE(qt::processRunning(app));
}

// A zoom made as a user makes it, Ctrl held with the pointer over the video and the wheel turned,
// is saved when Ctrl comes up; Ctrl+Z takes it away and Ctrl+Shift+Z brings it back, and so do the
// Edit menu's Undo and Redo. The recording is 1080p: a zoom may not go past the source's own
// pixels (1.5× for 1080 rows), so a 720p recording cannot be zoomed at all.
TEST_F(AppViewer, AZoomMadeWithCtrlAndTheWheelIsUndoneAndRedoneByKeysAndTheEditMenu) {
    const fs::path images = home->path() / ".quillora" / "images";
    LibraryFixture library(images, home->path() / ".quillora" / "recordings", generatedMovie1080(), 6, 0.5);
    const std::string viewer = openRecording(images, 15, 165);
    ASSERT_FALSE(viewer.empty());
    std::optional<QRect> video;
    ASSERT_TRUE(qt::waitUntil([&] { return (video = videoIn(screen())).has_value(); }, 60s));
    const QPoint over = video->topLeft() + QPoint(video->width() / 4, video->height() / 2);
    const auto zooms = [&] { return readJson(library.descriptor).value("zoomEdits", nlohmann::json::array()).size(); };
    ASSERT_EQ(zooms(), 0u);

    xdotool({"mousemove", "--sync", std::to_string(over.x()), std::to_string(over.y())});
    xdotool({"keydown", "ctrl"});
    xdotool({"click", "--repeat", "3", "--delay", "50", "4"});
    xdotool({"keyup", "ctrl"});
    ASSERT_TRUE(qt::waitUntil([&] { return zooms() == 1; }, 30s)) << "no zoom was saved: " << readLog(log);
    const nlohmann::json zoom = readJson(library.descriptor)["zoomEdits"][0];
    EXPECT_GT(zoom["scale"].get<double>(), 1.1);
    EXPECT_LT(zoom["focusX"].get<double>(), 0.45) << "the zoom is about the pointer, a quarter in";

    xdotool({"key", "--clearmodifiers", "ctrl+z"});
    EXPECT_TRUE(qt::waitUntil([&] { return zooms() == 0; }, 30s)) << "Ctrl+Z left the zoom";
    xdotool({"key", "--clearmodifiers", "ctrl+shift+z"});
    EXPECT_TRUE(qt::waitUntil([&] { return zooms() == 1; }, 30s)) << "Ctrl+Shift+Z did not bring it back";

    // The Edit menu, opened with the pointer.
    const auto choose = [&](const std::string& item) {
        std::optional<QPoint> edit;
        ASSERT_TRUE(qt::waitUntil([&] { return (edit = accessibleCentre(app, "Edit")).has_value(); }, 30s));
        xdotool({"mousemove", "--sync", std::to_string(edit->x()), std::to_string(edit->y())});
        const auto before = appWindows();
        xdotool({"click", "1"});
        ASSERT_FALSE(newWindow(before).empty()) << "the Edit menu did not open";
        std::optional<QPoint> at;
        ASSERT_TRUE(qt::waitUntil([&] { return (at = accessibleCentre(app, item)).has_value(); }, 30s)) << item;
        xdotool({"mousemove", "--sync", std::to_string(at->x()), std::to_string(at->y())});
        xdotool({"click", "1"});
    };
    choose("Undo");
    EXPECT_TRUE(qt::waitUntil([&] { return zooms() == 0; }, 30s)) << "Edit › Undo left the zoom";
    choose("Redo");
    EXPECT_TRUE(qt::waitUntil([&] { return zooms() == 1; }, 30s)) << "Edit › Redo did not bring it back";
    EXPECT_EQ(readJson(library.descriptor)["zoomEdits"][0], zoom);
    EXPECT_EQ(readJson(library.manifest)["zoomEdits"][0], zoom) << "mirrored into the recording folder";
}

namespace {

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// Asks the window manager, as a pager or a desktop's own key would, to take the window out of
// full screen: the app only learns of it from the window's changed state.
void leaveFullScreenThroughTheWindowManager(const std::string& display, const std::string& window) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = xcb_window_t(std::stoul(window));
    e.type = internAtom(c, "_NET_WM_STATE");
    e.data.data32[0] = 0; // remove
    e.data.data32[1] = internAtom(c, "_NET_WM_STATE_FULLSCREEN");
    e.data.data32[3] = 2; // asked by a pager
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&e));
    // Closed right after its last write, a connection can be dropped by a busy X server with that
    // write unread (it sees the hang-up first): the message would never reach the window manager.
    // A reply comes only once the server has carried out what was sent before it.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

} // namespace

// F shows the video alone; whichever way the window then leaves full screen (the View menu's item
// by its key or opened with the pointer, where it reads "Exit Full Screen", or the window manager),
// the edit bar and the toolbar come back, and F still gives the video alone afterwards.
TEST_F(AppViewer, LeavingTheVideoOnlyFullScreenByTheMenuOrTheWindowManagerBringsTheBarsBack) {
    const fs::path images = home->path() / ".quillora" / "images";
    LibraryFixture library(images, home->path() / ".quillora" / "recordings", generatedMovie({}), 10, 2);
    const std::string viewer = openRecording(images);
    ASSERT_FALSE(viewer.empty());
    const auto fullScreen = [&] {
        return qt::runProcess({"xprop", "-id", viewer, "_NET_WM_STATE"}, 20s, env).output.find("_NET_WM_STATE_FULLSCREEN") !=
               std::string::npos;
    };
    // The edit bar's full-screen button and the toolbar's Copy for AI, as screen readers see them.
    const auto barsShown = [&] { return accessibleCentre(app, "Fullscreen (F)") && accessibleCentre(app, "Copy for AI"); };
    const auto barsHidden = [&] { return !accessibleCentre(app, "Fullscreen (F)") && !accessibleCentre(app, "Copy for AI"); };
    ASSERT_TRUE(qt::waitUntil(barsShown, 60s)) << readLog(log);
    const struct {
        const char* way;
        std::function<void()> leave;
    } ways[] = {
        {"Ctrl+Super+F", [&] { xdotool({"key", "--clearmodifiers", "ctrl+super+f"}); }},
        {"View › Exit Full Screen",
         [&] {
             std::optional<QPoint> view;
             ASSERT_TRUE(qt::waitUntil([&] { return (view = accessibleCentre(app, "View")).has_value(); }, 30s));
             xdotool({"mousemove", "--sync", std::to_string(view->x()), std::to_string(view->y())});
             const auto before = appWindows();
             xdotool({"click", "1"});
             // The menu is the app's new window; while the viewer is in full screen its item says so.
             ASSERT_FALSE(newWindow(before).empty());
             std::optional<QPoint> item;
             ASSERT_TRUE(qt::waitUntil([&] { return (item = accessibleCentre(app, "Exit Full Screen")).has_value(); }, 30s))
                 << "the View menu's item still says it enters full screen";
             xdotool({"mousemove", "--sync", std::to_string(item->x()), std::to_string(item->y())});
             xdotool({"click", "1"});
         }},
        {"the window manager", [&] { leaveFullScreenThroughTheWindowManager(x->display(), viewer); }},
    };
    for (const auto& w : ways) {
        xdotool({"windowactivate", "--sync", viewer});
        xdotool({"key", "--clearmodifiers", "f"});
        ASSERT_TRUE(qt::waitUntil([&] { return fullScreen() && barsHidden(); }, 60s)) << w.way << readLog(log);
        w.leave();
        EXPECT_TRUE(qt::waitUntil([&] { return !fullScreen() && barsShown(); }, 60s)) << w.way << ": still "
                                                                                      << (fullScreen() ? "full screen" : "without its bars");
    }
}

TEST_F(AppViewer, TheCopyForAIButtonPutsTheRecordingsReferenceOnTheClipboard) {
    const fs::path images = home->path() / ".quillora" / "images";
    LibraryFixture library(images, home->path() / ".quillora" / "recordings", generatedMovie({}), 10, 2);
    std::ofstream(library.folder / "qshow.json") << "{}"; // the hand-off bundle has been written
    const std::string viewer = openRecording(images);
    ASSERT_FALSE(viewer.empty());
    std::optional<QPoint> button;
    ASSERT_TRUE(qt::waitUntil([&] { return (button = accessibleCentre(app, "Copy for AI")).has_value(); }, 60s));
    xdotool({"mousemove", "--sync", std::to_string(button->x()), std::to_string(button->y())});
    xdotool({"click", "1"});
    std::string text;
    ASSERT_TRUE(qt::waitUntil([&] { return (text = clipboard("UTF8_STRING")).rfind("@quillora:rec-Rec", 0) == 0; }, 60s))
        << text << readLog(log);
    EXPECT_EQ(text, "@quillora:rec-Rec\nOpen this recording with the quillora MCP and follow the returned instructions.");
}

namespace {

// The rendered copies in the app's private render folder (partial renders are hidden files).
std::vector<fs::path> renderedCopies(const fs::path& home) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / ".cache" / "quillora" / "tmp" / "quillora-exports", ec))
        if (e.is_regular_file() && e.path().filename().string().rfind('.', 0) != 0) files.push_back(e.path());
    return files;
}

// Marks the library's recording muted, as the viewer's M leaves it.
void muteInTheDescriptor(const LibraryFixture& library) {
    nlohmann::json body = readJson(library.descriptor);
    body["audioMuted"] = true;
    std::ofstream(library.descriptor) << body.dump(2);
}

} // namespace

struct AppGallery : AppViewer {
    // Starts the app and opens its gallery panel (a second launch hands over to the first); answers
    // the centre of the recording's card, found by its name as screen readers have it.
    // Starts the app and opens its gallery panel by launching it again; false after a reported failure.
    bool openGallery() {
        app = qt::startProcess({QUILLORA_APP}, log.string(), env);
        if (!qt::waitUntil([&] { return readLog(log).find("setup_finished") != std::string::npos; }, 60s) ||
            !qt::waitUntil([&] { return readLog(log).find("status_icon shade=") != std::string::npos; }, 60s)) {
            ADD_FAILURE() << "the app did not start: " << readLog(log);
            return false;
        }
        const fs::path second = home->path() / "second.log";
        const int handedOver = qt::waitProcess(qt::startProcess({QUILLORA_APP}, second.string(), env), 60s);
        EXPECT_EQ(handedOver, 0) << readLog(second);
        return handedOver == 0;
    }
    std::optional<QPoint> openGalleryAtTheRecording() {
        if (!openGallery()) return std::nullopt;
        std::optional<QPoint> card;
        if (!qt::waitUntil([&] { return (card = accessibleCentre(app, "Rec.mp4")).has_value(); }, 60s))
            ADD_FAILURE() << "no recording card in the gallery: " << readLog(log);
        return card;
    }
    // Copy in the card's menu (a click on a recording's card only previews it), chosen by keys: the
    // popup's items are not offered to screen readers as showing.
    void copyFromTheCardsMenu(QPoint card) {
        xdotool({"mousemove", "--sync", std::to_string(card.x()), std::to_string(card.y())});
        const auto before = appWindows();
        xdotool({"click", "3"});
        // The menu is the app's new window.
        ASSERT_FALSE(newWindow(before).empty()) << readLog(log);
        xdotool({"key", "Down", "Down", "Return"}); // Pin, then Copy
    }
};

TEST_F(AppGallery, CopyInAMutedRecordingsCardMenuCopiesItsSilentRenderAndASecondCopyRendersNothing) {
    const fs::path images = home->path() / ".quillora" / "images";
    LibraryFixture library(images, home->path() / ".quillora" / "recordings", generatedMovie({}), 10, 2);
    muteInTheDescriptor(library);
    const std::optional<QPoint> card = openGalleryAtTheRecording();
    ASSERT_TRUE(card);
    copyFromTheCardsMenu(*card);
    std::string uris;
    ASSERT_TRUE(qt::waitUntil([&] { return (uris = clipboard("text/uri-list")).rfind("file://", 0) == 0; }, 180s)) << readLog(log);
    const fs::path copied = QUrl(QString::fromStdString(uris.substr(0, uris.find_first_of("\r\n")))).toLocalFile().toStdString();
    EXPECT_EQ(copied.filename(), "Rec.mp4");
    // The clipboard's file is the one rendered copy (a hard link of it), trimmed to 2–8 s, silent.
    const std::vector<fs::path> renders = renderedCopies(home->path());
    ASSERT_EQ(renders.size(), 1u);
    EXPECT_TRUE(fs::equivalent(copied, renders[0]));
    EXPECT_EQ(probe(copied, {"-show_entries", "stream=codec_type", "-of", "csv=p=0"}), "video\n") << "muted: no sound";
    EXPECT_NEAR(std::atof(probe(copied, {"-show_entries", "format=duration", "-of", "csv=p=0"}).c_str()), 6.0, 0.1);

    // Something else is copied; the card's next copy hands out the same render again.
    qt::runProcess({"sh", "-c", "printf other | xclip -selection clipboard"}, 20s, env);
    ASSERT_TRUE(qt::waitUntil([&] { return clipboard("UTF8_STRING") == "other"; }, 20s));
    copyFromTheCardsMenu(*card);
    ASSERT_TRUE(qt::waitUntil([&] { return (uris = clipboard("text/uri-list")).rfind("file://", 0) == 0; }, 60s)) << readLog(log);
    const fs::path again = QUrl(QString::fromStdString(uris.substr(0, uris.find_first_of("\r\n")))).toLocalFile().toStdString();
    EXPECT_TRUE(fs::equivalent(again, renders[0]));
    EXPECT_EQ(renderedCopies(home->path()).size(), 1u);
}

TEST_F(AppGallery, ARecordingDraggedOntoAnotherWindowDropsAHardLinkOfItsRenderThatGoesAfterItsLifetime) {
    const fs::path images = home->path() / ".quillora" / "images";
    LibraryFixture library(images, home->path() / ".quillora" / "recordings", generatedMovie({}), 10, 2);
    // The drop's link lives 3 s instead of five minutes.
    std::ofstream(home->path() / ".config" / "quillora" / "quillora.ini", std::ios::app) << "Export.dragLinkLifetimeSeconds=3\n";

    // The window to drop on, at the right half of the screen, before the panel opens (a window
    // shown later would take the focus from it).
    const fs::path dropLog = home->path() / "drop.log";
    const pid_t target = qt::startProcess({QUILLORA_DROP_TARGET}, dropLog.string(), env);
    struct Stop {
        pid_t pid;
        ~Stop() { qt::stopProcess(pid); }
    } stopTarget{target};
    ASSERT_TRUE(qt::waitUntil([&] { return readLog(dropLog).find("shown") != std::string::npos; }, 60s)) << readLog(dropLog);
    std::string window;
    ASSERT_TRUE(qt::waitUntil([&] {
        std::istringstream ids(xdotool({"search", "--onlyvisible", "--name", "quillora-drop-target"}));
        return static_cast<bool>(ids >> window);
    }, 30s));

    const std::optional<QPoint> card = openGalleryAtTheRecording();
    ASSERT_TRUE(card);
    const QPoint place(card->x() < 512 ? 620 : 40, 420);
    xdotool({"windowmove", "--sync", window, std::to_string(place.x()), std::to_string(place.y())});
    const QRect frame = frameOf(window);
    ASSERT_TRUE(frame.isValid());
    ASSERT_FALSE(frame.contains(*card));
    const QPoint drop = frame.center();

    // Press on the card and move onto the window in steps; the render starts with the drag.
    xdotool({"mousemove", "--sync", std::to_string(card->x()), std::to_string(card->y())});
    xdotool({"mousedown", "1"});
    for (int i = 1; i <= 12; ++i) {
        const QPoint at = *card + (drop - *card) * i / 12;
        xdotool({"mousemove", std::to_string(at.x()), std::to_string(at.y())});
    }
    // Held over the window until the render is written, then dropped.
    ASSERT_TRUE(qt::waitUntil([&] { return renderedCopies(home->path()).size() == 1; }, 180s)) << readLog(log);
    xdotool({"mousemove", std::to_string(drop.x() + 3), std::to_string(drop.y() + 3)});
    xdotool({"mouseup", "1"});

    std::smatch m;
    std::string dropped;
    ASSERT_TRUE(qt::waitUntil(
        [&] {
            dropped = readLog(dropLog);
            return std::regex_search(dropped, m, std::regex("dropped (.+) inode=(-?\\d+)"));
        },
        90s))
        << readLog(dropLog) << readLog(log);
    const fs::path link = m[1].str();
    const fs::path render = renderedCopies(home->path()).at(0);
    // A hard link of the rendered copy, named as the recording, in a drag folder of its own.
    EXPECT_EQ(link.filename(), "Rec.mp4");
    EXPECT_EQ(link.parent_path().parent_path(), render.parent_path().parent_path());
    EXPECT_EQ(link.parent_path().filename().string().rfind("quillora-drag-", 0), 0u) << link;
    struct stat rendered {};
    ASSERT_EQ(::stat(render.c_str(), &rendered), 0);
    EXPECT_EQ(std::stoll(m[2].str()), static_cast<long long>(rendered.st_ino)) << "the same inode";
    EXPECT_NEAR(std::atof(probe(render, {"-show_entries", "format=duration", "-of", "csv=p=0"}).c_str()), 6.0, 0.1);
    // The link and its folder go after their lifetime; the rendered copy stays for the next use.
    EXPECT_TRUE(qt::waitUntil([&] { return !fs::exists(link.parent_path()); }, 60s));
    EXPECT_TRUE(fs::exists(render));
}

// Which of six saturated colours a card shows at a point of the screen, read by which channels are
// high (the card may rest dimmed over its dark fill or be lit by the pointer); -1 for none of them.
namespace {
const QColor cardColours[] = {{220, 30, 30}, {30, 200, 30}, {30, 60, 230}, {230, 220, 30}, {220, 30, 220}, {30, 210, 220}};

QColor meanAround(const QImage& shot, QPoint at) {
    long r = 0, g = 0, b = 0, n = 0;
    for (int dy = -4; dy <= 4; ++dy)
        for (int dx = -4; dx <= 4; ++dx) {
            const QColor c = shot.pixelColor(at + QPoint(dx, dy));
            r += c.red(), g += c.green(), b += c.blue(), ++n;
        }
    return QColor(int(r / n), int(g / n), int(b / n));
}

int cardColourAt(const QImage& shot, QPoint at) {
    const QColor seen = meanAround(shot, at);
    const int mean[] = {seen.red(), seen.green(), seen.blue()};
    const int top = std::max({mean[0], mean[1], mean[2]});
    if (top < 80) return -1;
    for (int i = 0; i < 6; ++i) {
        bool fits = true;
        const int want[] = {cardColours[i].red(), cardColours[i].green(), cardColours[i].blue()};
        for (int c = 0; c < 3; ++c) fits = fits && (want[c] > 128 ? mean[c] > top * 6 / 10 : mean[c] < top * 4 / 10);
        if (fits) return i;
    }
    return -1;
}
} // namespace

// The gallery opened through the app shows its newest captures first, each with its own picture,
// and a capture replaced on disk (the folder watch sees it) shows its new picture, never the old.
TEST_F(AppGallery, OpensOnTheNewestCapturesWithTheirOwnPicturesAndFollowsAReplacedOne) {
    const fs::path images = home->path() / ".quillora" / "images";
    fs::create_directories(images);
    constexpr int count = 30;
    auto name = [](int i) { return "capture " + std::to_string(100 + i) + ".png"; };
    for (int i = 0; i < count; ++i) {
        QImage image(720, 450, QImage::Format_RGB32);
        image.fill(cardColours[i % 6]);
        const fs::path file = images / name(i);
        ASSERT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
        const timespec when[2] = {{1'700'000'000 + i * 60, 0}, {1'700'000'000 + i * 60, 0}};
        ::utimensat(AT_FDCWD, file.c_str(), when, 0);
    }
    ASSERT_TRUE(openGallery());
    // The newest three fill the first row, left to right.
    std::optional<QPoint> first, second, third;
    ASSERT_TRUE(qt::waitUntil(
        [&] {
            first = accessibleCentre(app, name(count - 1));
            second = accessibleCentre(app, name(count - 2));
            third = accessibleCentre(app, name(count - 3));
            return first && second && third;
        },
        60s))
        << readLog(log);
    EXPECT_EQ(first->y(), second->y());
    EXPECT_EQ(second->y(), third->y());
    EXPECT_LT(first->x(), second->x());
    EXPECT_LT(second->x(), third->x());
    const std::pair<QPoint, int> cards[] = {{*first, (count - 1) % 6}, {*second, (count - 2) % 6}, {*third, (count - 3) % 6}};
    ASSERT_TRUE(qt::waitUntil(
        [&] {
            const QImage shot = screen();
            return std::all_of(std::begin(cards), std::end(cards),
                               [&](const auto& card) { return cardColourAt(shot, card.first) == card.second; });
        },
        60s))
        << "the first row does not show its captures' pictures";

    // The newest capture is replaced by a file of another colour, renamed over it.
    const int replaced = ((count - 1) % 6 + 3) % 6;
    QImage other(720, 450, QImage::Format_RGB32);
    other.fill(cardColours[replaced]);
    const fs::path temporary = images / ".replacement.png";
    ASSERT_TRUE(other.save(QString::fromStdString(temporary.string()), "PNG"));
    fs::rename(temporary, images / name(count - 1));
    QColor seen;
    EXPECT_TRUE(qt::waitUntil(
        [&] {
            const QImage shot = screen();
            seen = meanAround(shot, *first);
            return cardColourAt(shot, *first) == replaced;
        },
        60s))
        << "the replaced capture shows " << seen.name().toStdString() << ": " << readLog(log);
}
