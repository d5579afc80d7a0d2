// The loop a new user takes in the first minutes, driven through the running app on a private X
// server with a window manager and a tray host: the area shortcut, a drag, the card; a click on
// the card opens the capture; pen, rectangle and undo leave the canvas and the saved file showing
// the same marks; a tall capture from the library opens, takes a mark and is saved at full size.
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/PngCodec.h"
#include "quillora/platform/x11/SyntheticInput.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"
#include "quillora/testing/Xvfb.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

namespace platform = quillora::platform;
namespace qt = quillora::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string readLog(const fs::path& file) {
    try {
        return platform::readFile(file);
    } catch (...) {
        return {};
    }
}

std::vector<fs::path> captures(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder, ec))
        if (e.path().extension() == ".png") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
};

// The colour of the window the captures are taken from: a plain fill, so marks stand out.
constexpr std::uint8_t paperR = 0x40, paperG = 0x80, paperB = 0xc0; // far from the default red ink

bool isPaper(const std::uint8_t* p) {
    return std::abs(int(p[0]) - paperR) < 24 && std::abs(int(p[1]) - paperG) < 24 && std::abs(int(p[2]) - paperB) < 24;
}
// A mark: far from the paper colour (the edges of strokes blend into it and count as neither).
bool isInk(const std::uint8_t* p) {
    return std::abs(int(p[0]) - paperR) + std::abs(int(p[1]) - paperG) + std::abs(int(p[2]) - paperB) > 150;
}

class EverydayLoop : public ::testing::Test {
protected:
    void SetUp() override {
        x = std::make_unique<qt::Xvfb>(qt::Xvfb::Options{.width = 1024, .height = 768, .windowManager = true, .trayHost = true});
        home = std::make_unique<qt::TempHome>();
        env = {"DISPLAY=" + x->display(), "QT_QPA_PLATFORM=xcb", "LC_ALL=en_US.UTF-8", "TZ=UTC", "QUILLORA_LOG_PRIVATE=1"};
        fs::create_directories(home->path() / ".config" / "quillora");
        platform::writeFileAtomically(home->path() / ".config" / "quillora" / "quillora.ini",
                                      std::string_view("[General]\ncom.quillora.privacy.hasSeenUsageIntro.v2=true\n"));
        log = home->path() / "app.log";
        library = home->path() / ".quillora" / "images";
        connection = std::make_unique<platform::x11::X11Connection>(x->display());
        input = std::make_unique<platform::x11::SyntheticInput>(*connection);
    }
    void TearDown() override {
        if (app > 0) qt::stopProcess(app);
    }

