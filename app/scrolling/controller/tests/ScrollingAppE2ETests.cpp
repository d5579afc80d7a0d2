// Shift+Super+7 in the real app on a private display with openbox, a tray host and a private
// accessibility bus: the page selector comes up, an area is dragged over a Qt QScrollArea's
// viewport, the app scrolls the pane by itself to its end, and the PNG in ~/.quillora/images
// equals the page (by the scroll bar's position with the bus on, by the wheel with it off).
// Escape mid-capture saves nothing and leaves no window of the app's on screen. The capture stage
// is checked on root screenshots, with picom and without.
#include "BrowserPage.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/PngCodec.h"
#include "quillora/platform/atspi/TestBus.h"
#include "quillora/platform/desktop/Compositor.h"
#include "quillora/platform/x11/SyntheticInput.h"
#include "quillora/platform/x11/WindowList.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"
#include "quillora/testing/Xvfb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace fs = std::filesystem;
namespace qt = quillora::testing;
namespace x11 = quillora::platform::x11;
using quillora::platform::RgbaImage;
using namespace std::chrono_literals;

namespace {

qt::Xvfb* display = nullptr;
quillora::platform::atspi::testing::TestBus* bus = nullptr;

std::string readText(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<fs::path> captures(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder, ec))
        if (e.path().extension() == ".png") out.push_back(e.path());
    return out;
}

// True once the file decodes as a picture (the app writes it while the test looks).
bool decodesWithin(const fs::path& file, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    return qt::waitUntil([&] {
        try {
            return quillora::platform::decodePngFile(file).height > 0;
        } catch (...) {
            return false;
        }
    }, deadline);
}

int windowPid(xcb_connection_t* c, xcb_window_t w) {
    static const char name[] = "_NET_WM_PID";
    auto* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    if (!a) return 0;
    const xcb_atom_t atom = a->atom;
    std::free(a);
    int pid = 0;
    if (auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom, XCB_ATOM_CARDINAL, 0, 1), nullptr)) {
        if (xcb_get_property_value_length(r) == 4) pid = static_cast<int>(*static_cast<std::uint32_t*>(xcb_get_property_value(r)));
        std::free(r);
    }
    return pid;
}

// Viewable windows of `pid` at the top of the tree (root children, or clients inside the window
// manager's frames), at least `minimum` pixels wide and high.
int shownWindows(int pid, int minimum) {
    x11::X11Connection conn;
    xcb_connection_t* c = conn.get();
    int found = 0;
    std::function<void(xcb_window_t, int)> visit = [&](xcb_window_t parent, int depth) {
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr);
        if (!tree) return;
        xcb_window_t* kids = xcb_query_tree_children(tree);
        const int n = xcb_query_tree_children_length(tree);
        for (int i = 0; i < n; ++i) {
            auto* attrs = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, kids[i]), nullptr);
            const bool viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attrs);
            if (!viewable) continue;
            if (windowPid(c, kids[i]) == pid) {
                auto* geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, kids[i]), nullptr);
                if (geo && geo->width >= minimum && geo->height >= minimum) ++found;
                std::free(geo);
            } else if (depth == 0) {
                visit(kids[i], 1);
            }
        }
        std::free(tree);
    };
    visit(conn.rootWindow(), 0);
    return found;
}

// One pixel of the screen, as the server shows it.
std::uint32_t screenPixel(int x, int y) {
    x11::X11Connection conn;
    auto* image = xcb_get_image_reply(conn.get(), xcb_get_image(conn.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, conn.rootWindow(), int16_t(x), int16_t(y), 1, 1, ~0u),
                                      nullptr);
    std::uint32_t v = 0;
    if (image && xcb_get_image_data_length(image) >= 4) std::memcpy(&v, xcb_get_image_data(image), 4);
    std::free(image);
    return v & 0xffffffu;
}

