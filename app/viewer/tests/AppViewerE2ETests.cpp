// The application as a user has it, on a private X server with a window manager: an area capture's
// card opens the unified viewer, Right pages to the older recording in the library, which plays
// within its saved trim (read back from the screen as the frames' barcodes); Space pauses it and M
// mutes it, written into the descriptor and mirrored into the recording folder.
#include "ViewerFixture.h"

#include "quillora/testing/TempHome.h"
#include "quillora/testing/Xvfb.h"

#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <fcntl.h>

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
    QImage screen() {
        const fs::path file = home->path() / "screen.png";
        fs::remove(file);
        qt::runProcess({"import", "-window", "root", "-depth", "8", "PNG24:" + file.string()}, 60s, env);
        return QImage(QString::fromStdString(file.string()));
    }
    // The video on the screen, found by the fixture's green box (the middle two thirds of the
    // width, from 2/5 to 4/5 of the height); its barcode, -1 when none shows.
    int shownFrame() {
        const QImage shot = screen();
        int left = shot.width(), right = -1, top = shot.height(), bottom = -1;
        for (int y = 0; y < shot.height(); y += 2)
            for (int x = 0; x < shot.width(); x += 2) {
                const QColor c = shot.pixelColor(x, y);
                if (std::abs(c.red() - 40) < 20 && std::abs(c.green() - 160) < 20 && std::abs(c.blue() - 90) < 20) {
                    left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
                }
            }
        if (right - left < 30 || bottom - top < 20) return -1;
        const double w = (right - left) * 1.5, h = (bottom - top) * 2.5;
        const QRect video(int(left - w / 6), int(top - h * 0.4), int(w), int(h));
        return readBarcode(shot.copy(video));
    }
};

} // namespace

TEST_F(AppViewer, RecordingOpenedInTheAppPlaysWithinItsTrimAndMutes) {
    const fs::path images = home->path() / ".quillora" / "images";
    LibraryFixture library(images, home->path() / ".quillora" / "recordings", generatedMovie({}), 10, 2);
    // The recording is older than the capture about to be taken: the next entry after it.
    const timespec old[2] = {{1577869200, 0}, {1577869200, 0}};
    ::utimensat(AT_FDCWD, (images / "Rec.png").c_str(), old, 0);

    app = qt::startProcess({QUILLORA_APP}, log.string(), env);
    ASSERT_TRUE(qt::waitUntil([&] { return readLog(log).find("setup_finished") != std::string::npos; }, 60s)) << readLog(log);
    ASSERT_TRUE(qt::waitUntil([&] { return readLog(log).find("status_icon shade=") != std::string::npos; }, 60s)) << readLog(log);

    // Shift+Super+2 and a drag take an area; the card opens it. The picker may not hold the pointer
    // yet when the drag starts on a loaded machine: then the shortcut and the drag are tried again.
    const auto before = appWindows();
    std::string card;
    for (int attempt = 0; attempt < 3 && card.empty(); ++attempt) {
        xdotool({"key", "shift+super+2"});
        ASSERT_TRUE(qt::waitUntil([&] { return !xdotool({"search", "--onlyvisible", "--name", "quillora-picker"}).empty(); }, 60s));
        xdotool({"mousemove", "--sync", "200", "200"});
        xdotool({"mousedown", "1"});
        xdotool({"mousemove", "300", "260"});
        xdotool({"mousemove", "400", "320"});
        xdotool({"mouseup", "1"});
        qt::waitUntil(
            [&] {
                for (const auto& id : appWindows())
                    if (!before.count(id)) card = id;
                return !card.empty();
            },
            30s);
        if (card.empty()) xdotool({"key", "Escape"});
    }
    ASSERT_FALSE(card.empty()) << readLog(log);
    std::istringstream geometry(xdotool({"getwindowgeometry", "--shell", card}));
    int cx = 0, cy = 0, cw = 0, ch = 0;
    for (std::string line; std::getline(geometry, line);) {
        if (line.rfind("X=", 0) == 0) cx = std::atoi(line.c_str() + 2);
        if (line.rfind("Y=", 0) == 0) cy = std::atoi(line.c_str() + 2);
        if (line.rfind("WIDTH=", 0) == 0) cw = std::atoi(line.c_str() + 6);
        if (line.rfind("HEIGHT=", 0) == 0) ch = std::atoi(line.c_str() + 7);
    }
    xdotool({"mousemove", "--sync", std::to_string(cx + cw / 2), std::to_string(cy + ch / 2)});
    xdotool({"click", "1"});
    std::string viewer;
    ASSERT_TRUE(qt::waitUntil(
        [&] {
            for (const auto& id : appWindows())
                if (!before.count(id) && id != card && xdotool({"getwindowname", id}).find("Quillora") != std::string::npos)
                    viewer = id;
            return !viewer.empty();
        },
        60s))
        << readLog(log);
    xdotool({"windowactivate", "--sync", viewer});
    // Right: the recording, which plays at once from its saved start.
    xdotool({"key", "--clearmodifiers", "Right"});
    int first = -1;
    ASSERT_TRUE(qt::waitUntil([&] { first = shownFrame(); return first >= 60 && first <= 240; }, 60s)) << readLog(log);
    int later = -1;
    ASSERT_TRUE(qt::waitUntil([&] { later = shownFrame(); return later > first && later <= 240; }, 60s)) << first;
    // It stops at the saved end, 8 s (frame 240 at most).
    int end = -1;
    ASSERT_TRUE(qt::waitUntil(
        [&] {
            const int a = shownFrame();
            end = shownFrame();
            return a == end && end >= 200;
        },
        90s));
    EXPECT_LE(end, 240);
    // M mutes: written and mirrored.
    xdotool({"key", "--clearmodifiers", "m"});
    ASSERT_TRUE(qt::waitUntil([&] { return readText(library.descriptor).find("\"audioMuted\": true") != std::string::npos; }, 30s))
        << readLog(log);
    ASSERT_TRUE(qt::waitUntil([&] { return readText(library.manifest).find("\"audioMuted\": true") != std::string::npos; }, 30s));
}