    void launch() {
        app = qt::startProcess({QUILLORA_APP}, log.string(), env);
        ASSERT_TRUE(qt::waitUntil([&] { return readLog(log).find("setup_finished") != std::string::npos; }, 30s)) << readLog(log);
        ASSERT_TRUE(qt::waitUntil([&] { return readLog(log).find("status_icon shade=") != std::string::npos; }, 30s))
            << readLog(log);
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
    Box geometry(const std::string& id) {
        Box b;
        std::istringstream in(xdotool({"getwindowgeometry", "--shell", id}));
        for (std::string line; std::getline(in, line);) {
            auto value = [&](const char* key) { return std::atoi(line.substr(std::string(key).size()).c_str()); };
            if (line.rfind("X=", 0) == 0) b.x = value("X=");
            if (line.rfind("Y=", 0) == 0) b.y = value("Y=");
            if (line.rfind("WIDTH=", 0) == 0) b.width = value("WIDTH=");
            if (line.rfind("HEIGHT=", 0) == 0) b.height = value("HEIGHT=");
        }
        return b;
    }
    std::string windowName(const std::string& id) { return xdotool({"getwindowname", id}); }

    // A plain window of the paper colour, kept above the others.
    void showPaper(int left, int top, int width, int height) {
        xcb_connection_t* c = connection->get();
        xcb_window_t win = xcb_generate_id(c);
        std::uint32_t values[] = {(std::uint32_t(paperR) << 16) | (std::uint32_t(paperG) << 8) | paperB, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, win, connection->rootWindow(), std::int16_t(left), std::int16_t(top),
                          std::uint16_t(width), std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          connection->screen()->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, win);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        paper = win;
    }
    void hidePaper() {
        if (!paper) return;
        xcb_unmap_window(connection->get(), paper);
        std::free(xcb_get_input_focus_reply(connection->get(), xcb_get_input_focus(connection->get()), nullptr));
        paper = 0;
    }

    // The area picker holds the keyboard once it is ready for a drag.
    bool pickerReady() {
        xcb_connection_t* c = connection->get();
        auto* r = xcb_grab_keyboard_reply(
            c, xcb_grab_keyboard(c, 0, connection->rootWindow(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr);
        const bool held = r && r->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
        if (r && r->status == XCB_GRAB_STATUS_SUCCESS) xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        std::free(r);
        xcb_flush(c);
        return held && !xdotool({"search", "--onlyvisible", "--name", "quillora-picker"}).empty();
    }

    void drag(const std::vector<std::pair<int, int>>& path) {
        xdotool({"mousemove", "--sync", std::to_string(path.front().first), std::to_string(path.front().second)});
        xdotool({"mousedown", "1"});
        for (size_t i = 1; i < path.size(); ++i)
            xdotool({"mousemove", std::to_string(path[i].first), std::to_string(path[i].second)});
        xdotool({"mouseup", "1"});
    }
    // Keys go to the window that shows the capture, made active first (on a loaded machine the
    // window manager may still be handing the focus over).
    void key(const std::string& name) {
        if (!focusWindow.empty()) xdotool({"windowactivate", "--sync", focusWindow});
        xdotool({"key", "--clearmodifiers", name});
    }
    std::string focusWindow;
    // Ctrl+S until the file is rewritten: a key chord sent while the machine is very busy can reach
    // the window without its modifier, which saves nothing (and only picks a tool).
    // The save keeps the capture's modification time (its place in the gallery), so a rewrite is
    // told by the file's new identity: the atomic replace gives it a new file number.
    bool saveWithCtrlS(const fs::path& file) {
        auto inode = [&] {
            struct stat st {};
            return ::stat(file.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
        };
        const ino_t before = inode();
        for (int attempt = 0; attempt < 4; ++attempt) {
            key("ctrl+s");
            if (qt::waitUntil([&] { const ino_t now = inode(); return now != 0 && now != before; }, 20s)) return true;
        }
        return false;
    }

    platform::RgbaImage screen() {
        const fs::path file = home->path() / "screen.png";
        fs::remove(file);
        auto shot = qt::runProcess({"import", "-window", "root", "-depth", "8", "PNG24:" + file.string()}, 60s, env);
        EXPECT_EQ(shot.exitCode, 0);
        return platform::decodePngFile(file);
    }
    // The paper's picture inside a screenshot: the rows and columns of `within` that are mostly
    // the paper's colour (a stray pixel of that colour in an icon does not widen it).
    static Box paperBox(const platform::RgbaImage& shot, Box within) {
        const int x0 = std::max(0, within.x), y0 = std::max(0, within.y);
        const int x1 = std::min(shot.width, within.x + within.width), y1 = std::min(shot.height, within.y + within.height);
        if (x1 <= x0 || y1 <= y0) return {};
        std::vector<int> rows(size_t(y1 - y0)), columns(size_t(x1 - x0));
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (isPaper(shot.row(y) + 4 * x)) ++rows[size_t(y - y0)], ++columns[size_t(x - x0)];
        auto span = [](const std::vector<int>& counts, int origin) -> std::pair<int, int> {
            const int most = counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
            if (most < 8) return {0, -1};
            int first = -1, last = -1;
            for (size_t i = 0; i < counts.size(); ++i)
                if (counts[i] * 2 >= most) {
                    if (first < 0) first = int(i);
                    last = int(i);
                }
            return {origin + first, origin + last};
        };
        const auto [left, right] = span(columns, x0);
        const auto [top, bottom] = span(rows, y0);
        if (right < left || bottom < top) return {};
        return {left, top, right - left + 1, bottom - top + 1};
    }

    // Where the capture is shown once the window has settled (its opening zoom has ended): the same
    // box in two pictures of the screen in a row.
    Box settledPaper(Box within, int minimumSide) {
        Box last, now;
        EXPECT_TRUE(qt::waitUntil(
            [&] {
                now = paperBox(screen(), within);
                const bool same = !now.empty() && now.width >= minimumSide && now.height >= minimumSide && now.x == last.x &&
                                  now.y == last.y && now.width == last.width && now.height == last.height;
                last = now;
                return same;
            },
            30s));
        return now;
    }

    // Area capture through the shortcut: returns the new file and the card's window.
    std::pair<fs::path, std::string> captureArea(Box area) {
        const auto before = appWindows();
        const size_t filesBefore = captures(library).size();
        input->pressChord({"Shift_L", "Super_L", "2"});
        EXPECT_TRUE(qt::waitUntil([&] { return pickerReady(); }, 30s)) << readLog(log);
        drag({{area.x, area.y}, {area.x + area.width / 2, area.y + area.height / 2}, {area.x + area.width, area.y + area.height}});
        EXPECT_TRUE(qt::waitUntil([&] { return captures(library).size() > filesBefore; }, 30s)) << readLog(log);
        std::string card;
        EXPECT_TRUE(qt::waitUntil(
            [&] {
                for (const auto& id : appWindows())
                    if (!before.count(id)) card = id;
                return !card.empty();
            },
            15s))
            << "no card after the area capture\n"
            << readLog(log);
        fs::path newest;
        for (const auto& f : captures(library))
            if (newest.empty() || fs::last_write_time(f) > fs::last_write_time(newest)) newest = f;
        return {newest, card};
    }

    // Clicks the card and waits for the window that shows the capture.
    std::string openFromCard(const std::string& card, const fs::path& file) {
        const Box b = geometry(card);
        xdotool({"mousemove", "--sync", std::to_string(b.x + b.width / 2), std::to_string(b.y + b.height / 2)});
        xdotool({"click", "1"});
        const std::string stem = file.stem().string();
        std::string viewer;
        EXPECT_TRUE(qt::waitUntil(
            [&] {
                for (const auto& id : appWindows())
                    if (windowName(id).find(stem) != std::string::npos) viewer = id;
                return !viewer.empty();
            },
            20s))
            << "clicking the card opened nothing\n"
            << readLog(log);
        if (!viewer.empty()) xdotool({"windowactivate", "--sync", viewer});
        focusWindow = viewer;
        return viewer;
    }

    std::unique_ptr<qt::Xvfb> x;
    std::unique_ptr<qt::TempHome> home;
    std::vector<std::string> env;
    fs::path log, library;
    pid_t app = -1;
    std::unique_ptr<platform::x11::X11Connection> connection;
    std::unique_ptr<platform::x11::SyntheticInput> input;
    xcb_window_t paper = 0;
};

} // namespace

// Shift+Super+2, a drag, the card; a click on it opens the capture; a wave with the pen, a
// rectangle, Ctrl+Z: the screen shows the wave alone, and the file Ctrl+S writes shows the same.
TEST_F(EverydayLoop, AreaCaptureShowsTheCardWhichOpensTheCaptureAndUndoKeepsEarlierInk) {
    launch();
    showPaper(100, 150, 500, 400);
    auto [file, card] = captureArea({200, 250, 240, 160});
    ASSERT_FALSE(card.empty());
    EXPECT_NE(readLog(log).find("capture_end kind=region reason=saved"), std::string::npos) << readLog(log);
    hidePaper();

    const std::string viewer = openFromCard(card, file);
    ASSERT_FALSE(viewer.empty());
    const Box window = geometry(viewer);
    const auto original = platform::decodePngFile(file);

    // A wave across the upper half with the pen, then a rectangle in the lower half; the capture's
    // place is read again after each tool change (the tool rows change the canvas's size).
    key("p");
    Box shown = settledPaper(window, 100);
    ASSERT_FALSE(shown.empty());
    std::vector<std::pair<int, int>> wave;
    for (int i = 0; i <= 24; ++i)
        wave.emplace_back(shown.x + int(shown.width * (0.15 + 0.7 * i / 24.0)),
                          shown.y + int(shown.height * (0.3 + 0.12 * ((i % 4) < 2 ? 1 : -1))));
    drag(wave);
    key("r");
    shown = settledPaper(window, 100);
    drag({{shown.x + int(shown.width * 0.3), shown.y + int(shown.height * 0.65)},
          {shown.x + int(shown.width * 0.5), shown.y + int(shown.height * 0.75)},
          {shown.x + int(shown.width * 0.7), shown.y + int(shown.height * 0.85)}});
    key("ctrl+z");
    key("Escape");

    // What the canvas shows, mapped onto the image's pixels through where the capture is shown.
    platform::RgbaImage onScreen;
    auto inkRows = [&](const platform::RgbaImage& img, auto at) {
        int upper = 0, lower = 0;
        for (int y = 0; y < original.height; ++y)
            for (int x = 0; x < original.width; ++x)
                if (isInk(at(img, x, y))) (y < original.height / 2 ? upper : lower)++;
        return std::pair(upper, lower);
    };
    auto screenAt = [&](const platform::RgbaImage& img, int px, int py) {
        const double s = double(shown.width) / original.width;
        const int sx = std::min(img.width - 1, shown.x + int((px + 0.5) * s));
        const int sy = std::min(img.height - 1, shown.y + int((py + 0.5) * s));
        return img.row(sy) + 4 * sx;
    };
    // The screen settles after the undo; wait until the rectangle is gone from it.
    ASSERT_TRUE(qt::waitUntil(
        [&] {
            onScreen = screen();
            shown = paperBox(onScreen, window);
            return !shown.empty() && inkRows(onScreen, screenAt).second == 0;
        },
        20s))
        << "the rectangle stays on the canvas after Ctrl+Z (" << inkRows(onScreen, screenAt).second << " pixels)";
    const auto [screenUpper, screenLower] = inkRows(onScreen, screenAt);
    EXPECT_GT(screenUpper, 20) << "the wave vanished from the canvas with the rectangle's undo";

    ASSERT_TRUE(saveWithCtrlS(file)) << readLog(log);
    ASSERT_TRUE(qt::waitUntil([&] { return appWindows().count(viewer) == 0; }, 20s));
    const auto saved = platform::decodePngFile(file);
    ASSERT_EQ(saved.width, original.width);
    ASSERT_EQ(saved.height, original.height);
    const auto [fileUpper, fileLower] = inkRows(saved, [](const platform::RgbaImage& img, int px, int py) { return img.row(py) + 4 * px; });
    EXPECT_EQ(fileLower, 0) << "the saved file holds the undone rectangle";
    EXPECT_GT(fileUpper, 20) << "the saved file lost the wave";
    // Pixel by pixel, the file and the canvas agree on where ink is (stroke edges aside).
    int disagree = 0, ink = 0;
    for (int y = 0; y < saved.height; ++y)
        for (int x = 0; x < saved.width; ++x) {
            const bool a = isInk(saved.row(y) + 4 * x), b = isInk(screenAt(onScreen, x, y));
            const bool paperA = isPaper(saved.row(y) + 4 * x), paperB = isPaper(screenAt(onScreen, x, y));
            ink += a;
            if ((a && paperB) || (b && paperA)) ++disagree;
        }
    EXPECT_LT(disagree, std::max(10, ink / 10)) << "canvas and file differ at " << disagree << " of " << ink << " ink pixels";
}

// A capture of 2,560 x 14,000 pixels (an ordinary tall scrolling capture) opens, takes a mark and
// is written back at its full size.
TEST_F(EverydayLoop, TallCaptureOpensTakesAMarkAndSavesAtFullSize) {
    fs::create_directories(library);
    const fs::path tall = library / "Quillora 2020-01-01 at 9.00.00.000 AM.png";
    {
        platform::RgbaImage image(2560, 14000);
        for (int y = 0; y < image.height; ++y) {
            std::uint8_t* row = image.row(y);
            for (int x = 0; x < image.width; ++x) {
                row[4 * x] = paperR, row[4 * x + 1] = paperG, row[4 * x + 2] = paperB, row[4 * x + 3] = 255;
            }
        }
        const auto png = platform::encodePng(image);
        platform::writeFileAtomically(tall, std::as_bytes(std::span(png.data(), png.size())));
        const timespec old[2] = {{1577869200, 0}, {1577869200, 0}};
        ::utimensat(AT_FDCWD, tall.c_str(), old, 0);
    }
    launch();
    showPaper(100, 150, 500, 400);
    auto [file, card] = captureArea({200, 250, 240, 160});
    ASSERT_FALSE(card.empty());
    hidePaper();
    const std::string viewer = openFromCard(card, file);
    ASSERT_FALSE(viewer.empty());

    // The next capture in the library is the tall one.
    key("Right");
    const std::string tallStem = tall.stem().string();
    ASSERT_TRUE(qt::waitUntil([&] { return windowName(viewer).find(tallStem) != std::string::npos; }, 20s))
        << windowName(viewer) << "\n" << readLog(log);
    const Box window = geometry(viewer);
    const Box shown = settledPaper(window, 20);
    ASSERT_FALSE(shown.empty());

    key("r");
    const int cx = shown.x + shown.width / 2, cy = shown.y + shown.height / 2;
    drag({{cx - 40, cy - 40}, {cx, cy}, {cx + 40, cy + 40}});
    ASSERT_TRUE(saveWithCtrlS(tall)) << readLog(log);
    ASSERT_TRUE(qt::waitUntil([&] { return appWindows().count(viewer) == 0; }, 30s)) << readLog(log);
    const auto saved = platform::decodePngFile(tall);
    EXPECT_EQ(saved.width, 2560);
    EXPECT_EQ(saved.height, 14000);
    long inkPixels = 0;
    for (int y = 0; y < saved.height; y += 2)
        for (int x = 0; x < saved.width; x += 2) inkPixels += isInk(saved.row(y) + 4 * x);
    EXPECT_GT(inkPixels, 50) << "the mark is not in the saved file";
}

// The card of the last capture is still on screen (the pointer rests on it, so it stays) when the
// next one is taken: neither the full-screen shortcut nor an area dragged over the card shows any
// of its pixels. The paper covers the whole screen, so every pixel of both captures is paper.
TEST_F(EverydayLoop, CardOfTheLastCaptureNeverShowsInTheNext) {
    platform::writeFileAtomically(home->path() / ".config" / "quillora" / "quillora.ini",
                                  std::string_view("[General]\ncom.quillora.privacy.hasSeenUsageIntro.v2=true\n"
                                                   "hasCompletedWelcome=true\n"));
    launch();
    showPaper(0, 0, 1024, 768);
    // The app's windows before any capture (its tray icon): a card is any other. One card window
    // may carry the next capture's card too.
    const auto resting = appWindows();
    auto notPaper = [](const platform::RgbaImage& image, Box box) {
        int count = 0;
        for (int y = std::max(0, box.y); y < std::min(image.height, box.y + box.height); ++y)
            for (int x = std::max(0, box.x); x < std::min(image.width, box.x + box.width); ++x) {
                const std::uint8_t* p = image.row(y) + 4 * x;
                count += p[0] != paperR || p[1] != paperG || p[2] != paperB;
            }
        return count;
    };
    auto settledLines = [&] {
        const std::string text = readLog(log);
        size_t n = 0;
        for (size_t at = text.find("screen_settled how="); at != std::string::npos; at = text.find("screen_settled how=", at + 1))
            if (text.find("hidden=0", at) != text.find("hidden=", at)) ++n;
        return n;
    };
    // A full-screen capture through the shortcut; returns its card, with the pointer resting on it.
    auto fullScreenWithCard = [&](size_t files) {
        input->pressChord({"Shift_L", "Super_L", "1"});
        EXPECT_TRUE(qt::waitUntil([&] { return captures(library).size() == files; }, 30s)) << readLog(log);
        // The card: a window of the app's that was not there at rest. It leaves by itself after a
        // few seconds, so the pointer goes to it as soon as it is mapped (a few cheap looks at the
        // window list, where a screenshot each time could outlast the card on a busy machine).
        std::string card;
        Box box;
        EXPECT_TRUE(qt::waitUntil(
            [&] {
                for (const auto& id : appWindows())
                    if (!resting.count(id)) {
                        const Box b = geometry(id);
                        if (b.width > 0 && b.height > 0) {
                            card = id;
                            box = b;
                        }
                    }
                return !card.empty();
            },
            30s))
            << "no card after the capture\n"
            << readLog(log);
        if (card.empty()) return std::pair{card, box};
        // The pointer comes to rest on it, so it stays until the next capture (a pointer that was
        // there already when the card appeared does not count as resting on it).
        const int x = box.x + box.width / 2, y = box.y + box.height / 2;
        xdotool({"mousemove", "--sync", std::to_string(x - 40), std::to_string(y - 40)});
        xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
        // And it is drawn on the screen.
        EXPECT_TRUE(qt::waitUntil([&] { return appWindows().count(card) && notPaper(screen(), geometry(card)) > 0; }, 30s))
            << "the card never showed on the screen, or left with the pointer on it\n"
            << readLog(log);
        return std::pair{card, box};
    };

    auto [first, firstBox] = fullScreenWithCard(1);
    ASSERT_FALSE(first.empty());
    (void)firstBox;
    const size_t hiddenBefore = settledLines();
    auto [second, secondBox] = fullScreenWithCard(2);
    ASSERT_FALSE(second.empty());
    EXPECT_GT(settledLines(), hiddenBefore) << "the first card was not on screen at the second capture\n" << readLog(log);
    const auto files = captures(library);
    // Both captures: the first had no card of ours, the second had the first's on screen.
    for (const auto& f : files)
        EXPECT_EQ(notPaper(platform::decodePngFile(f), {0, 0, 1024, 768}), 0) << f << " shows something of ours";

    // An area over the second card, dragged after the area shortcut.
    const size_t hiddenBeforeArea = settledLines();
    const Box over{std::max(0, secondBox.x - 30), std::max(0, secondBox.y - 30), secondBox.width + 60, secondBox.height + 60};
    input->pressChord({"Shift_L", "Super_L", "2"});
    ASSERT_TRUE(qt::waitUntil([&] { return pickerReady(); }, 30s)) << readLog(log);
    const int right = std::min(over.x + over.width, 1023), bottom = std::min(over.y + over.height, 767);
    drag({{over.x, over.y}, {(over.x + right) / 2, (over.y + bottom) / 2}, {right, bottom}});
    ASSERT_TRUE(qt::waitUntil([&] { return captures(library).size() == 3; }, 30s)) << readLog(log);
    fs::path area;
    for (const auto& f : captures(library))
        if (std::find(files.begin(), files.end(), f) == files.end()) area = f;
    EXPECT_GT(settledLines(), hiddenBeforeArea) << "the card was not on screen when the area capture began\n" << readLog(log);
    const auto picture = platform::decodePngFile(area);
    EXPECT_GE(picture.width, right - over.x - 2) << "the area is not the one dragged";
    EXPECT_EQ(notPaper(picture, {0, 0, picture.width, picture.height}), 0) << "the area capture shows the card";
}