struct Fixture {
    fs::path dir;
    fs::path page, log, side;
    pid_t pid = -1;
    int vx = 0, vy = 0, vw = 0, vh = 0;
    int sx = 0, sy = 0, sw = 0, sh = 0; // the sidebar's viewport, with --sidebar
    // `sidebar`: none, "area" or "list" (a pane of its own left of the page).
    // `start`: the row the page is scrolled to once on screen (none: its top).
    // `video`: the first row and the height of a box that plays by itself (none: no such box).
    Fixture(const fs::path& where, int height, bool accessible, const std::string& sidebar = {}, std::optional<int> start = {},
            std::optional<std::pair<int, int>> video = {})
        : dir(where), page(where / "page.png"), log(where / "fixture.log"), side(where / "side.png") {
        std::vector<std::string> args{QUILLORA_SCROLL_FIXTURE, page.string(), "--height", std::to_string(height)};
        if (video) args.insert(args.end(), {"--video", std::to_string(video->first), std::to_string(video->second)});
        if (!accessible) args.push_back("--no-accessibility");
        if (start) args.insert(args.end(), {"--start", std::to_string(*start)});
        if (!sidebar.empty()) args.insert(args.end(), {"--sidebar", sidebar, side.string(), "--width", "700"});
        pid = qt::startProcess(args, log.string(), {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_QPA_PLATFORM=xcb"});
    }
    ~Fixture() { qt::stopProcess(pid); }
    bool ready() {
        return qt::waitUntil([&] {
            std::istringstream in(readText(log));
            std::string word;
            if (!((in >> word) && word == "fixture" && bool(in >> vx >> vy >> vw >> vh))) return false;
            std::string rest;
            std::getline(in, rest);
            if (const auto at = rest.find(" side "); at != std::string::npos) std::sscanf(rest.c_str() + at, " side %d %d %d %d", &sx, &sy, &sw, &sh);
            return true;
        }, 30s);
    }
};

class ScrollingApp : public ::testing::Test {
protected:
    void SetUp() override {
        home = std::make_unique<qt::TempHome>();
        env = {"DISPLAY=" + display->display(), "QT_QPA_PLATFORM=xcb", "LC_ALL=en_US.UTF-8", "TZ=UTC", "QUILLORA_LOG_PRIVATE=1",
               "HOME=" + home->path().string()};
        fs::create_directories(home->path() / ".config" / "quillora");
        quillora::platform::writeFileAtomically(home->path() / ".config" / "quillora" / "quillora.ini",
                                                std::string_view("[General]\ncom.quillora.privacy.hasSeenUsageIntro.v2=true\nhasCompletedWelcome=true\n"));
        log = home->path() / "app.log";
        library = home->path() / ".quillora" / "images";
    }
    void TearDown() override {
        if (app > 0) qt::stopProcess(app);
        bus->setEnabled(true);
    }
    void launch() {
        app = qt::startProcess({QUILLORA_APP}, log.string(), env);
        ASSERT_TRUE(waitForLog("setup_finished", 30s)) << readText(log);
    }
    bool waitForLog(const std::string& text, std::chrono::milliseconds deadline = 30s) {
        return qt::waitUntil([&] { return readText(log).find(text) != std::string::npos; }, deadline, 50ms);
    }
    // Shift+Super+7 and the selector covering the screen.
    void openSelector() {
        x11::X11Connection c;
        x11::SyntheticInput keys(c);
        keys.pressChord({"Shift_L", "Super_L", "7"});
        ASSERT_TRUE(waitForLog("selection_requested")) << readText(log);
        ASSERT_TRUE(qt::waitUntil([&] { return shownWindows(app, 1000) > 0; }, 30s)) << "the page selector did not come up";
        std::this_thread::sleep_for(300ms); // the selector's fade-in takes input from its first frame; this only spaces the events
    }
    // A click on the pane once the selector highlights what the look-up under the pointer found
    // (the dimmed picture brightens there). The pointer waits on the empty desktop while the
    // selector comes up, as the selector highlights what lies under a resting pointer at once.
    // `wholeWindow`: Space first, so the click takes the window around the pane.
    void clickOn(int x, int y, bool wholeWindow = false) {
        x11::X11Connection c;
        x11::SyntheticInput keys(c);
        keys.movePointer(c.screen()->width_in_pixels - 4, c.screen()->height_in_pixels - 4);
        keys.sync();
        openSelector();
        if (wholeWindow) keys.pressChord({"space"});
        const int sx = x, sy = y + 40;
        std::uint32_t settled = screenPixel(sx, sy);
        ASSERT_TRUE(qt::waitUntil([&] {
            const std::uint32_t now = screenPixel(sx, sy);
            const bool same = now == settled;
            settled = now;
            return same;
        }, 10s, 150ms)) << "the dimmed screen did not settle";
        keys.movePointer(x - 5, y - 5);
        keys.sync();
        keys.movePointer(x, y);
        keys.sync();
        ASSERT_TRUE(qt::waitUntil([&] { return screenPixel(sx, sy) != settled; }, 20s, 50ms)) << "no highlight under the pointer";
        std::uint32_t last = screenPixel(sx, sy);
        qt::waitUntil([&] {
            const std::uint32_t now = screenPixel(sx, sy);
            const bool same = now == last;
            last = now;
            return same;
        }, 5s, 100ms); // the highlight glides into place
        keys.click(1);
        keys.sync();
    }
    // Shift+Super+7, then a drag over the viewport once the selector covers the screen; with
    // `shorterBy`, over all of it but that many rows at its foot.
    void dragOver(const Fixture& f, int shorterBy = 0) {
        openSelector();
        x11::X11Connection c;
        x11::SyntheticInput keys(c);
        keys.movePointer(f.vx, f.vy);
        keys.sync();
        xcb_test_fake_input(c.get(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(c.get());
        for (int i = 1; i <= 4; ++i) {
            keys.movePointer(f.vx + f.vw * i / 4, f.vy + (f.vh - shorterBy) * i / 4);
            keys.sync();
        }
        xcb_test_fake_input(c.get(), XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(c.get());
        keys.sync();
    }

    std::unique_ptr<qt::TempHome> home;
    std::vector<std::string> env;
    fs::path log, library;
    pid_t app = -1;
};

struct RouteCase {
    const char* name;
    bool bus;
    const char* route;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class AppToTheEnd : public ScrollingApp, public ::testing::WithParamInterface<RouteCase> {};

} // namespace

TEST_P(AppToTheEnd, DraggedViewportIsSavedWholeAndEqualsThePage) {
    // The app finishes setting up only with accessibility on; the wheel route comes from a page
    // that offers no accessibility of its own.
    ASSERT_TRUE(bus->setEnabled(true));
    Fixture fixture(home->path(), 15000, GetParam().bus);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    launch();
    dragOver(fixture);
    ASSERT_TRUE(waitForLog("target_selected")) << readText(log);
    ASSERT_TRUE(qt::waitUntil([&] { return !captures(library).empty(); }, 420s)) << readText(log);
    const std::string text = readText(log);
    EXPECT_NE(text.find(std::string("route=") + GetParam().route), std::string::npos) << text;
    EXPECT_NE(text.find("paused state=end_reached"), std::string::npos) << text;
    // The wheel's rest point is chosen by probing; the bar's route needs none.
    EXPECT_EQ(text.find("rest_point_chosen ") != std::string::npos, std::string(GetParam().route) == "wheel") << text;
    ASSERT_TRUE(decodesWithin(captures(library)[0]));
    const RgbaImage image = quillora::platform::decodePngFile(captures(library)[0]);
    const RgbaImage page = quillora::platform::decodePngFile(fixture.page);
    ASSERT_EQ(image.width, fixture.vw);
    ASSERT_EQ(image.height, page.height);
    int bad = 0;
    for (int y = 0; y < page.height && bad < 5; ++y)
        if (std::memcmp(image.row(y), page.row(y), static_cast<std::size_t>(fixture.vw) * 4) != 0) {
            ADD_FAILURE() << "row " << y << " differs";
            ++bad;
        }
}

INSTANTIATE_TEST_SUITE_P(Routes, AppToTheEnd,
                         ::testing::Values(RouteCase{"positionWithTheAccessibilityBus", true, "position"},
                                           RouteCase{"wheelOnAPageWithoutAccessibility", false, "wheel"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A page with a box that plays by itself, as a video does, captured on the wheel (no position to
// read). A box the frames can see past is measured like the rest of the page: the image is the
// page outside the box and the card carries no note. A box taller than the view leaves steps
// that no two frames can prove: those rows are placed by the travel the page was seen to make,
// and the card says so beside the saved image, and that the image is not verified: rows no two
// frames proved are never called verified, also where they are the page's last (the page's end
// met by a step shorter than the one asked for, its last screens matching nothing).
struct PlayingCase {
    const char* name;
    int videoTop, videoHeight;
    const char* note;
};

void PrintTo(const PlayingCase& c, std::ostream* os) { *os << c.name; }

class PlayingBox : public ScrollingApp, public ::testing::WithParamInterface<PlayingCase> {};

TEST_P(PlayingBox, TheCardTellsWhenRowsWerePlacedByEstimate) {
    ASSERT_TRUE(bus->setEnabled(true));
    const int height = 6000, videoTop = GetParam().videoTop, videoHeight = GetParam().videoHeight;
    Fixture fixture(home->path(), height, false, {}, {}, std::pair{videoTop, videoHeight});
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    launch();
    dragOver(fixture);
    ASSERT_TRUE(waitForLog("target_selected")) << readText(log);
    ASSERT_TRUE(qt::waitUntil([&] { return !captures(library).empty(); }, 420s)) << readText(log);
    ASSERT_TRUE(waitForLog("scrolling_result_shown")) << readText(log);
    const std::string text = readText(log);
    EXPECT_NE(text.find("route=wheel"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("scrolling_result_shown note=") + GetParam().note), std::string::npos) << text;
    const bool estimated = std::string(GetParam().note) != "none";
    EXPECT_NE(text.find(estimated ? "verified=false" : "verified=true"), std::string::npos) << text;
    EXPECT_EQ(text.find("Last part not verified") != std::string::npos, estimated) << text;
    ASSERT_TRUE(decodesWithin(captures(library)[0]));
    const RgbaImage image = quillora::platform::decodePngFile(captures(library)[0]);
    const RgbaImage page = quillora::platform::decodePngFile(fixture.page);
    ASSERT_EQ(image.width, fixture.vw);
    // Above the box the frames prove every row: the image is the page there.
    ASSERT_GE(image.height, videoTop);
    for (int y = 0; y < videoTop; ++y)
        ASSERT_EQ(std::memcmp(image.row(y), page.row(y), static_cast<std::size_t>(fixture.vw) * 4), 0) << "row " << y;
    // Rows no frames proved are not laid past the page's end.
    EXPECT_LE(image.height, page.height);
    if (std::string(GetParam().note) != "none") return;
    // Measured throughout: every row below the box is in its place too.
    ASSERT_EQ(image.height, page.height);
    for (int y = videoTop + videoHeight; y < page.height; ++y)
        ASSERT_EQ(std::memcmp(image.row(y), page.row(y), static_cast<std::size_t>(fixture.vw) * 4), 0) << "row " << y;
}

INSTANTIATE_TEST_SUITE_P(Videos, PlayingBox,
                         ::testing::Values(PlayingCase{"boxSmallerThanTheView", 1400, 300, "none"},
                                           PlayingCase{"boxTallerThanTheView", 1400, 1200, "A few rows may be off where videos were playing"},
                                           PlayingCase{"boxTallerThanTheViewAtThePagesEnd", 4800, 1200,
                                                       "Stopped early, the content kept changing"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A dragged area over a page that already stands at its end, on the wheel: the probes move it up
// but never down, so the capture ends by itself with the screen it has instead of asking for the
// hand for ever, and the saved image is the page's last screen.
TEST_F(ScrollingApp, DraggedAreaOverAPageAtItsEndEndsWithItsLastScreen) {
    ASSERT_TRUE(bus->setEnabled(true));
    const int height = 6000;
    Fixture fixture(home->path(), height, false, {}, height);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    launch();
    dragOver(fixture);
    ASSERT_TRUE(waitForLog("target_selected")) << readText(log);
    ASSERT_TRUE(qt::waitUntil([&] { return !captures(library).empty(); }, 120s)) << readText(log);
    const std::string text = readText(log);
    EXPECT_NE(text.find("already_at_end"), std::string::npos) << text;
    EXPECT_EQ(text.find("paused state=no_movement"), std::string::npos) << text;
    ASSERT_TRUE(decodesWithin(captures(library)[0]));
    const RgbaImage image = quillora::platform::decodePngFile(captures(library)[0]);
    const RgbaImage page = quillora::platform::decodePngFile(fixture.page);
    ASSERT_EQ(image.width, fixture.vw);
    ASSERT_EQ(image.height, fixture.vh);
    int bad = 0;
    for (int y = 0; y < image.height && bad < 5; ++y)
        if (std::memcmp(image.row(y), page.row(page.height - image.height + y), static_cast<std::size_t>(fixture.vw) * 4) != 0) {
            ADD_FAILURE() << "row " << y << " is not the page's row " << page.height - image.height + y;
            ++bad;
        }
}

// A dragged area that leaves the pane's last 60 rows out: the capture runs to the page's end, and
// those rows of the scroll area below the area come last, so the saved image is the whole page.
TEST_F(ScrollingApp, AreaShorterThanItsPaneKeepsThePanesRowsBelowIt) {
    ASSERT_TRUE(bus->setEnabled(true));
    Fixture fixture(home->path(), 6000, true);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    launch();
    dragOver(fixture, 60);
    ASSERT_TRUE(waitForLog("target_selected")) << readText(log);
    ASSERT_TRUE(qt::waitUntil([&] { return !captures(library).empty(); }, 420s)) << readText(log);
    const std::string text = readText(log);
    EXPECT_NE(text.find("paused state=end_reached"), std::string::npos) << text;
    EXPECT_NE(text.find("area_rest rows=60"), std::string::npos) << text;
    ASSERT_TRUE(decodesWithin(captures(library)[0]));
    const RgbaImage image = quillora::platform::decodePngFile(captures(library)[0]);
    const RgbaImage page = quillora::platform::decodePngFile(fixture.page);
    ASSERT_EQ(image.width, fixture.vw);
    ASSERT_EQ(image.height, page.height);
    int bad = 0;
    for (int y = 0; y < page.height && bad < 5; ++y)
        if (std::memcmp(image.row(y), page.row(y), static_cast<std::size_t>(fixture.vw) * 4) != 0) {
            ADD_FAILURE() << "row " << y << " differs";
            ++bad;
        }
}

namespace {
// The app's log without its many join lines, for a failure's message.
std::string logWithoutJoins(const std::string& text) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line))
        if (line.find("result=appended") == std::string::npos) out += line + "\n";
    return out;
}

void expectPageColumns(const fs::path& file, const fs::path& pagePath, int width, int columns) {
    ASSERT_TRUE(decodesWithin(file));
    const RgbaImage image = quillora::platform::decodePngFile(file);
    const RgbaImage page = quillora::platform::decodePngFile(pagePath);
    ASSERT_EQ(image.width, width);
    ASSERT_EQ(image.height, page.height);
    int bad = 0;
    for (int y = 0; y < page.height && bad < 5; ++y)
        if (std::memcmp(image.row(y), page.row(y), static_cast<std::size_t>(columns) * 4) != 0) {
            ADD_FAILURE() << "row " << y << " differs";
            ++bad;
        }
}
} // namespace

TEST_F(ScrollingApp, ClickedPaneIsSavedWithItsBarAndEqualsThePageBesideIt) {
    Fixture fixture(home->path(), 15000, true);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    launch();
    clickOn(fixture.vx + fixture.vw / 2, fixture.vy + fixture.vh / 2);
    ASSERT_TRUE(waitForLog("target_selected")) << readText(log);
    EXPECT_TRUE(waitForLog("kind=pane")) << readText(log);
    ASSERT_TRUE(qt::waitUntil([&] { return !captures(library).empty(); }, 420s)) << readText(log);
    EXPECT_NE(readText(log).find("route=position"), std::string::npos) << readText(log);
    const std::string text = readText(log);
    // The pane: the view and its bar; the bar's own columns are left out of the comparison.
    const auto at = text.find("target_selected");
    ASSERT_NE(at, std::string::npos);
    double width = 0;
    std::sscanf(text.c_str() + text.find("width=", at), "width=%lf", &width);
    expectPageColumns(captures(library)[0], fixture.page, static_cast<int>(width), fixture.vw);
}

namespace {
struct BrowserCase {
    const char* name;
    const char* program;
    int header; // rows of a sticky header over the page
};
void PrintTo(const BrowserCase& c, std::ostream* os) { *os << c.name; }
class BrowserPages : public ScrollingApp, public ::testing::WithParamInterface<BrowserCase> {};
} // namespace

// A web page picked with a click while it stands at its end: the app takes the keys route, brings
// the page to its top with Ctrl+Home and saves it whole, row for row, a sticky header once.
TEST_P(BrowserPages, ClickedPageIsSavedWholeByKeysFromItsTop) {
    quillora::scrolling::controller::testing::BrowserPage browser(5000, GetParam().program, GetParam().header);
    ASSERT_TRUE(browser.ready()) << browser.log();
    ASSERT_TRUE(browser.scrollToItsEnd()) << "End did not move the page, or the browser is not in front";
    launch();
    clickOn(static_cast<int>(browser.document.x + 300), static_cast<int>(browser.document.y + browser.document.height / 2));
    ASSERT_TRUE(waitForLog("target_selected")) << readText(log);
    EXPECT_TRUE(waitForLog("kind=page")) << readText(log);
    // A capture that paused because the browser lost the focus waits for the user until its
    // time limit: that is a failure now, not five minutes from now.
    const auto pausedForTheUser = [&] { return readText(log).find("paused state=target_unfocused") != std::string::npos; };
    qt::waitUntil([&] { return !captures(library).empty() || pausedForTheUser(); }, 420s);
    ASSERT_FALSE(captures(library).empty()) << readText(log);
    const std::string text = readText(log);
    EXPECT_NE(text.find("route=keys"), std::string::npos) << text;
    EXPECT_NE(text.find("keys_page_found=true"), std::string::npos) << text;
    EXPECT_NE(text.find("paused state=end_reached"), std::string::npos) << text;
    const auto at = text.find("target_selected");
    ASSERT_NE(at, std::string::npos);
    double width = 0;
    std::sscanf(text.c_str() + text.find("width=", at), "width=%lf", &width);
    // The page's own columns; right of them the window's white and the browser's scroll bar.
    const fs::path pagePng = browser.dir / "expected.png";
    SCOPED_TRACE(logWithoutJoins(text));
    const bool before = !HasFailure();
    expectPageColumns(captures(library)[0], pagePng, static_cast<int>(width), browser.page.width);
    // Exact, a sticky header or not: every join was proven, and the card says nothing otherwise.
    if (before && !HasFailure()) {
        EXPECT_NE(text.find("verified=true"), std::string::npos) << "an exact image was not logged as verified";
        EXPECT_EQ(text.find("Last part not verified"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Browsers, BrowserPages,
                         ::testing::Values(BrowserCase{"chromium", "/usr/bin/chromium", 0}, BrowserCase{"firefoxEsr", "/usr/bin/firefox-esr", 0},
                                           BrowserCase{"chromiumWithAStickyHeader", "/usr/bin/chromium", 64},
                                           BrowserCase{"firefoxEsrWithAStickyHeader", "/usr/bin/firefox-esr", 64}),
                         [](const auto& info) { return std::string(info.param.name); });

// A Chromium started the way a user starts it (no switch that turns its accessibility tree on)
// shows an assistive tool its windows alone until a tool asks it for its tree: a click on its page
// in the selector picks the page, not the whole window, and the page is saved whole by keys.
TEST_F(ScrollingApp, APageOfAChromiumStartedWithoutSwitchesIsPickedAndSavedWhole) {
    quillora::scrolling::controller::testing::BrowserPage browser(5000, "/usr/bin/chromium", 0, std::nullopt, {}, true);
    const auto window = browser.mappedWindow();
    ASSERT_TRUE(window) << browser.log();
    const int x = static_cast<int>(window->frame.x + 300), y = static_cast<int>(window->frame.y + window->frame.height * 0.6);
    // The page is drawn (the generated page has no white there).
    ASSERT_TRUE(qt::waitUntil([&] { return screenPixel(x, y) != 0xffffffu; }, 60s)) << browser.log();
    launch();
    clickOn(x, y);
    ASSERT_TRUE(waitForLog("target_selected")) << readText(log);
    EXPECT_TRUE(waitForLog("kind=page")) << readText(log);
    const auto pausedForTheUser = [&] { return readText(log).find("paused state=target_unfocused") != std::string::npos; };
    qt::waitUntil([&] { return !captures(library).empty() || pausedForTheUser(); }, 420s);
    ASSERT_FALSE(captures(library).empty()) << readText(log);
    const std::string text = readText(log);
    EXPECT_NE(text.find("route=keys"), std::string::npos) << text;
    EXPECT_NE(text.find("paused state=end_reached"), std::string::npos) << text;
    const auto at = text.find("target_selected");
    ASSERT_NE(at, std::string::npos);
    double width = 0;
    std::sscanf(text.c_str() + text.find("width=", at), "width=%lf", &width);
    SCOPED_TRACE(logWithoutJoins(text));
    expectPageColumns(captures(library)[0], browser.dir / "expected.png", static_cast<int>(width), browser.page.width);
}

// A GTK text view (mousepad) lists its text pane with its scroll bars on the accessibility bus
// inside a notebook page, which answers no child at a point: a click on the text picks the pane,
// not the whole window, and the pane is captured through its scroll bar to its end, verified.
TEST_F(ScrollingApp, MousepadsTextPaneIsPickedAndCapturedByItsBar) {
    if (!fs::exists("/usr/bin/mousepad")) GTEST_SKIP() << "no mousepad";
    const fs::path text = home->path() / "lines.txt";
    {
        std::ofstream out(text);
        for (int i = 1; i <= 400; ++i) out << "Line " << i << " of the text view, the quick brown fox jumps over the lazy dog\n";
    }
    const pid_t editor = qt::startProcess({"/usr/bin/mousepad", text.string()}, (home->path() / "mousepad.log").string(),
                                          {"XDG_CONFIG_HOME=" + (home->path() / "mousepad-config").string(), "HOME=" + home->path().string()});
    struct Stop {
        pid_t pid;
        ~Stop() { qt::stopProcess(pid); }
    } stop{editor};
    std::optional<x11::WindowInfo> window;
    ASSERT_TRUE(qt::waitUntil([&] {
        x11::X11Connection c;
        for (const auto& w : x11::listWindows(c))
            if (w.pid == editor && w.mapped && w.frame.width > 300) window = w;
        return window.has_value();
    }, 60s));
    launch();
    // The middle of the window lies in the text.
    clickOn(static_cast<int>(window->frame.x + window->frame.width / 2), static_cast<int>(window->frame.y + window->frame.height / 2));
    ASSERT_TRUE(waitForLog("target_selected")) << readText(log);
    EXPECT_TRUE(waitForLog("kind=pane")) << readText(log);
    ASSERT_TRUE(qt::waitUntil([&] { return !captures(library).empty(); }, 420s)) << readText(log);
    ASSERT_TRUE(waitForLog("image_built")) << readText(log);
    const std::string out = readText(log);
    EXPECT_NE(out.find("route=position"), std::string::npos) << out;
    EXPECT_NE(out.find("paused state=end_reached"), std::string::npos) << out;
    EXPECT_NE(out.find("verified=true"), std::string::npos) << out;
}

namespace {
std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
    return n;
}
// The process has not ended (a crashed app would still answer kill(pid, 0) until it is reaped).
bool running(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}
} // namespace

// The keys route looks the page up over the accessibility bus while the browser may not answer
// for a while (frozen here from the pick on, so the look-up is on its way when Escape comes):
// Escape cancels every time, round after round, the app stays up and nothing is saved; once the
// browser answers again, the late answers find no capture to act on.
TEST_F(ScrollingApp, EscapeWhileTheBrowsersPageIsLookedUpCancelsEveryTime) {
    quillora::scrolling::controller::testing::BrowserPage browser(5000, "/usr/bin/chromium");
    ASSERT_TRUE(browser.ready()) << browser.log();
    launch();
    const int x = static_cast<int>(browser.document.x + 300), y = static_cast<int>(browser.document.y + browser.document.height / 2);
    for (std::size_t round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        clickOn(x, y);
        ASSERT_TRUE(qt::waitUntil([&] { return occurrences(readText(log), "target_selected") > round; }, 30s)) << readText(log);
        ::kill(browser.pid, SIGSTOP);
        const bool keys = qt::waitUntil([&] { return occurrences(readText(log), "route=keys") > round; }, 30s, 20ms);
        x11::X11Connection c;
        x11::SyntheticInput press(c);
        const auto pressed = std::chrono::steady_clock::now();
        press.pressChord({"Escape"});
        const bool cancelled = qt::waitUntil([&] { return occurrences(readText(log), "cancel_requested") > round; }, 20s, 20ms);
        // A figure for the record, not a limit: how long the Escape waited for the app's GUI thread.
        std::printf("escape_to_cancel_ms=%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - pressed).count()));
        ::kill(browser.pid, SIGCONT);
        ASSERT_TRUE(keys) << readText(log);
        ASSERT_TRUE(cancelled) << readText(log);
        ASSERT_TRUE(running(app)) << "the app is gone";
        ASSERT_TRUE(qt::waitUntil([&] { return shownWindows(app, 20) == 0; }, 20s)) << "a window of the app is still shown";
    }
    std::this_thread::sleep_for(3s); // the browser's late answers come in this quiet time
    EXPECT_TRUE(running(app)) << "the app is gone";
    EXPECT_TRUE(captures(library).empty());
    const std::string text = readText(log);
    EXPECT_EQ(text.find("start_gate"), std::string::npos) << "a capture went on after its Escape";
    EXPECT_EQ(text.find("image_built"), std::string::npos);
}

TEST_F(ScrollingApp, AWheelTurnedOverTheAreaMidCaptureIsWithheld) {
    Fixture fixture(home->path(), 15000, false);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    launch();
    dragOver(fixture);
    ASSERT_TRUE(waitForLog("stitch result=appended", 120s)) << readText(log);
    ASSERT_EQ(qt::runProcess({"xdotool", "click", "--repeat", "2", "5"}, 10s, env).exitCode, 0);
    ASSERT_TRUE(qt::waitUntil([&] { return !captures(library).empty(); }, 420s)) << readText(log);
    const std::string text = readText(log);
    EXPECT_NE(text.find("scroll_hold_ended blocked="), std::string::npos) << text;
    EXPECT_EQ(text.find("scroll_hold_ended blocked=0 "), std::string::npos) << text;
    expectPageColumns(captures(library)[0], fixture.page, fixture.vw, fixture.vw);
}

TEST_F(ScrollingApp, EscapeMidCaptureSavesNothingAndLeavesNoWindow) {
    Fixture fixture(home->path(), 15000, true);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    launch();
    dragOver(fixture);
    ASSERT_TRUE(waitForLog("stitch result=appended", 120s)) << readText(log);
    x11::X11Connection c;
    x11::SyntheticInput keys(c);
    keys.pressChord({"Escape"});
    ASSERT_TRUE(waitForLog("cancel_requested")) << readText(log);
    ASSERT_TRUE(qt::waitUntil([&] { return shownWindows(app, 20) == 0; }, 20s)) << "a window of the app is still shown";
    std::this_thread::sleep_for(2s); // nothing may arrive late; the library is read once more after this quiet time
    EXPECT_TRUE(captures(library).empty());
    EXPECT_EQ(readText(log).find("image_built"), std::string::npos);
}

namespace {

struct SidebarCase {
    const char* name;
    const char* kind;    // the fixture's sidebar
    const char* outcome; // the log line of a whole pane
    // Rows at the pane's end not taken: wheel steps leave out the bottom 28 points of a pane that
    // stood still during the capture (where panes keep a bar of their own, pinned at the image's
    // bottom instead).
    int bottomLeftOut;
};

void PrintTo(const SidebarCase& c, std::ostream* os) { *os << c.name; }

class SidePanes : public ScrollingApp, public ::testing::WithParamInterface<SidebarCase> {};

// Where `part` (its rows from 0) lies in `image`: the left column and top row at which its first
// rows match, searched near the top-left corner (below a browser's bars too).
std::optional<std::pair<int, int>> findCorner(const RgbaImage& image, const RgbaImage& part, int width) {
    for (int y = 0; y < std::min(160, image.height - 4); ++y)
        for (int x = 0; x < std::min(40, image.width - width); ++x) {
            bool all = true;
            for (int k = 0; k < 4 && all; ++k)
                all = std::memcmp(image.row(y + k) + std::size_t(x) * 4, part.row(k), std::size_t(width) * 4) == 0;
            if (all) return std::make_pair(x, y);
        }
    return std::nullopt;
}

// `page` whole inside `image` over its first `columns` columns, its top found near the image's
// top-left corner (a window's frame and bars above and left of it).
void expectPageInside(const RgbaImage& image, const RgbaImage& page, int columns) {
    const auto corner = findCorner(image, page, columns);
    ASSERT_TRUE(corner) << "the page's top is not in the image";
    const auto [x0, y0] = *corner;
    ASSERT_GE(image.height, y0 + page.height);
    int bad = 0;
    for (int y = 0; y < page.height && bad < 5; ++y)
        if (std::memcmp(image.row(y0 + y) + std::size_t(x0) * 4, page.row(y), std::size_t(columns) * 4) != 0) {
            ADD_FAILURE() << "page row " << y << " differs";
            ++bad;
        }
}

} // namespace

// A whole window taken with Space and a click: its own shots are taken before its stream starts,
// and the saved image comes back inside the window's frame as the window manager draws it, with
// the page stitched whole inside.
TEST_F(ScrollingApp, WholeWindowIsSavedInsideItsOwnFrame) {
    Fixture fixture(home->path(), 3000, true);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    launch();
    clickOn(fixture.vx + fixture.vw / 2, fixture.vy + fixture.vh / 2, true);
    ASSERT_TRUE(waitForLog("target_selected")) << readText(log);
    EXPECT_TRUE(waitForLog("kind=window")) << readText(log);
    ASSERT_TRUE(qt::waitUntil([&] { return !captures(library).empty(); }, 420s)) << readText(log);
    const std::string text = readText(log);
    EXPECT_NE(text.find("window_shots taken=true"), std::string::npos) << logWithoutJoins(text);
    EXPECT_NE(text.find("framed=true"), std::string::npos) << logWithoutJoins(text);
    EXPECT_EQ(text.find("window_frame_left_out"), std::string::npos) << logWithoutJoins(text);
    ASSERT_TRUE(decodesWithin(captures(library)[0]));
    expectPageInside(quillora::platform::decodePngFile(captures(library)[0]), quillora::platform::decodePngFile(fixture.page), fixture.vw);
}

namespace {
struct WindowPick {
    const char* name;
    bool space;    // Space held while picking
    int belowTop;  // the click's rows below the page's top (negative: in the browser's bars)
};
void PrintTo(const WindowPick& c, std::ostream* os) { *os << c.name; }
class BrowserWindows : public ScrollingApp, public ::testing::WithParamInterface<WindowPick> {};
} // namespace

// A browser's whole window picked (Space, then a click on its page; or a click on its tab strip):
// the box that moves is the window less the browser's bars, and here the screen's foot, shorter
// than the view the browser pages by and than the window. The keys route counts a Page Down by
// the page's own view, pages it to its end with Up presses behind each Page Down that keep the step
// inside what the box can prove, and the window comes out with the page whole inside it.
TEST_P(BrowserWindows, AWholeBrowserWindowIsPagedToItsEnd) {
    quillora::scrolling::controller::testing::BrowserPage browser(5000);
    ASSERT_TRUE(browser.ready()) << browser.log();
    ASSERT_TRUE(browser.scrollToItsEnd()) << "End did not move the page, or the browser is not in front";
    launch();
    clickOn(static_cast<int>(browser.document.x + 300), static_cast<int>(browser.document.y) + GetParam().belowTop, GetParam().space);
    ASSERT_TRUE(waitForLog("target_selected")) << readText(log);
    EXPECT_TRUE(waitForLog("kind=window")) << readText(log);
    ASSERT_TRUE(qt::waitUntil([&] { return !captures(library).empty(); }, 420s)) << readText(log);
    const std::string text = readText(log);
    SCOPED_TRACE(logWithoutJoins(text));
    EXPECT_NE(text.find("route=keys"), std::string::npos);
    EXPECT_NE(text.find("paused state=end_reached"), std::string::npos);
    // The page's view is 769 rows: a Page Down moves 672.
    EXPECT_NE(text.find("keys_page_view height=769"), std::string::npos);
    // About nine page steps of 552 rows take the 5,000 rows; bursts of Down alone settle none.
    EXPECT_GE(occurrences(text, "keys_page_settled"), 5u);
    ASSERT_TRUE(decodesWithin(captures(library)[0]));
    expectPageInside(quillora::platform::decodePngFile(captures(library)[0]), quillora::platform::decodePngFile(browser.dir / "expected.png"),
                     browser.page.width);
}

INSTANTIATE_TEST_SUITE_P(Picks, BrowserWindows,
                         ::testing::Values(WindowPick{"spaceAndAClickOnThePage", true, 300}, WindowPick{"aClickOnTheTabStrip", false, -70}),
                         [](const auto& info) { return std::string(info.param.name); });

// A window with a sidebar that scrolls by itself beside the page, taken whole (Space, then a
// click on the page): the page is stitched and the sidebar comes out whole once, moved by its
// own scroll bar (a QScrollArea) or, where no bar offers a document to move (a QListWidget), by
// wheel steps over it.
TEST_P(SidePanes, TheSidebarBesideTheScrolledPageComesOutWhole) {
    Fixture fixture(home->path(), 4000, true, GetParam().kind);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    ASSERT_GT(fixture.sw, 0) << readText(fixture.log);
    launch();
    clickOn(fixture.vx + fixture.vw / 2, fixture.vy + fixture.vh / 2, true);
    ASSERT_TRUE(waitForLog("target_selected")) << readText(log);
    EXPECT_TRUE(waitForLog("kind=window")) << readText(log);
    ASSERT_TRUE(qt::waitUntil([&] { return !captures(library).empty(); }, 420s)) << readText(log);
    const std::string text = readText(log);
    EXPECT_NE(text.find("paused state=end_reached"), std::string::npos) << text;
    {
        std::istringstream lines(text);
        std::string line;
        bool whole = false;
        while (std::getline(lines, line))
            if (line.find(GetParam().outcome) != std::string::npos && line.find("complete=true") != std::string::npos) whole = true;
        EXPECT_TRUE(whole) << text;
    }
    ASSERT_TRUE(decodesWithin(captures(library)[0]));
    // QUILLORA_TEST_SHOTS=DIR keeps the image and the sidebar for a look.
    if (const char* keep = std::getenv("QUILLORA_TEST_SHOTS")) {
        std::error_code ec;
        fs::copy_file(captures(library)[0], fs::path(keep) / (std::string(GetParam().name) + ".png"), fs::copy_options::overwrite_existing, ec);
        fs::copy_file(fixture.side, fs::path(keep) / (std::string(GetParam().name) + "-side.png"), fs::copy_options::overwrite_existing, ec);
    }
    const RgbaImage image = quillora::platform::decodePngFile(captures(library)[0]);
    const RgbaImage page = quillora::platform::decodePngFile(fixture.page);
    const RgbaImage side = quillora::platform::decodePngFile(fixture.side);
    const auto corner = findCorner(image, side, fixture.sw);
    ASSERT_TRUE(corner) << "the sidebar's top is not in the image";
    const auto [x0, y0] = *corner;
    const int pageX = x0 + fixture.vx - fixture.sx;
    ASSERT_LE(pageX + fixture.vw, image.width);
    // The page, stitched.
    ASSERT_GE(image.height, y0 + page.height);
    int bad = 0;
    for (int y = 0; y < page.height && bad < 5; ++y)
        if (std::memcmp(image.row(y0 + y) + std::size_t(pageX) * 4, page.row(y), std::size_t(fixture.vw) * 4) != 0) {
            ADD_FAILURE() << "page row " << y << " differs";
            ++bad;
        }
    // The sidebar: all of it, from its top down to its end.
    ASSERT_GT(side.height, fixture.sh * 2);
    const int sideRows = side.height - GetParam().bottomLeftOut;
    bad = 0;
    for (int y = 0; y < sideRows && bad < 5; ++y)
        if (std::memcmp(image.row(y0 + y) + std::size_t(x0) * 4, side.row(y), std::size_t(fixture.sw) * 4) != 0) {
            ADD_FAILURE() << "sidebar row " << y << " differs";
            ++bad;
        }
    // Its last rows appear in its columns once.
    int seen = 0;
    for (int y = 0; y + 20 <= image.height; ++y) {
        bool all = true;
        for (int k = 0; k < 20 && all; ++k)
            all = std::memcmp(image.row(y + k) + std::size_t(x0) * 4, side.row(sideRows - 20 + k), std::size_t(fixture.sw) * 4) == 0;
        seen += all;
    }
    EXPECT_EQ(seen, 1);
}

INSTANTIATE_TEST_SUITE_P(Sidebars, SidePanes,
                         ::testing::Values(SidebarCase{"scrollAreaByItsBar", "area", "side_panel_keys columns=", 0},
                                           SidebarCase{"listByTheWheel", "list", "side_panel columns=", 28}),
                         [](const auto& info) { return std::string(info.param.name); });

// A page in Chromium with a pane of links fixed at its left that scrolls on its own: the page
// goes by keys, then the pane by keys too (a link inside it takes the focus, Home and Down move
// it), and the image shows the page stitched and the pane whole from its top to its end.
TEST_F(ScrollingApp, AChromiumPagesSidePaneComesOutWholeByKeys) {
    using Page = quillora::scrolling::controller::testing::BrowserPage;
    // 200 columns: the pattern's rules fall at its left edge only; a thin line in a pane's right
    // 40 columns would be taken for an overlay scroll thumb and painted over.
    Page browser(3000, "/usr/bin/chromium", 0, Page::SidePane{200, 2400});
    ASSERT_TRUE(browser.ready()) << browser.log();
    launch();
    clickOn(static_cast<int>(browser.document.x + 200 + 300), static_cast<int>(browser.document.y + browser.document.height / 2));
    ASSERT_TRUE(waitForLog("target_selected")) << readText(log);
    EXPECT_TRUE(waitForLog("kind=page")) << readText(log);
    ASSERT_TRUE(qt::waitUntil([&] { return !captures(library).empty(); }, 420s)) << readText(log);
    const std::string text = readText(log);
    SCOPED_TRACE(logWithoutJoins(text));
    EXPECT_NE(text.find("route=keys"), std::string::npos);
    EXPECT_NE(text.find("paused state=end_reached"), std::string::npos);
    EXPECT_EQ(text.find("side_panel_keys nothing_to_move"), std::string::npos);
    EXPECT_EQ(text.find("side_panel_keys moved=false"), std::string::npos);
    {
        std::istringstream lines(text);
        std::string line;
        bool whole = false;
        while (std::getline(lines, line))
            if (line.find("side_panel_keys columns=") != std::string::npos && line.find("complete=true") != std::string::npos) whole = true;
        EXPECT_TRUE(whole) << "no whole pane by keys";
    }
    ASSERT_TRUE(decodesWithin(captures(library)[0]));
    const RgbaImage image = quillora::platform::decodePngFile(captures(library)[0]);
    // QUILLORA_TEST_SHOTS=DIR keeps the image and the app's log for a look.
    if (const char* keep = std::getenv("QUILLORA_TEST_SHOTS")) {
        std::error_code ec;
        const std::string run = std::to_string(app);
        fs::copy_file(captures(library)[0], fs::path(keep) / ("chromiumSidePane-" + run + ".png"), fs::copy_options::overwrite_existing, ec);
        fs::copy_file(log, fs::path(keep) / ("chromiumSidePane-" + run + ".log"), fs::copy_options::overwrite_existing, ec);
        fs::copy_file(browser.dir / "side.png", fs::path(keep) / ("chromiumSidePane-" + run + "-side.png"), fs::copy_options::overwrite_existing, ec);
    }
    const auto corner = findCorner(image, browser.side, browser.side.width);
    ASSERT_TRUE(corner) << "the pane's top is not in the image";
    const auto [x0, y0] = *corner;
    // The page beside the pane, stitched (its end is the keys route's to get right; the rows the
    // image holds are compared).
    const int pageX = x0 + browser.side.width;
    ASSERT_LE(pageX + browser.page.width, image.width);
    ASSERT_GE(image.height, y0 + browser.side.height);
    int bad = 0;
    for (int y = 0; y < std::min(browser.page.height, image.height - y0) && bad < 5; ++y)
        if (std::memcmp(image.row(y0 + y) + std::size_t(pageX) * 4, browser.page.row(y), std::size_t(browser.page.width) * 4) != 0) {
            ADD_FAILURE() << "page row " << y << " differs";
            ++bad;
        }
    // The pane: all of it, from its top down to near its end. While a link has the focus,
    // Chromium shows its address in a bubble over the window's bottom-left corner, which covers
    // the pane's last rows in the frames that show them.
    bad = 0;
    for (int y = 0; y < browser.side.height - 40 && bad < 5; ++y)
        if (std::memcmp(image.row(y0 + y) + std::size_t(x0) * 4, browser.side.row(y), std::size_t(browser.side.width) * 4) != 0) {
            ADD_FAILURE() << "pane row " << y << " differs";
            ++bad;
        }
}

namespace {

// picom on the test display for one test, with its defaults (no shadows, no fades of its own).
struct Picom {
    pid_t pid = -1;
    explicit Picom(bool on) {
        if (!on) return;
        pid = qt::startProcess({"picom", "--backend", "xrender", "--config", "/dev/null"}, "/dev/null", {"DISPLAY=" + display->display()});
    }
    bool running() const {
        return pid < 0 || qt::waitUntil([] { return quillora::platform::desktop::CompositorDetector().isCompositing(); }, 30s, 100ms);
    }
    ~Picom() {
        if (pid > 0) qt::stopProcess(pid);
        qt::waitUntil([] { return !quillora::platform::desktop::CompositorDetector().isCompositing(); }, 10s, 100ms);
    }
};

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
};

// "key=x,y,w,h" from the stage's log line.
Box boxAfter(const std::string& text, const std::string& key) {
    Box b;
    const auto at = text.find("stage_shown");
    if (at == std::string::npos) return b;
    const auto k = text.find(" " + key + "=", at);
    if (k != std::string::npos) std::sscanf(text.c_str() + k + key.size() + 2, "%d,%d,%d,%d", &b.x, &b.y, &b.w, &b.h);
    return b;
}

const std::uint8_t* px(const RgbaImage& image, int x, int y) { return image.row(y) + static_cast<std::size_t>(x) * 4; }

bool near(const std::uint8_t* a, int r, int g, int b, int tolerance) {
    return std::abs(a[0] - r) <= tolerance && std::abs(a[1] - g) <= tolerance && std::abs(a[2] - b) <= tolerance;
}

// Rows of the card's column that differ from what the screen showed there before the capture
// (dimmed by `f`): how tall the card is on screen.
int cardHeight(const RgbaImage& shot, const RgbaImage& before, const Box& card, double f) {
    int rows = 0;
    const int x = card.x + card.w / 2;
    for (int y = card.y; y < std::min(shot.height, card.y + card.h + 2); ++y) {
        const std::uint8_t* p = px(shot, x, y);
        const std::uint8_t* b = px(before, x, y);
        if (!near(p, int(std::lround(b[0] * f)), int(std::lround(b[1] * f)), int(std::lround(b[2] * f)), 12)) ++rows;
    }
    return rows;
}

// Whether the screen's row y over [x0, x0 + width) equals one of the page's rows.
bool rowOfThePage(const RgbaImage& shot, int x0, int y, int width, const RgbaImage& page) {
    for (int r = 0; r < page.height; ++r)
        if (std::memcmp(px(shot, x0, y), page.row(r), static_cast<std::size_t>(width) * 4) == 0) return true;
    return false;
}

class StageOnScreen : public ScrollingApp, public ::testing::WithParamInterface<bool> {
protected:
    RgbaImage shot(const std::string& name) {
        const fs::path file = home->path() / (name + (GetParam() ? "-picom.png" : "-plain.png"));
        const auto r = qt::runProcess({"import", "-window", "root", "PNG32:" + file.string()}, 60s, env);
        EXPECT_EQ(r.exitCode, 0);
        last = file;
        // QUILLORA_TEST_SHOTS=DIR keeps the screenshots for a look.
        if (const char* keep = std::getenv("QUILLORA_TEST_SHOTS")) {
            std::error_code ec;
            fs::copy_file(file, fs::path(keep) / file.filename(), fs::copy_options::overwrite_existing, ec);
        }
        return quillora::platform::decodePngFile(file);
    }
    // The pill's words (between the indicator and Cancel) as tesseract reads them.
    std::string pillWords(const Box& pill, const Box& cancel) {
        const fs::path crop = home->path() / "pill.png";
        const int x = pill.x + 36, y = pill.y + 6, w = cancel.x - 4 - x, h = 32;
        qt::runProcess({"convert", last.string(), "-crop", std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y),
                        "+repage", "-negate", "-scale", "300%", crop.string()},
                       30s, env);
        return qt::runProcess({"tesseract", crop.string(), "stdout", "--psm", "7"}, 60s, {"OMP_THREAD_LIMIT=1"}).output;
    }
    fs::path last;
};

} // namespace

// Mid-capture the screen shows the stage: with a compositing manager dimmed to 72 % around a
// hole that shows the page, ringed in the highlight colour, the card growing beside it and the
// pill reading "Capturing NN%"; without one the screen stays undimmed with the ring and an
// opaque, shaped pill. A click on Save image ends the capture without taking the target's focus,
// and the saved image is the page's top.
TEST_P(StageOnScreen, RingedHoleCardAndPillThenSaveImage) {
    const bool compositing = GetParam();
    Picom picom(compositing);
    ASSERT_TRUE(picom.running()) << "picom did not start";
    Fixture fixture(home->path(), 15000, true);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    launch();
    const RgbaImage page = quillora::platform::decodePngFile(fixture.page);
    const RgbaImage before = shot("before");
    dragOver(fixture);
    ASSERT_TRUE(waitForLog("stage_shown")) << readText(log);
    const std::string shown = readText(log);
    EXPECT_NE(shown.find(std::string("stage_shown compositing=") + (compositing ? "true" : "false")), std::string::npos) << shown;
    const Box pill = boxAfter(shown, "pill"), card = boxAfter(shown, "card"), save = boxAfter(shown, "save"),
              cancel = boxAfter(shown, "cancel");
    unsigned ring[3] = {0, 0, 0};
    std::sscanf(shown.c_str() + shown.find("ring=#") + 6, "%2x%2x%2x", &ring[0], &ring[1], &ring[2]);
    ASSERT_GT(pill.w, 0);
    ASSERT_TRUE(waitForLog("stitch result=appended", 120s)) << readText(log);

    // The card grows strip by strip.
    RgbaImage first, during;
    int h1 = 0;
    ASSERT_TRUE(qt::waitUntil([&] {
        first = shot("first");
        h1 = cardHeight(first, before, card, compositing ? 0.72 : 1.0);
        return h1 > 0;
    }, 60s, 200ms)) << "no card beside the area";
    int h2 = 0;
    ASSERT_TRUE(qt::waitUntil([&] {
        during = shot("during");
        h2 = cardHeight(during, before, card, compositing ? 0.72 : 1.0);
        return h2 > h1;
    }, 60s, 200ms)) << "the card did not grow from " << h1;
    EXPECT_LE(h2, card.h + 2);

    // The hole shows the page itself.
    for (int y : {fixture.vy + 20, fixture.vy + fixture.vh / 2, fixture.vy + fixture.vh - 20})
        EXPECT_TRUE(rowOfThePage(during, fixture.vx, y, fixture.vw, page)) << "row " << y << " of the hole is not the page's";
    // The ring, two pixels wide, just outside the hole on its left and right.
    for (int x : {fixture.vx - 1, fixture.vx - 2, fixture.vx + fixture.vw, fixture.vx + fixture.vw + 1})
        EXPECT_TRUE(near(px(during, x, fixture.vy + fixture.vh / 2), int(ring[0]), int(ring[1]), int(ring[2]), 2))
            << "no ring at x " << x;
    // Outside the hole, away from card and pill: the fixture's title bar, dimmed to 72 % with a
    // compositing manager and untouched without one.
    int same = 0, total = 0;
    long brightness = 0;
    for (int y = std::max(0, fixture.vy - 16); y < fixture.vy - 4; ++y)
        for (int x = fixture.vx + 100; x < fixture.vx + 700; ++x) {
            const std::uint8_t* a = px(before, x, y);
            const std::uint8_t* b = px(during, x, y);
            brightness += a[0] + a[1] + a[2];
            const double f = compositing ? 0.72 : 1.0;
            same += near(b, int(std::lround(a[0] * f)), int(std::lround(a[1] * f)), int(std::lround(a[2] * f)), 1);
            ++total;
        }
    ASSERT_GT(total, 0);
    EXPECT_GT(brightness / (3 * total), 20) << "the sampled strip is too dark to show dimming";
    EXPECT_GE(same * 100, total * 97) << same << " of " << total << " pixels as expected";
    // The pill: black inside; its bottom-left corner shows what lies beneath (shaped, no black
    // margin).
    EXPECT_TRUE(near(px(during, pill.x + 100, pill.y + 4), 0, 0, 0, 1));
    const std::uint8_t* corner = px(before, pill.x, pill.y + pill.h - 1);
    const double f = compositing ? 0.72 : 1.0;
    const std::uint8_t* cornerNow = px(during, pill.x, pill.y + pill.h - 1);
    EXPECT_TRUE(near(cornerNow, int(std::lround(corner[0] * f)), int(std::lround(corner[1] * f)), int(std::lround(corner[2] * f)), 1))
        << "pill corner " << int(cornerNow[0]) << "," << int(cornerNow[1]) << "," << int(cornerNow[2]) << " before " << int(corner[0]) << ","
        << int(corner[1]) << "," << int(corner[2]);
    const std::string words = pillWords(pill, cancel);
    EXPECT_NE(words.find("Capturing"), std::string::npos) << words;
    EXPECT_NE(words.find('%'), std::string::npos) << words;

    // Save image, clicked: the capture ends there and the stage goes once the shell saved.
    ASSERT_EQ(qt::runProcess({"xdotool", "mousemove", std::to_string(save.x + save.w / 2), std::to_string(save.y + save.h / 2), "click", "1"}, 10s, env)
                  .exitCode,
              0);
    ASSERT_TRUE(waitForLog("finish_requested")) << readText(log);
    ASSERT_TRUE(qt::waitUntil([&] { return !captures(library).empty(); }, 120s)) << readText(log);
    ASSERT_TRUE(qt::waitUntil([&] { return shownWindows(app, 20) == 0; }, 30s)) << "the stage stayed on screen";
    const std::string text = readText(log);
    EXPECT_EQ(text.find("paused state=target_unfocused"), std::string::npos) << text;
    ASSERT_TRUE(decodesWithin(captures(library)[0]));
    const RgbaImage image = quillora::platform::decodePngFile(captures(library)[0]);
    ASSERT_EQ(image.width, fixture.vw);
    ASSERT_GT(image.height, fixture.vh);
    ASSERT_LE(image.height, page.height);
    int bad = 0;
    for (int y = 0; y < image.height && bad < 5; ++y)
        if (std::memcmp(image.row(y), page.row(y), static_cast<std::size_t>(fixture.vw) * 4) != 0) {
            ADD_FAILURE() << "row " << y << " differs";
            ++bad;
        }
}

INSTANTIATE_TEST_SUITE_P(Compositing, StageOnScreen, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "withPicom" : "withoutPicom"); });

// A clicked pane is brought to its top by gliding its bar to the end and back; meanwhile the
// still cover shows the page as it stood before the move.
TEST_F(ScrollingApp, CoverShowsThePageAsItWasWhileItIsMoved) {
    Fixture fixture(home->path(), 15000, true);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    launch();
    const RgbaImage page = quillora::platform::decodePngFile(fixture.page);
    clickOn(fixture.vx + fixture.vw / 2, fixture.vy + fixture.vh / 2);
    ASSERT_TRUE(waitForLog("target_selected")) << readText(log);
    // The fixture reports every move of its bar: once it stands far down the page, the glide runs.
    auto scrolledFar = [&] {
        std::istringstream in(readText(fixture.log));
        std::string word;
        long value = 0, last = 0;
        while (in >> word)
            if (word == "scrolled" && in >> value) last = value;
        return last > 2000;
    };
    ASSERT_TRUE(qt::waitUntil(scrolledFar, 60s, 20ms)) << readText(log);
    const fs::path file = home->path() / "preparing.png";
    ASSERT_EQ(qt::runProcess({"import", "-window", "root", "PNG32:" + file.string()}, 60s, env).exitCode, 0);
    const bool prepared = readText(log).find("page_prepared") != std::string::npos;
    ASSERT_TRUE(scrolledFar()) << "the page went back before the screenshot";
    ASSERT_FALSE(prepared) << "preparation ended before the screenshot";
    const RgbaImage shot = quillora::platform::decodePngFile(file);
    for (int row : {20, fixture.vh / 2, fixture.vh - 20})
        EXPECT_EQ(std::memcmp(px(shot, fixture.vx, fixture.vy + row), page.row(row), static_cast<std::size_t>(fixture.vw) * 4), 0)
            << "row " << row << " of the hole is not the page as it stood";
    ASSERT_TRUE(waitForLog("page_prepared", 60s)) << readText(log);
    x11::X11Connection c;
    x11::SyntheticInput keys(c);
    keys.pressChord({"Escape"});
    ASSERT_TRUE(waitForLog("cancel_requested")) << readText(log);
}

// Cancel on the pill, clicked mid-capture: nothing saved, no window of the app left, and the
// target never lost its focus to the pill.
TEST_F(ScrollingApp, CancelOnThePillDiscardsTheCapture) {
    Fixture fixture(home->path(), 15000, true);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    launch();
    dragOver(fixture);
    ASSERT_TRUE(waitForLog("stitch result=appended", 120s)) << readText(log);
    const Box cancel = boxAfter(readText(log), "cancel");
    ASSERT_GT(cancel.w, 0) << readText(log);
    ASSERT_EQ(qt::runProcess({"xdotool", "mousemove", std::to_string(cancel.x + cancel.w / 2), std::to_string(cancel.y + cancel.h / 2), "click", "1"}, 10s,
                             env)
                  .exitCode,
              0);
    ASSERT_TRUE(waitForLog("cancel_requested")) << readText(log);
    ASSERT_TRUE(qt::waitUntil([&] { return shownWindows(app, 20) == 0; }, 20s)) << "a window of the app is still shown";
    std::this_thread::sleep_for(2s); // nothing may arrive late; the library is read once more after this quiet time
    EXPECT_TRUE(captures(library).empty());
    EXPECT_EQ(readText(log).find("paused state=target_unfocused"), std::string::npos);
}

namespace {
// How often `words` occurs in `text` from `from` on.
int occurrences(const std::string& text, const std::string& words, std::size_t from) {
    int n = 0;
    for (auto at = text.find(words, from); at != std::string::npos; at = text.find(words, at + 1)) ++n;
    return n;
}

// The image is the page's rows from some row on, in order, over `columns` columns: none repeated,
// none left out. The page's rows come in runs of equal rows, so every start that fits row 0 is
// tried.
bool consecutivePageRows(const RgbaImage& image, const RgbaImage& page, int columns, std::string& why) {
    if (image.height < 1 || image.height > page.height) {
        why = "image " + std::to_string(image.height) + " rows, page " + std::to_string(page.height);
        return false;
    }
    const auto same = [&](int y, int r) { return std::memcmp(image.row(y), page.row(r), static_cast<std::size_t>(columns) * 4) == 0; };
    int best = -1, bestFrom = -1;
    for (int from = 0; from + image.height <= page.height; ++from) {
        if (!same(0, from)) continue;
        int y = 1;
        while (y < image.height && same(y, from + y)) ++y;
        if (y == image.height) return true;
        if (y > best) best = y, bestFrom = from;
    }
    why = bestFrom < 0 ? "its first row is no row of the page"
                       : "from page row " + std::to_string(bestFrom) + " the image follows the page for " + std::to_string(best) + " of its " +
                             std::to_string(image.height) + " rows";
    return false;
}
} // namespace

namespace {
// When in a capture the user acts: a moment after the drag is let go (the page may still be
// brought to its top, and the first join may not have come), after some joins, or once the page's
// end was reached and the image is being finished.
enum class Moment { afterRelease, afterJoins, whileFinishing };
const char* momentName(Moment m) {
    switch (m) {
    case Moment::afterRelease: return "after the release";
    case Moment::afterJoins: return "after joins";
    case Moment::whileFinishing: return "while finishing";
    }
    return "";
}

// The row the fixture's page stands at, as its bar last reported it.
int fixtureScroll(const Fixture& f) {
    std::istringstream in(readText(f.log));
    std::string word;
    int value = 0, last = 0;
    while (in >> word)
        if (word == "scrolled" && in >> value) last = value;
    return last;
}

// A capture of a dragged area leaves the page where it ended; the wheel brings it back to its top
// so each run captures from there.
void scrollFixtureToTop(const Fixture& f) {
    x11::X11Connection c;
    x11::SyntheticInput keys(c);
    keys.movePointer(f.vx + f.vw / 2, f.vy + f.vh / 2);
    keys.sync();
    qt::waitUntil([&] {
        if (fixtureScroll(f) == 0) return true;
        for (int i = 0; i < 20; ++i) keys.click(4);
        keys.sync();
        return false;
    }, 60s, 50ms);
}

class SeededMoments : public ScrollingApp, public ::testing::WithParamInterface<unsigned> {};
} // namespace

// One long page captured again and again in the running app, each capture ended at a seeded
// moment by Escape, the pill's Cancel, the pill's Save image or Return: the app lives through all
// of them; a capture that the cancel reached saves nothing, and any other saves one image that is
// a run of the page's rows with no band repeated. Six seeds of five captures each, side by side.
TEST_P(SeededMoments, CapturesEndedAtSeededMomentsKeepTheAppAndSaveExactImages) {
    Fixture fixture(home->path(), 5000, true);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    launch();
    const RgbaImage page = quillora::platform::decodePngFile(fixture.page);
    std::mt19937 random(20261213u + GetParam());
    std::size_t saved = 0;
    for (int run = 0; run < 5; ++run) {
        const int way = static_cast<int>((run + GetParam()) % 4); // Escape, Cancel, Save image, Return
        const auto moment = static_cast<Moment>(std::uniform_int_distribution<int>(0, 2)(random));
        const int joins = std::uniform_int_distribution<int>(1, 8)(random);
        const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, moment == Moment::afterRelease ? 2500 : 300)(random));
        SCOPED_TRACE("run " + std::to_string(run) + " way " + std::to_string(way) + " " + momentName(moment) + " (" + std::to_string(joins) +
                     " joins) and " + std::to_string(delay.count()) + " ms");
        scrollFixtureToTop(fixture);
        ASSERT_EQ(fixtureScroll(fixture), 0) << "the page did not go back to its top";
        const std::size_t from = readText(log).size();
        const auto since = [&] { return readText(log).substr(from); };
        dragOver(fixture);
        if (moment == Moment::afterJoins) {
            ASSERT_TRUE(qt::waitUntil([&] { return occurrences(readText(log), "stitch result=appended", from) >= joins ||
                                                   since().find("paused state=end_reached") != std::string::npos; },
                                      180s, 5ms))
                << logWithoutJoins(since());
        } else if (moment == Moment::whileFinishing) {
            ASSERT_TRUE(qt::waitUntil([&] { return since().find("paused state=end_reached") != std::string::npos; }, 300s, 5ms))
                << logWithoutJoins(since());
        }
        std::this_thread::sleep_for(delay); // the seeded moment itself, not a wait for the app
        x11::X11Connection c;
        x11::SyntheticInput keys(c);
        if (way == 0 || way == 3) {
            keys.pressChord({way == 0 ? "Escape" : "Return"});
        } else {
            // A button can be pressed once the stage shows it.
            ASSERT_TRUE(qt::waitUntil([&] { return since().find("stage_shown") != std::string::npos; }, 120s, 5ms)) << logWithoutJoins(since());
            const Box button = boxAfter(since(), way == 1 ? "cancel" : "save");
            ASSERT_GT(button.w, 0) << logWithoutJoins(since());
            keys.movePointer(button.x + button.w / 2, button.y + button.h / 2);
            keys.sync();
            keys.click(1);
            keys.sync();
        }
        // The capture is over once the cancel was taken or an image was saved, and the app's windows
        // (stage, pill, the saved capture's toast) are gone.
        ASSERT_TRUE(qt::waitUntil([&] {
            return since().find("cancel_requested") != std::string::npos || captures(library).size() > saved;
        }, 300s)) << logWithoutJoins(since());
        ASSERT_TRUE(qt::waitUntil([&] { return shownWindows(app, 20) == 0; }, 60s)) << "a window of the app is still shown";
        std::this_thread::sleep_for(1s); // nothing may arrive late; the library is read once more after this quiet time
        ASSERT_TRUE(qt::processRunning(app)) << "the app ended: " << logWithoutJoins(since());
        const std::string after = since();
        const bool cancelled = after.find("cancel_requested") != std::string::npos;
        // Only Escape and Cancel cancel; they may come too late for a capture that ended by itself.
        EXPECT_TRUE(!cancelled || way <= 1) << logWithoutJoins(after);
        ASSERT_EQ(captures(library).size(), saved + (cancelled ? 0 : 1)) << logWithoutJoins(after);
        // What each run met, for the log of the test.
        std::printf("run %d: %s %s, %s\n", run, way == 0 ? "Escape" : way == 1 ? "Cancel" : way == 2 ? "Save image" : "Return", momentName(moment),
                    cancelled ? "cancelled" : "saved");
        if (cancelled) continue;
        ++saved;
        fs::path newest;
        for (const auto& f : captures(library))
            if (newest.empty() || fs::last_write_time(f) > fs::last_write_time(newest)) newest = f;
        ASSERT_TRUE(decodesWithin(newest));
        const RgbaImage image = quillora::platform::decodePngFile(newest);
        ASSERT_EQ(image.width, fixture.vw);
        std::string why;
        EXPECT_TRUE(consecutivePageRows(image, page, fixture.vw, why)) << why << "\n" << logWithoutJoins(after);
        std::printf("run %d: %d rows of the page's %d\n", run, image.height, page.height);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SeededMoments, ::testing::Range(0u, 6u), [](const auto& info) { return "seed" + std::to_string(info.param); });

namespace {
// The client window of `pid`'s first mapped window at least 500 pixels wide (0 when none).
unsigned windowOf(pid_t pid) {
    x11::X11Connection c;
    for (const auto& w : x11::listWindows(c))
        if (w.pid == pid && w.mapped && w.frame.width > 500) return w.id;
    return 0;
}
// Moves a client window so that its area stands at (x, y) (root pixels): the window manager
// places the frame, whose decorations lie around the area.
void moveClient(unsigned window, int x, int y) {
    x11::X11Connection c;
    const auto w = x11::describeWindow(c, window);
    ASSERT_TRUE(w);
    const int left = w->content.x - w->frame.x, top = w->content.y - w->frame.y;
    qt::runProcess({"xdotool", "windowmove", std::to_string(window), std::to_string(x - left), std::to_string(y - top)}, 10s,
                   {"DISPLAY=" + display->display()});
}
// The client area of a window now (root pixels).
std::optional<x11::Rect> clientArea(unsigned window) {
    x11::X11Connection c;
    if (auto w = x11::describeWindow(c, window)) return w->content;
    return std::nullopt;
}
// The pill's words on the screen as tesseract reads them (the words between the indicator and
// Cancel, from the stage's own log line of where they are).
std::string pillWordsOnScreen(const std::string& logText, const fs::path& folder, const std::vector<std::string>& env) {
    const Box pill = boxAfter(logText, "pill"), cancel = boxAfter(logText, "cancel");
    const fs::path shot = folder / "pill-shot.png", crop = folder / "pill-words.png";
    qt::runProcess({"import", "-window", "root", "PNG32:" + shot.string()}, 60s, env);
    const int x = pill.x + 36, y = pill.y + 6, w = cancel.x - 4 - x, h = 32;
    qt::runProcess({"convert", shot.string(), "-crop", std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y),
                    "+repage", "-negate", "-scale", "300%", crop.string()},
                   30s, env);
    return qt::runProcess({"tesseract", crop.string(), "stdout", "--psm", "7"}, 60s, {"OMP_THREAD_LIMIT=1"}).output;
}
} // namespace

// While the app captures a Chromium page by itself, the user's hand is kept off it: pointer moves
// over the page, Ctrl+wheel (the browser's zoom), a plain turn, Ctrl+End and Shift+Space all reach
// nothing (the page counts no mouse move and keeps its zoom; the hold counts what it withheld),
// the pill's Save image still answers the pointer, and the image is the page's top, row for row.
TEST_F(ScrollingApp, TheHandIsHeldOffAChromiumPageWhileTheAppScrollsIt) {
    // The page's title tells what reached it: its mouse moves and its zoom.
    const std::string script =
        "let moves=0;function tell(){document.title='moves '+moves+' zoom '+devicePixelRatio;}"
        "addEventListener('mousemove',()=>{moves++;tell();});addEventListener('resize',tell);addEventListener('load',tell);";
    quillora::scrolling::controller::testing::BrowserPage browser(30000, "/usr/bin/chromium", 0, std::nullopt, script);
    ASSERT_TRUE(browser.ready()) << browser.log();
    ASSERT_TRUE(qt::waitUntil([&] { return browser.title().rfind("moves ", 0) == 0; }, 30s)) << browser.title();
    launch();
    const int x = static_cast<int>(browser.document.x + 300), y = static_cast<int>(browser.document.y + browser.document.height / 2);
    clickOn(x, y);
    ASSERT_TRUE(waitForLog("route=keys")) << readText(log);
    ASSERT_TRUE(waitForLog("scroll_hold_started")) << readText(log);
    ASSERT_TRUE(waitForLog("stitch result=appended", 120s)) << readText(log);
    const std::string before = browser.title();
    EXPECT_NE(before.find(" zoom 1"), std::string::npos) << before;
    // The hand at work over the page while the app pages it.
    const auto xdo = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return qt::runProcess(args, 10s, env).exitCode;
    };
    for (int i = 0; i < 6; ++i) ASSERT_EQ(xdo({"mousemove", std::to_string(x + 40 * i), std::to_string(y - 100 + 30 * i)}), 0);
    ASSERT_EQ(xdo({"keydown", "ctrl", "click", "--repeat", "3", "4", "keyup", "ctrl"}), 0);
    ASSERT_EQ(xdo({"click", "5"}), 0);
    ASSERT_EQ(xdo({"key", "ctrl+End"}), 0);
    ASSERT_EQ(xdo({"key", "shift+space"}), 0);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(xdo({"mousemove", std::to_string(x - 40 * i), std::to_string(y + 20 * i)}), 0);
    ASSERT_TRUE(waitForLog("stitch result=appended", 60s)) << readText(log);
    // The pill answers the pointer: Save image ends the capture there.
    const std::string shown = readText(log);
    const Box save = boxAfter(shown, "save");
    ASSERT_GT(save.w, 0) << shown;
    ASSERT_EQ(xdo({"mousemove", std::to_string(save.x + save.w / 2), std::to_string(save.y + save.h / 2), "click", "1"}), 0);
    ASSERT_TRUE(waitForLog("finish_requested")) << readText(log);
    ASSERT_TRUE(qt::waitUntil([&] { return !captures(library).empty(); }, 120s)) << readText(log);
    const std::string text = readText(log);
    EXPECT_EQ(browser.title(), before) << "mouse moves or a zoom reached the page";
    // Three Ctrl+turns, a plain turn and two keys were withheld.
    const auto at = text.find("scroll_hold_ended blocked=");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_GE(std::atol(text.c_str() + at + std::strlen("scroll_hold_ended blocked=")), 6) << text.substr(at, 60);
    EXPECT_EQ(text.find("paused state=user_took_over"), std::string::npos) << text;
    ASSERT_TRUE(decodesWithin(captures(library)[0]));
    const RgbaImage image = quillora::platform::decodePngFile(captures(library)[0]);
    const RgbaImage page = quillora::platform::decodePngFile(browser.dir / "expected.png");
    ASSERT_GE(image.width, browser.page.width);
    ASSERT_GT(image.height, static_cast<int>(browser.document.height));
    RgbaImage left;
    left.width = browser.page.width;
    left.height = image.height;
    for (int r = 0; r < image.height; ++r) left.pixels.insert(left.pixels.end(), image.row(r), image.row(r) + std::size_t(left.width) * 4);
    std::string why;
    EXPECT_TRUE(consecutivePageRows(left, page, browser.page.width, why)) << why << "\n" << logWithoutJoins(text);
    EXPECT_EQ(std::memcmp(left.row(0), page.row(0), std::size_t(left.width) * 4), 0) << "the image does not start at the page's top";
}

namespace {
struct WindowAct {
    const char* name;
    // What the user does to the target window mid-capture (given its client area before), and how
    // it is put back (none: it is not).
    std::function<void(unsigned window, x11::Rect before)> act, putBack;
    const char* state;   // the pause or hold's log word
    const char* words;   // the pill's words then
    bool endsByItself;   // after it is put back the capture goes on to the page's end by itself
};
void PrintTo(const WindowAct& c, std::ostream* os) { *os << c.name; }
class WindowActs : public ScrollingApp, public ::testing::WithParamInterface<WindowAct> {};
} // namespace

// What the user does to the target window mid-capture, each told by its own words on the pill; put
// back, the capture goes on (by itself after a hold, with the user's own wheel after a pause); a
// window that closes ends the capture with what it has, saved and marked not verified.
TEST_P(WindowActs, TheWindowMidCaptureHasItsOwnWordsAndTheCaptureGoesOn) {
    const auto& c = GetParam();
    Fixture fixture(home->path(), 15000, true);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    const unsigned window = windowOf(fixture.pid);
    ASSERT_NE(window, 0u);
    const auto before = clientArea(window);
    ASSERT_TRUE(before);
    launch();
    dragOver(fixture);
    ASSERT_TRUE(waitForLog("stitch result=appended", 120s)) << readText(log);
    const auto xdo = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return qt::runProcess(args, 10s, env).exitCode;
    };
    c.act(window, *before);
    ASSERT_TRUE(waitForLog(std::string("paused state=") + c.state, 30s)) << readText(log);
    if (std::string(c.state) == "page_gone") {
        ASSERT_TRUE(qt::waitUntil([&] { return !captures(library).empty(); }, 60s)) << "the capture waits for a window that is gone\n" << readText(log);
        const std::string text = readText(log);
        EXPECT_NE(text.find("verified=false"), std::string::npos) << text;
        ASSERT_TRUE(decodesWithin(captures(library)[0]));
        return;
    }
    ASSERT_TRUE(qt::waitUntil([&] { return pillWordsOnScreen(readText(log), home->path(), env).find(c.words) != std::string::npos; }, 20s))
        << pillWordsOnScreen(readText(log), home->path(), env);
    c.putBack(window, *before);
    ASSERT_TRUE(qt::waitUntil([&] {
        const auto now = clientArea(window);
        return now && now->x == before->x && now->y == before->y && now->width == before->width && now->height == before->height;
    }, 20s)) << "the window did not go back";
    if (c.endsByItself) {
        ASSERT_TRUE(qt::waitUntil([&] { return !captures(library).empty(); }, 420s)) << readText(log);
        ASSERT_TRUE(decodesWithin(captures(library)[0]));
        expectPageColumns(captures(library)[0], fixture.page, fixture.vw, fixture.vw);
        return;
    }
    // Paused: the rest is the user's. Their wheel over the page reaches it again and its frames
    // are joined; Return saves what was joined.
    const std::size_t joins = occurrences(readText(log), "stitch result=appended");
    ASSERT_EQ(xdo({"mousemove", std::to_string(fixture.vx + fixture.vw / 2), std::to_string(fixture.vy + fixture.vh / 2), "click", "--repeat", "3", "5"}), 0);
    ASSERT_TRUE(qt::waitUntil([&] { return occurrences(readText(log), "stitch result=appended") > joins; }, 30s))
        << "nothing joined once the window was put back\n" << readText(log);
    x11::X11Connection conn;
    x11::SyntheticInput keys(conn);
    keys.pressChord({"Return"});
    ASSERT_TRUE(qt::waitUntil([&] { return !captures(library).empty(); }, 60s)) << readText(log);
    ASSERT_TRUE(decodesWithin(captures(library)[0]));
    const RgbaImage image = quillora::platform::decodePngFile(captures(library)[0]);
    const RgbaImage page = quillora::platform::decodePngFile(fixture.page);
    std::string why;
    EXPECT_TRUE(consecutivePageRows(image, page, fixture.vw, why)) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Target, WindowActs,
    ::testing::Values(
        WindowAct{"resized",
                  [](unsigned w, x11::Rect r) {
                      qt::runProcess({"xdotool", "windowsize", std::to_string(w), std::to_string(r.width), std::to_string(r.height - 60)}, 10s,
                                     {"DISPLAY=" + display->display()});
                  },
                  [](unsigned w, x11::Rect r) {
                      qt::runProcess({"xdotool", "windowsize", std::to_string(w), std::to_string(r.width), std::to_string(r.height)}, 10s,
                                     {"DISPLAY=" + display->display()});
                  },
                  "target_changed", "Window resized", false},
        WindowAct{"moved", [](unsigned w, x11::Rect r) { moveClient(w, r.x + 30, r.y); }, [](unsigned w, x11::Rect r) { moveClient(w, r.x, r.y); },
                  "target_changed", "Window moved", false},
        WindowAct{"minimised",
                  [](unsigned w, x11::Rect) {
                      qt::runProcess({"xdotool", "windowminimize", std::to_string(w)}, 10s, {"DISPLAY=" + display->display()});
                  },
                  [](unsigned w, x11::Rect) {
                      qt::runProcess({"xdotool", "windowactivate", std::to_string(w)}, 10s, {"DISPLAY=" + display->display()});
                  },
                  "target_unfocused", "Switch back", true},
        WindowAct{"closed",
                  [](unsigned w, x11::Rect) { qt::runProcess({"xdotool", "windowkill", std::to_string(w)}, 10s, {"DISPLAY=" + display->display()}); },
                  nullptr, "page_gone", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Another program holds the whole keyboard mid-capture (a menu, a screen locker): Return and
// Escape cannot reach the capture, so it stops, the pill says "Use the buttons", and Save image
// still saves the rows joined so far.
TEST_F(ScrollingApp, KeysHeldByAnotherProgramAskForTheButtonsWhichStillSave) {
    Fixture fixture(home->path(), 15000, true);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    launch();
    dragOver(fixture);
    ASSERT_TRUE(waitForLog("stitch result=appended", 120s)) << readText(log);
    x11::X11Connection other;
    auto* reply = xcb_grab_keyboard_reply(
        other.get(), xcb_grab_keyboard(other.get(), 0, other.rootWindow(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, XCB_GRAB_STATUS_SUCCESS);
    std::free(reply);
    ASSERT_TRUE(waitForLog("paused state=key_tap_disabled", 30s)) << readText(log);
    ASSERT_TRUE(qt::waitUntil([&] { return pillWordsOnScreen(readText(log), home->path(), env).find("Use the buttons") != std::string::npos; }, 20s))
        << pillWordsOnScreen(readText(log), home->path(), env);
    const Box save = boxAfter(readText(log), "save");
    ASSERT_GT(save.w, 0);
    ASSERT_EQ(qt::runProcess({"xdotool", "mousemove", std::to_string(save.x + save.w / 2), std::to_string(save.y + save.h / 2), "click", "1"}, 10s, env).exitCode,
              0);
    ASSERT_TRUE(waitForLog("finish_requested", 20s)) << readText(log);
    ASSERT_TRUE(qt::waitUntil([&] { return !captures(library).empty(); }, 60s)) << readText(log);
    ASSERT_TRUE(decodesWithin(captures(library)[0]));
    const RgbaImage image = quillora::platform::decodePngFile(captures(library)[0]);
    const RgbaImage page = quillora::platform::decodePngFile(fixture.page);
    std::string why;
    EXPECT_TRUE(consecutivePageRows(image, page, fixture.vw, why)) << why;
}

// Save image clicked the moment the stage comes up, while the page is still made ready: the
// capture ends at once with the screen as it stood, as Return would.
TEST_F(ScrollingApp, SaveImageActsFromTheFirstMoment) {
    Fixture fixture(home->path(), 15000, true);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    launch();
    dragOver(fixture);
    ASSERT_TRUE(waitForLog("stage_shown")) << readText(log);
    const Box save = boxAfter(readText(log), "save");
    ASSERT_GT(save.w, 0);
    ASSERT_EQ(qt::runProcess({"xdotool", "mousemove", std::to_string(save.x + save.w / 2), std::to_string(save.y + save.h / 2), "click", "1"}, 10s, env).exitCode,
              0);
    ASSERT_TRUE(waitForLog("finish_requested", 20s)) << readText(log);
    ASSERT_TRUE(qt::waitUntil([&] { return !captures(library).empty(); }, 60s)) << readText(log);
    ASSERT_TRUE(decodesWithin(captures(library)[0]));
    const RgbaImage image = quillora::platform::decodePngFile(captures(library)[0]);
    const RgbaImage page = quillora::platform::decodePngFile(fixture.page);
    EXPECT_LT(image.height, page.height / 2) << "the capture ran on";
    std::string why;
    EXPECT_TRUE(consecutivePageRows(image, page, fixture.vw, why)) << why;
}

// A SIGTERM mid-capture ends the app (the capture's threads joined, nothing saved) and the quit
// steps say where the time went.
namespace {
// The process's own CPU time so far (user and system, all its threads), in milliseconds.
std::optional<double> processCpuMilliseconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // After the name: state is the 3rd field of the line, utime the 14th and stime the 15th.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return double(user + system) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}
} // namespace

// Sends SIGTERM and waits (with a deadline) for the app to end; prints, for the quit bench, how long
// it took and the CPU it spent meanwhile. These are figures, not limits: the bench holds them.
void terminateAndReap(pid_t& app, const char* during, const fs::path& log) {
    const auto before = processCpuMilliseconds(app);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(app, SIGTERM), 0);
    int status = 0;
    struct rusage usage {};
    pid_t ended = 0;
    while ((ended = ::wait4(app, &status, WNOHANG, &usage)) == 0 && std::chrono::steady_clock::now() - sent < 60s)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(ended, app) << "the app did not end\n" << readText(log);
    app = -1;
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    const double total = usage.ru_utime.tv_sec * 1000.0 + usage.ru_utime.tv_usec / 1000.0 + usage.ru_stime.tv_sec * 1000.0 + usage.ru_stime.tv_usec / 1000.0;
    std::printf("quit_figures during=%s wall_ms=%.0f cpu_ms=%.0f\n", during, wall, before ? std::max(0.0, total - *before) : -1.0);
    EXPECT_TRUE(WIFEXITED(status)) << "the app did not exit by itself: status " << status;
}

// The baseline of the quit bench: an app doing nothing ends on SIGTERM.
TEST_F(ScrollingApp, ATerminateSignalWhileIdleEndsTheApp) {
    launch();
    ASSERT_NO_FATAL_FAILURE(terminateAndReap(app, "idle", log));
    EXPECT_NE(readText(log).find("quit_step"), std::string::npos) << readText(log);
}

TEST_F(ScrollingApp, ATerminateSignalMidCaptureEndsTheApp) {
    Fixture fixture(home->path(), 15000, false);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    launch();
    dragOver(fixture);
    ASSERT_TRUE(waitForLog("stitch result=appended", 120s)) << readText(log);
    ASSERT_NO_FATAL_FAILURE(terminateAndReap(app, "capture", log));
    const std::string text = readText(log);
    const auto joined = text.find("quit_step scrolling_captures_joined +");
    ASSERT_NE(joined, std::string::npos) << text;
    // A figure for the record, not a limit (the bench and the report hold the limit).
    std::printf("scrolling_captures_joined %s\n", text.substr(joined + 37, text.find('\n', joined) - joined - 37).c_str());
    EXPECT_TRUE(captures(library).empty());
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return RUN_ALL_TESTS();
    qt::TempHome home;
    auto xvfb = std::make_unique<qt::Xvfb>(qt::Xvfb::Options{.width = 1280, .height = 1024, .windowManager = true, .trayHost = true});
    xvfb->exportDisplay();
    display = xvfb.get();
    auto testBus = std::make_unique<quillora::platform::atspi::testing::TestBus>();
    bus = testBus.get();
    const int result = RUN_ALL_TESTS();
    testBus.reset();
    xvfb.reset();
    return result;
}
