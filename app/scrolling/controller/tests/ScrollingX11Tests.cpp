// The scrolling capture's X11 and AT-SPI pieces against a real Qt QScrollArea on a private display
// with openbox and a private accessibility bus: frames read from the window's own pixmap under a
// window of ours, wheel notches and how far they move the pane, xdotool's wheel told from ours,
// Return and Escape grabbed per lock combination, a window's process without _NET_WM_PID, and
// quillora-scroll-capture from the pick to the written PNG on both routes, with Escape, Return and
// a hand on the wheel mid-capture.
#include "BrowserPage.h"
#include "quillora/platform/PngCodec.h"
#include "quillora/platform/atspi/TestBus.h"
#include "quillora/platform/input/RootKeyGrab.h"
#include "quillora/platform/input/ScrollHoldGrab.h"
#include "quillora/platform/input/WheelWatch.h"
#include "quillora/platform/x11/SyntheticInput.h"
#include "quillora/platform/x11/WindowList.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/platform/x11/scrolling/DesktopWindows.h"
#include "quillora/platform/x11/scrolling/FrameFeed.h"
#include "quillora/platform/x11/scrolling/PageInput.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"
#include "quillora/testing/Xvfb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <unistd.h>
#include <xcb/xcb.h>

namespace fs = std::filesystem;
namespace qt = quillora::testing;
namespace x11 = quillora::platform::x11;
namespace input = quillora::platform::input;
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

// The fixture program: a QScrollArea over a generated page written to a PNG.
struct Fixture {
    fs::path dir = fs::temp_directory_path() / ("scroll-fixture-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
    fs::path page = dir / "page.png";
    fs::path log = dir / "fixture.log";
    pid_t pid = -1;
    x11::Rect viewport, bar;
    static inline int count = 0;

    explicit Fixture(int height = 6000, bool accessible = true, int start = 0) {
        fs::create_directories(dir);
        std::vector<std::string> args{QUILLORA_SCROLL_FIXTURE, page.string(), "--height", std::to_string(height)};
        if (!accessible) args.push_back("--no-accessibility");
        if (start > 0) args.insert(args.end(), {"--start", std::to_string(start)});
        pid = qt::startProcess(args, log.string(), {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_QPA_PLATFORM=xcb"});
    }
    ~Fixture() {
        qt::stopProcess(pid);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    bool ready() {
        return qt::waitUntil([&] {
            std::istringstream in(readText(log));
            std::string word, barWord;
            if (!(in >> word) || word != "fixture") return false;
            return bool(in >> viewport.x >> viewport.y >> viewport.width >> viewport.height >> barWord >> bar.x >> bar.y >> bar.width >> bar.height);
        }, 30s);
    }
    int lastScrolled() {
        std::istringstream in(readText(log));
        std::string word;
        int value = 0, v;
        while (in >> word)
            if (word == "scrolled" && in >> v) value = v;
        return value;
    }
    unsigned window() {
        x11::X11Connection c;
        for (const auto& w : x11::listWindows(c))
            if (w.pid == pid) return w.id;
        return 0;
    }
};

bool rowsEqual(const std::uint8_t* a, const std::uint8_t* b, int pixels) { return std::memcmp(a, b, static_cast<std::size_t>(pixels) * 4) == 0; }

// The frame equals the page from row `top` on, over the frame's width.
bool frameShowsPage(const x11::FeedFrame& f, const RgbaImage& page, int top) {
    if (top + f.height > page.height || f.width > page.width) return false;
    for (int y = 0; y < f.height; ++y)
        if (!rowsEqual(&f.rgba[static_cast<std::size_t>(y) * f.width * 4], page.row(top + y), f.width)) return false;
    return true;
}

struct LatestFrame {
    std::mutex lock;
    std::optional<x11::FeedFrame> frame;
    std::atomic<int> count{0};
    std::optional<x11::FeedFrame> get() {
        std::lock_guard g(lock);
        return frame;
    }
    // Starts `feed` on the fixture's pane, keeping its latest frame here.
    bool start(x11::X11FrameFeed& feed, Fixture& fixture, unsigned window) {
        const x11::Rect area{fixture.viewport.x, fixture.viewport.y, fixture.viewport.width, fixture.viewport.height};
        return feed.start(
            area, window,
            [this](x11::FeedFrame&& f) {
                std::lock_guard g(lock);
                frame = std::move(f);
                ++count;
            },
            [](int) {});
    }
    // Whether a frame shows the page from `offset` within `deadline`.
    bool shows(const RgbaImage& page, int offset, std::chrono::seconds deadline) {
        return qt::waitUntil([&] {
            auto f = get();
            return f && frameShowsPage(*f, page, offset);
        }, deadline);
    }
};

} // namespace

TEST(FrameFeed, ReadsTheWindowsOwnPixelsUnderAWindowOfOurs) {
    Fixture fixture(3000);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    const unsigned window = fixture.window();
    ASSERT_NE(window, 0u);
    const RgbaImage page = quillora::platform::decodePngFile(fixture.page);

    // A window of ours over the middle of the area.
    x11::X11Connection c;
    xcb_window_t cover = xcb_generate_id(c.get());
    const std::uint32_t values[] = {0x00ff00ff, 1};
    xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, cover, c.rootWindow(), static_cast<int16_t>(fixture.viewport.x + 50),
                      static_cast<int16_t>(fixture.viewport.y + 50), 200, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, c.screen()->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c.get(), cover);
    xcb_flush(c.get());

    LatestFrame latest;
    x11::X11FrameFeed feed;
    ASSERT_TRUE(latest.start(feed, fixture, window));
    ASSERT_TRUE(latest.shows(page, 0, 20s)) << "frames do not show the page";
    EXPECT_TRUE(feed.readsWindowPixmap());
    // Paced: not more than 20 a second.
    const int before = latest.count;
    std::this_thread::sleep_for(1s);
    EXPECT_LE(latest.count - before, 22);
    feed.stop();
    xcb_destroy_window(c.get(), cover);
    xcb_flush(c.get());
}

// While nothing is drawn in the area the feed reports idle periods instead of reading it again;
// a change (the pane moved by a notch) is read and delivered.
TEST(FrameFeed, StillAreaIsIdleAndAChangeIsRead) {
    Fixture fixture(3000);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    const unsigned window = fixture.window();
    ASSERT_NE(window, 0u);
    const RgbaImage page = quillora::platform::decodePngFile(fixture.page);
    LatestFrame latest;
    std::atomic<int> idles{0};
    x11::X11FrameFeed feed;
    feed.setIdleHandler([&] { ++idles; });
    ASSERT_TRUE(latest.start(feed, fixture, window));
    ASSERT_TRUE(latest.shows(page, 0, 20s)) << "frames do not show the page";
    ASSERT_TRUE(feed.watchesDamage());
    ASSERT_TRUE(qt::waitUntil([&] { return idles.load() >= 10; }, 20s)) << "a still area kept being read";
    EXPECT_GT(feed.idlePeriods(), feed.reads());

    x11::PageInput input;
    input.movePointer(fixture.viewport.x + 100, fixture.viewport.y + 100);
    input.wheel(1);
    ASSERT_TRUE(qt::waitUntil([&] { return fixture.lastScrolled() > 0; }, 10s)) << readText(fixture.log);
    EXPECT_TRUE(latest.shows(page, fixture.lastScrolled(), 10s)) << "the moved pane never reached a frame";
    feed.stop();
}

// A change is read as the window draws it, not at the feed's next look (the feed looks five times a
// second here): a notch turned right after a look that found nothing drawn is read before the
// next one, as soon as the pane draws it.
TEST(FrameFeed, AChangeIsReadAsItIsDrawnNotAtTheNextLook) {
    Fixture fixture(3000);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    const unsigned window = fixture.window();
    ASSERT_NE(window, 0u);
    const RgbaImage page = quillora::platform::decodePngFile(fixture.page);
    LatestFrame latest;
    std::atomic<int> idles{0};
    x11::X11FrameFeed feed({}, 5);
    feed.setIdleHandler([&] { ++idles; });
    ASSERT_TRUE(latest.start(feed, fixture, window));
    ASSERT_TRUE(latest.shows(page, 0, 20s)) << "frames do not show the page";
    ASSERT_TRUE(feed.watchesDamage());
    x11::PageInput input;
    input.movePointer(fixture.viewport.x + 100, fixture.viewport.y + 100);
    // A few notches, each right after an idle look: a busy machine may draw one only as the next
    // look comes.
    for (int notch = 1; notch <= 4 && feed.earlyReads() == 0; ++notch) {
        const int looked = idles.load(), before = fixture.lastScrolled();
        ASSERT_TRUE(qt::waitUntil([&] { return idles.load() > looked; }, 20s)) << "the feed never looked again";
        input.wheel(1);
        ASSERT_TRUE(qt::waitUntil([&] { return fixture.lastScrolled() > before; }, 10s)) << readText(fixture.log);
        ASSERT_TRUE(latest.shows(page, fixture.lastScrolled(), 10s)) << "the moved pane never reached a frame";
    }
    EXPECT_GE(feed.earlyReads(), 1) << "every change waited for the feed's next look";
    feed.stop();
}

TEST(PageInput, NotchesMoveThePaneAndXdotoolsWheelIsTheHand) {
    Fixture fixture(3000);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    x11::PageInput input;
    std::atomic<int> ours{0}, foreign{0};
    auto ledger = input.ledger();
    input::WheelWatch watch([&](bool down) {
        if (ledger->claim(down ? x11::EventLedger::Kind::wheelDown : x11::EventLedger::Kind::wheelUp)) ++ours;
        else ++foreign;
    });
    ASSERT_TRUE(watch.start());
    input.movePointer(fixture.viewport.x + 100, fixture.viewport.y + 100);
    ASSERT_TRUE(qt::waitUntil([&] {
        auto p = input.pointer();
        return p && p->first == fixture.viewport.x + 100;
    }, 5s));
    input.wheel(2);
    ASSERT_TRUE(qt::waitUntil([&] { return fixture.lastScrolled() > 0 && ours.load() == 2; }, 10s)) << readText(fixture.log);
    const int twoNotches = fixture.lastScrolled();
    EXPECT_EQ(twoNotches % 2, 0);
    EXPECT_GT(twoNotches, 0);
    EXPECT_EQ(foreign.load(), 0);

    auto r = qt::runProcess({"xdotool", "click", "5"}, 10s);
    ASSERT_EQ(r.exitCode, 0);
    ASSERT_TRUE(qt::waitUntil([&] { return foreign.load() == 1; }, 10s));
    EXPECT_EQ(ours.load(), 2);
    watch.stop();
}

// The hold's probe: a zero-length motion of ours reaches the hold's raw-motion watch and is told
// from another tool's pointer move.
TEST(ScrollHoldGrab, SeesOurProbeMotionAndNotAnotherToolsMove) {
    x11::PageInput input;
    auto ledger = input.ledger();
    input::ScrollHoldGrab hold([ledger](bool down) { return ledger->claim(down ? x11::EventLedger::Kind::wheelDown : x11::EventLedger::Kind::wheelUp); },
                               nullptr);
    hold.setMotions([ledger] { return ledger->claim(x11::EventLedger::Kind::motion); });
    ASSERT_TRUE(hold.start({0, 0, 400, 400}));
    EXPECT_EQ(hold.motionsSeen(), 0);
    ASSERT_EQ(qt::runProcess({"xdotool", "mousemove", "321", "123"}, 10s).exitCode, 0);
    input.probeMotion();
    ASSERT_TRUE(qt::waitUntil([&] { return hold.motionsSeen() >= 1; }, 10s)) << "the probe never reached the hold";
    EXPECT_EQ(hold.motionsSeen(), 1) << "another tool's move counted as ours";
    hold.stop();
}

// Another tool's pointer move is reported to the hold's owner with where the pointer went; our
// own probe motion is not.
TEST(ScrollHoldGrab, ReportsWhereAnotherToolMovedThePointer) {
    x11::PageInput input;
    auto ledger = input.ledger();
    input::ScrollHoldGrab hold([ledger](bool down) { return ledger->claim(down ? x11::EventLedger::Kind::wheelDown : x11::EventLedger::Kind::wheelUp); },
                               nullptr);
    hold.setMotions([ledger] { return ledger->claim(x11::EventLedger::Kind::motion); });
    std::mutex lock;
    std::vector<std::pair<int, int>> reported;
    hold.setHandMotion([&](int x, int y) {
        std::lock_guard g(lock);
        reported.emplace_back(x, y);
    });
    ASSERT_TRUE(hold.start({0, 0, 400, 400}));
    // Through the input device as a hand's move comes (xdotool warps, which no device reports);
    // this poster's ledger is not the hold's.
    x11::PageInput other;
    other.movePointer(333, 144);
    ASSERT_TRUE(qt::waitUntil([&] {
        std::lock_guard g(lock);
        return !reported.empty() && reported.back() == std::make_pair(333, 144);
    }, 10s)) << "another tool's move was not reported";
    std::size_t before;
    {
        std::lock_guard g(lock);
        before = reported.size();
    }
    input.probeMotion();
    ASSERT_TRUE(qt::waitUntil([&] { return hold.motionsSeen() >= 1; }, 10s));
    hold.stop();
    EXPECT_EQ(reported.size(), before) << "our own motion was reported as the hand's";
}

// Our own presses pass the hold, also after a chord of ours that no grab of a bare key sees
// (Ctrl+Home); another tool's press that follows is still withheld.
TEST(ScrollHoldGrab, AnotherToolsKeyAfterOurChordIsWithheld) {
    x11::PageInput input;
    auto ledger = input.ledger();
    input::ScrollHoldGrab hold([ledger](bool down) { return ledger->claim(down ? x11::EventLedger::Kind::wheelDown : x11::EventLedger::Kind::wheelUp); },
                               nullptr);
    std::atomic<int> oursSeen{0};
    hold.setKeys([ledger, &oursSeen](std::uint8_t code) {
        const bool ours = ledger->claimKey(code);
        if (ours) ++oursSeen;
        return ours;
    });
    ASSERT_TRUE(hold.start({0, 0, 400, 400}));
    input.key("Home", {"Control_L"});
    input.key("Down");
    ASSERT_TRUE(qt::waitUntil([&] { return oursSeen >= 1 || hold.blocked() >= 1; }, 10s)) << "our Down never reached the hold";
    EXPECT_EQ(hold.blocked(), 0) << "our own Down was withheld";
    ASSERT_EQ(qt::runProcess({"xdotool", "key", "Home", "Down"}, 10s).exitCode, 0);
    EXPECT_TRUE(qt::waitUntil([&] { return hold.blocked() >= 2; }, 10s)) << "another tool's keys passed as ours: withheld " << hold.blocked();
    hold.stop();
}

// The capture's finish keys: Return and Escape, grabbed once per lock-modifier combination.
constexpr unsigned returnSym = 0xff0d, escapeSym = 0xff1b;

TEST(FinishKeys, TakesReturnAndEscapeEvenWhenOneCombinationIsHeld) {
    // Another client holds Escape with Num Lock.
    x11::X11Connection other;
    auto* mapping = xcb_get_keyboard_mapping_reply(
        other.get(), xcb_get_keyboard_mapping(other.get(), xcb_get_setup(other.get())->min_keycode,
                                              static_cast<uint8_t>(xcb_get_setup(other.get())->max_keycode - xcb_get_setup(other.get())->min_keycode + 1)),
        nullptr);
    ASSERT_TRUE(mapping);
    xcb_keycode_t escape = 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
    for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(mapping); ++i)
        if (syms[i] == 0xff1b) {
            escape = static_cast<xcb_keycode_t>(xcb_get_setup(other.get())->min_keycode + i / mapping->keysyms_per_keycode);
            break;
        }
    std::free(mapping);
    ASSERT_NE(escape, 0);
    xcb_grab_key(other.get(), 1, other.rootWindow(), XCB_MOD_MASK_2, escape, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    std::free(xcb_get_input_focus_reply(other.get(), xcb_get_input_focus(other.get()), nullptr));

    std::atomic<int> returns{0}, escapes{0};
    input::RootKeyGrab grab({returnSym, escapeSym}, false, [&](const input::RootKeyGrab::KeyPress& press) {
        if (press.keysym == returnSym) ++returns;
        else ++escapes;
    });
    ASSERT_TRUE(grab.start());
    EXPECT_EQ(grab.grabCount(), 7) << "every combination but the held one";
    x11::X11Connection c;
    x11::SyntheticInput keys(c);
    keys.pressChord({"Return"});
    keys.pressChord({"Escape"});
    ASSERT_TRUE(qt::waitUntil([&] { return returns.load() == 1 && escapes.load() == 1; }, 10s));
    grab.stop();
    EXPECT_EQ(grab.grabCount(), 0);
}

// Connected once ahead, the grab is taken and let go capture after capture on the same
// connection: each start hands over the presses, and while it is stopped the keys are nobody's
// (nothing from then reaches the next start).
TEST(FinishKeys, ConnectedAheadTakesTheKeysAtEveryStart) {
    std::atomic<int> returns{0}, escapes{0};
    input::RootKeyGrab grab({returnSym, escapeSym}, false, [&](const input::RootKeyGrab::KeyPress& press) {
        if (press.keysym == returnSym) ++returns;
        else ++escapes;
    });
    ASSERT_TRUE(grab.connect());
    EXPECT_EQ(grab.grabCount(), 0) << "connecting grabs nothing";
    x11::X11Connection c;
    x11::SyntheticInput keys(c);
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(grab.start());
        EXPECT_EQ(grab.grabCount(), 8);
        keys.pressChord({"Return"});
        keys.pressChord({"Escape"});
        ASSERT_TRUE(qt::waitUntil([&] { return returns.load() == round && escapes.load() == round; }, 10s));
        grab.stop();
        EXPECT_EQ(grab.grabCount(), 0);
        // Not grabbed now: these go to the focused window, and the next start never sees them.
        keys.pressChord({"Return"});
        keys.pressChord({"Escape"});
        keys.sync();
    }
    ASSERT_TRUE(grab.start());
    keys.pressChord({"Escape"});
    ASSERT_TRUE(qt::waitUntil([&] { return escapes.load() == 4; }, 10s));
    EXPECT_EQ(returns.load(), 3);
    grab.stop();
}

// A feed asked for an empty area does not start and says why.
TEST(FrameFeed, AnEmptyAreaIsRefusedWithItsReason) {
    x11::X11FrameFeed feed;
    EXPECT_FALSE(feed.start(x11::Rect{10, 10, 0, 40}, 0, [](x11::FeedFrame&&) {}, [](int) {}));
    EXPECT_EQ(feed.startError(), EINVAL);
}

// A passive grab is made even while another client holds the whole keyboard, and then sees no
// key: the grab tells that case apart without taking the keyboard itself.
TEST(FinishKeys, TellsWhenAnotherClientHoldsTheWholeKeyboard) {
    std::atomic<int> returns{0};
    input::RootKeyGrab grab({returnSym, escapeSym}, false, [&](const input::RootKeyGrab::KeyPress& press) {
        if (press.keysym == returnSym) ++returns;
    });
    ASSERT_TRUE(grab.start());
    EXPECT_EQ(grab.keyboardHeldElsewhere(), std::optional<bool>(false));
    x11::X11Connection other;
    auto* reply = xcb_grab_keyboard_reply(
        other.get(), xcb_grab_keyboard(other.get(), 0, other.rootWindow(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, XCB_GRAB_STATUS_SUCCESS);
    std::free(reply);
    EXPECT_EQ(grab.keyboardHeldElsewhere(), std::optional<bool>(true));
    EXPECT_EQ(grab.keyboardHeldElsewhere(), std::optional<bool>(true)) << "asking took nothing from the other client";
    xcb_ungrab_keyboard(other.get(), XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(other.get(), xcb_get_input_focus(other.get()), nullptr));
    EXPECT_EQ(grab.keyboardHeldElsewhere(), std::optional<bool>(false));
    // Ours again: Return reaches the grab.
    x11::X11Connection c;
    x11::SyntheticInput keys(c);
    keys.pressChord({"Return"});
    EXPECT_TRUE(qt::waitUntil([&] { return returns.load() == 1; }, 10s));
    grab.stop();
}

// Escape alone while a capture's image is made, then Return and Escape again: Return joins and
// leaves the running grab while Escape stays grabbed throughout.
TEST(RootKeyGrab, ReturnIsTakenAndLetGoWhileEscapeStaysGrabbed) {
    std::atomic<int> returns{0}, escapes{0};
    input::RootKeyGrab grab({returnSym, escapeSym}, false, [&](const input::RootKeyGrab::KeyPress& press) {
        if (press.keysym == returnSym) ++returns;
        else ++escapes;
    });
    ASSERT_TRUE(grab.start({returnSym}));
    EXPECT_EQ(grab.grabCount(), 4) << "Escape alone, once per lock combination";
    x11::X11Connection c;
    x11::SyntheticInput keys(c);
    keys.pressChord({"Return"});
    keys.pressChord({"Escape"});
    ASSERT_TRUE(qt::waitUntil([&] { return escapes.load() == 1; }, 10s));
    EXPECT_EQ(returns.load(), 0) << "Return was grabbed while left out";
    ASSERT_TRUE(grab.take(returnSym, true));
    EXPECT_EQ(grab.grabCount(), 8);
    keys.pressChord({"Return"});
    keys.pressChord({"Escape"});
    ASSERT_TRUE(qt::waitUntil([&] { return returns.load() == 1 && escapes.load() == 2; }, 10s));
    ASSERT_TRUE(grab.take(returnSym, false));
    EXPECT_EQ(grab.grabCount(), 4);
    keys.pressChord({"Return"});
    keys.pressChord({"Escape"});
    ASSERT_TRUE(qt::waitUntil([&] { return escapes.load() == 3; }, 10s));
    EXPECT_EQ(returns.load(), 1) << "Return still grabbed after it was let go";
    grab.stop();
    EXPECT_FALSE(grab.take(returnSym, true)) << "taken while stopped";
}

TEST(DesktopWindows, OwnerWithoutWmPidIsFoundThroughItsClientId) {
    x11::X11Connection c;
    xcb_window_t w = xcb_generate_id(c.get());
    const std::uint32_t values[] = {0x00ffffff};
    xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, w, c.rootWindow(), 10, 10, 200, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      c.screen()->root_visual, XCB_CW_BACK_PIXEL, values);
    xcb_flush(c.get());
    x11::DesktopWindows windows(c);
    EXPECT_EQ(windows.pidOf(w), static_cast<int>(::getpid()));
    xcb_destroy_window(c.get(), w);
    xcb_flush(c.get());
}

namespace {
xcb_atom_t atomNamed(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : 0;
    std::free(reply);
    return a;
}
} // namespace

// Over the middle of a page: a window of another program covers it, unless it is a panel or dock
// (always above pages) or drawn fully transparent; a half transparent one still covers.
TEST(DesktopWindows, DocksAndFullyTransparentWindowsNeverCoverTheArea) {
    Fixture fixture(3000);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    const unsigned target = fixture.window();
    ASSERT_NE(target, 0u);
    const int cx = fixture.viewport.x + fixture.viewport.width / 2, cy = fixture.viewport.y + fixture.viewport.height / 2;
    x11::X11Connection c;
    x11::DesktopWindows windows(c);
    EXPECT_FALSE(windows.covered(target, cx, cy, 0));

    struct Case {
        const char* name;
        const char* type;                   // _NET_WM_WINDOW_TYPE, or none
        std::optional<std::uint32_t> opacity; // _NET_WM_WINDOW_OPACITY, or none
        bool covers;
    };
    const Case cases[] = {
        {"normal window", nullptr, std::nullopt, true},
        {"dock", "_NET_WM_WINDOW_TYPE_DOCK", std::nullopt, false},
        {"notification", "_NET_WM_WINDOW_TYPE_NOTIFICATION", std::nullopt, false},
        {"fully transparent", nullptr, 0u, false},
        {"half transparent", nullptr, 0x7fffffffu, true},
    };
    for (const auto& k : cases) {
        xcb_window_t w = xcb_generate_id(c.get());
        const std::uint32_t values[] = {0x00ff00ff};
        xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, w, c.rootWindow(), static_cast<int16_t>(cx - 60), static_cast<int16_t>(cy - 60), 120,
                          120, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, c.screen()->root_visual, XCB_CW_BACK_PIXEL, values);
        if (k.type) {
            const xcb_atom_t type = atomNamed(c.get(), k.type);
            xcb_change_property(c.get(), XCB_PROP_MODE_REPLACE, w, atomNamed(c.get(), "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
        }
        if (k.opacity)
            xcb_change_property(c.get(), XCB_PROP_MODE_REPLACE, w, atomNamed(c.get(), "_NET_WM_WINDOW_OPACITY"), XCB_ATOM_CARDINAL, 32, 1,
                                &*k.opacity);
        // Placed where asked (the window manager would otherwise choose a spot).
        // WM_SIZE_HINTS: flags (USPosition | USSize), x, y, width, height, then 13 unused fields.
        std::uint32_t hints[18] = {1u | 2u, static_cast<std::uint32_t>(cx - 60), static_cast<std::uint32_t>(cy - 60), 120, 120};
        xcb_change_property(c.get(), XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
        xcb_map_window(c.get(), w);
        xcb_flush(c.get());
        // Listed and over the middle (the window manager frames and stacks it first).
        ASSERT_TRUE(qt::waitUntil([&] {
            for (const auto& info : x11::listWindows(c))
                if (info.id == w) return info.frame.contains(cx, cy);
            return false;
        }, 10s)) << k.name;
        EXPECT_EQ(windows.covered(target, cx, cy, 0), k.covers) << k.name;
        xcb_destroy_window(c.get(), w);
        xcb_flush(c.get());
        ASSERT_TRUE(qt::waitUntil([&] { return !windows.covered(target, cx, cy, 0); }, 10s)) << k.name;
    }
}

// ---------------------------------------------------------------- the tool

namespace {

struct ToolRun {
    fs::path out;
    fs::path log;
    pid_t pid = -1;
    ToolRun(const fs::path& dir, std::vector<std::string> args) : out(dir / "out.png"), log(dir / "tool.log") {
        std::vector<std::string> argv{QUILLORA_SCROLL_CAPTURE};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("-o");
        argv.push_back(out.string());
        pid = qt::startProcess(argv, log.string(), {"QT_QPA_PLATFORM=xcb"});
    }
    std::string text() const { return readText(log); }
    bool logged(const std::string& words, std::chrono::milliseconds deadline = 120s) {
        return qt::waitUntil([&] { return text().find(words) != std::string::npos; }, deadline, 50ms);
    }
};

// A capture's log without its many join lines, for a failure's message.
std::string withoutJoins(const std::string& text) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line))
        if (line.find("result=appended") == std::string::npos) out += line + "\n";
    return out;
}

// Picks the browser's page at its end with the tool and checks the keys route's log.
std::unique_ptr<ToolRun> captureBrowserPage(quillora::scrolling::controller::testing::BrowserPage& browser, std::string& text) {
    EXPECT_TRUE(browser.scrollToItsEnd()) << "End did not move the page, or the browser is not in front";
    const int x = static_cast<int>(browser.document.x + 300), y = static_cast<int>(browser.document.y + browser.document.height / 2);
    auto run = std::make_unique<ToolRun>(browser.dir, std::vector<std::string>{"--pick", std::to_string(x) + "," + std::to_string(y)});
    EXPECT_EQ(qt::waitProcess(run->pid, 300s), 0) << run->text();
    text = run->text();
    EXPECT_NE(text.find("route=keys"), std::string::npos) << text;
    EXPECT_NE(text.find("keys_page_found=true"), std::string::npos) << text;
    EXPECT_NE(text.find("paused state=end_reached"), std::string::npos) << text;
    EXPECT_EQ(text.find("keys_did_nothing"), std::string::npos) << text;
    return run;
}

// The image equals the page over the area's columns, leaving out the scroll bar's own columns.
void expectPage(const fs::path& file, const RgbaImage& page, int width, int barFrom) {
    const RgbaImage image = quillora::platform::decodePngFile(file);
    ASSERT_EQ(image.width, width);
    ASSERT_EQ(image.height, page.height);
    const int compare = std::min(barFrom, width);
    int bad = 0;
    for (int y = 0; y < page.height && bad < 5; ++y)
        if (!rowsEqual(image.row(y), page.row(y), compare)) {
            ADD_FAILURE() << "row " << y << " differs";
            ++bad;
        }
}

struct ToolCase {
    const char* name;
    bool accessibleBus;
    const char* route;
};
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

class ToolToTheEnd : public ::testing::TestWithParam<ToolCase> {};

} // namespace

TEST_P(ToolToTheEnd, PickedPaneIsCapturedWholeToItsEnd) {
    ASSERT_TRUE(bus->setEnabled(GetParam().accessibleBus));
    Fixture fixture(6000, GetParam().accessibleBus);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    const RgbaImage page = quillora::platform::decodePngFile(fixture.page);
    ToolRun tool(fixture.dir, {"--pick", std::to_string(fixture.viewport.x + 200) + "," + std::to_string(fixture.viewport.y + 200)});
    const int status = qt::waitProcess(tool.pid, 240s);
    ASSERT_EQ(status, 0) << tool.text();
    const std::string text = tool.text();
    EXPECT_NE(text.find(std::string("route=") + GetParam().route), std::string::npos) << text;
    EXPECT_NE(text.find("paused state=end_reached"), std::string::npos) << text;
    EXPECT_NE(text.find("target_selected"), std::string::npos) << text;
    EXPECT_NE(text.find("stitch result="), std::string::npos) << text;
    if (GetParam().accessibleBus) {
        // The pane: view and bar.
        expectPage(tool.out, page, fixture.viewport.width + fixture.bar.width, fixture.viewport.width);
    } else {
        // The window under the point, decorations included: its whole width, the page's height
        // and more (the title bar stays as a fixed header).
        x11::X11Connection c;
        std::optional<x11::WindowInfo> w;
        for (const auto& info : x11::listWindows(c))
            if (info.pid == fixture.pid) w = info;
        ASSERT_TRUE(w);
        const RgbaImage image = quillora::platform::decodePngFile(tool.out);
        EXPECT_EQ(image.width, w->frame.width);
        EXPECT_GE(image.height, page.height);
    }
    ASSERT_TRUE(bus->setEnabled(true));
}

INSTANTIATE_TEST_SUITE_P(Routes, ToolToTheEnd,
                         ::testing::Values(ToolCase{"positionOverTheAccessibilityBus", true, "position"},
                                           ToolCase{"wheelWithoutTheBus", false, "wheel"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A picked window whose pane cannot be positioned (no bus) is wheeled to its end and, as only the
// wheel up moves it from there, captured upward: the whole page between the window's fixed top and
// bottom, in order.
TEST(Tool, PickedWindowScrolledHalfwayWithoutTheBusIsCapturedUpwardFromItsEnd) {
    ASSERT_TRUE(bus->setEnabled(false));
    Fixture fixture(6000, false, 2500);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    ASSERT_TRUE(qt::waitUntil([&] { return fixture.lastScrolled() == 2500; }, 30s)) << readText(fixture.log);
    const RgbaImage page = quillora::platform::decodePngFile(fixture.page);
    ToolRun tool(fixture.dir, {"--pick", std::to_string(fixture.viewport.x + 200) + "," + std::to_string(fixture.viewport.y + 200)});
    const int status = qt::waitProcess(tool.pid, 240s);
    ASSERT_EQ(status, 0) << tool.text();
    const std::string text = tool.text();
    EXPECT_NE(text.find("route=wheel"), std::string::npos) << text;
    EXPECT_NE(text.find("wheeled_to_bottom steps="), std::string::npos) << text;
    EXPECT_EQ(text.find("wheeled_to_bottom steps=0 "), std::string::npos) << "the page had to move down: " << text;
    EXPECT_NE(text.find("capture_upward"), std::string::npos) << text;
    EXPECT_NE(text.find("paused state=end_reached"), std::string::npos) << text;
    // The window under the point, decorations included: the page's rows in order below the
    // window's top, over the viewport's columns.
    x11::X11Connection c;
    std::optional<x11::WindowInfo> w;
    for (const auto& info : x11::listWindows(c))
        if (info.pid == fixture.pid) w = info;
    ASSERT_TRUE(w);
    const RgbaImage image = quillora::platform::decodePngFile(tool.out);
    ASSERT_EQ(image.width, w->frame.width);
    const int top = fixture.viewport.y - w->frame.y, left = fixture.viewport.x - w->frame.x;
    const int below = w->frame.y + w->frame.height - (fixture.viewport.y + fixture.viewport.height);
    ASSERT_EQ(image.height, top + page.height + below);
    int bad = 0;
    for (int y = 0; y < page.height && bad < 5; ++y)
        if (!rowsEqual(image.row(top + y) + static_cast<std::size_t>(left) * 4, page.row(y), fixture.viewport.width)) {
            ADD_FAILURE() << "page row " << y << " differs";
            ++bad;
        }
    ASSERT_TRUE(bus->setEnabled(true));
}

TEST(Tool, DraggedAreaWithoutTheBusScrollsByWheelAndEqualsThePage) {
    ASSERT_TRUE(bus->setEnabled(false));
    Fixture fixture(6000, false);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    const RgbaImage page = quillora::platform::decodePngFile(fixture.page);
    const auto& v = fixture.viewport;
    ToolRun tool(fixture.dir, {"--area", std::to_string(v.x) + "," + std::to_string(v.y) + "," + std::to_string(v.width) + "," +
                                             std::to_string(v.height)});
    const int status = qt::waitProcess(tool.pid, 240s);
    ASSERT_TRUE(bus->setEnabled(true));
    ASSERT_EQ(status, 0) << tool.text();
    EXPECT_NE(tool.text().find("route=wheel"), std::string::npos);
    EXPECT_NE(tool.text().find("paused state=end_reached"), std::string::npos);
    expectPage(tool.out, page, v.width, v.width);
}

TEST(Tool, EscapeCancelsAndWritesNothing) {
    Fixture fixture(6000);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    const auto& v = fixture.viewport;
    ToolRun tool(fixture.dir, {"--area", std::to_string(v.x) + "," + std::to_string(v.y) + "," + std::to_string(v.width) + "," +
                                             std::to_string(v.height)});
    ASSERT_TRUE(tool.logged("stitch result=appended")) << tool.text();
    x11::X11Connection c;
    x11::SyntheticInput keys(c);
    keys.pressChord({"Escape"});
    EXPECT_EQ(qt::waitProcess(tool.pid, 60s), 1) << tool.text();
    EXPECT_FALSE(fs::exists(tool.out));
    EXPECT_NE(tool.text().find("cancel_requested"), std::string::npos);
}

TEST(Tool, AWheelOverTheAreaIsWithheldAndTheImageStaysExact) {
    ASSERT_TRUE(bus->setEnabled(false));
    Fixture fixture(6000, false);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    const RgbaImage page = quillora::platform::decodePngFile(fixture.page);
    const auto& v = fixture.viewport;
    ToolRun tool(fixture.dir, {"--area", std::to_string(v.x) + "," + std::to_string(v.y) + "," + std::to_string(v.width) + "," +
                                             std::to_string(v.height)});
    ASSERT_TRUE(tool.logged("stitch result=appended")) << tool.text();
    // The wheel route keeps the pointer inside the area: xdotool turns the wheel there.
    ASSERT_EQ(qt::runProcess({"xdotool", "click", "--repeat", "3", "5"}, 10s).exitCode, 0);
    const int status = qt::waitProcess(tool.pid, 240s);
    ASSERT_TRUE(bus->setEnabled(true));
    ASSERT_EQ(status, 0) << tool.text();
    const std::string text = tool.text();
    EXPECT_NE(text.find("scroll_hold_started"), std::string::npos) << text;
    EXPECT_NE(text.find("scroll_hold_ended blocked="), std::string::npos) << text;
    EXPECT_EQ(text.find("scroll_hold_ended blocked=0 "), std::string::npos) << text;
    EXPECT_EQ(text.find("user_took_over"), std::string::npos) << text;
    expectPage(tool.out, page, v.width, v.width);
}

// Page Down pressed by someone else mid-capture is withheld like the wheel: the page moves only
// by the capture's own steps and the image stays exact.
TEST(Tool, APageDownMidCaptureIsWithheldAndTheImageStaysExact) {
    ASSERT_TRUE(bus->setEnabled(false));
    Fixture fixture(6000, false);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    const RgbaImage page = quillora::platform::decodePngFile(fixture.page);
    const auto& v = fixture.viewport;
    ToolRun tool(fixture.dir, {"--area", std::to_string(v.x) + "," + std::to_string(v.y) + "," + std::to_string(v.width) + "," +
                                             std::to_string(v.height)});
    ASSERT_TRUE(tool.logged("stitch result=appended")) << tool.text();
    ASSERT_EQ(qt::runProcess({"xdotool", "key", "Next", "Next", "End"}, 10s).exitCode, 0);
    const int status = qt::waitProcess(tool.pid, 240s);
    ASSERT_TRUE(bus->setEnabled(true));
    ASSERT_EQ(status, 0) << tool.text();
    const std::string text = tool.text();
    EXPECT_NE(text.find("scroll_hold_ended blocked="), std::string::npos) << text;
    EXPECT_EQ(text.find("scroll_hold_ended blocked=0 "), std::string::npos) << text;
    SCOPED_TRACE(withoutJoins(text));
    expectPage(tool.out, page, v.width, v.width);
}

// A wheel turned outside the area (here where the capture parked the pointer, beside the pill) is
// not the page's: it passes to what lies under it, is not the hand taking over, and the capture
// goes on by itself; Return then finishes it.
TEST(Tool, AWheelOutsideTheAreaPassesAndTheCaptureGoesOn) {
    Fixture fixture(6000, true);
    ASSERT_TRUE(fixture.ready()) << readText(fixture.log);
    const auto& v = fixture.viewport;
    ToolRun tool(fixture.dir, {"--pick", std::to_string(v.x + 200) + "," + std::to_string(v.y + 200)});
    ASSERT_TRUE(tool.logged("stitch result=appended")) << tool.text();
    // The position route parks the pointer beside the pill, outside the area.
    ASSERT_NE(tool.text().find("route=position"), std::string::npos) << tool.text();
    const auto joins = [&] {
        const std::string text = tool.text();
        std::size_t n = 0;
        for (auto at = text.find("stitch result=appended"); at != std::string::npos; at = text.find("stitch result=appended", at + 1)) ++n;
        return n;
    };
    const std::size_t before = joins();
    ASSERT_EQ(qt::runProcess({"xdotool", "click", "5"}, 10s).exitCode, 0);
    ASSERT_TRUE(qt::waitUntil([&] { return joins() > before + 2; }, 60s)) << "the capture did not go on\n" << tool.text();
    EXPECT_EQ(tool.text().find("user_took_over"), std::string::npos) << tool.text();
    EXPECT_EQ(tool.text().find("paused state="), std::string::npos) << tool.text();
    x11::X11Connection c;
    x11::SyntheticInput keys(c);
    keys.pressChord({"Return"});
    EXPECT_EQ(qt::waitProcess(tool.pid, 60s), 0) << tool.text();
    EXPECT_TRUE(fs::exists(tool.out));
}


namespace {
struct ToolBrowserCase {
    const char* name;
    const char* program;
    bool pressMeasured; // a press steps other than the 40 points counted at first (Chromium's may
                        // too, when its smooth scroll runs a burst further than counted)
};
void PrintTo(const ToolBrowserCase& c, std::ostream* os) { *os << c.name; }
class ToolBrowsers : public ::testing::TestWithParam<ToolBrowserCase> {};
} // namespace

// A web page in a browser has no scroll bar on the bus: it moves by keys. Picked while at its end,
// it is brought to its top by Ctrl+Home and captured whole, equal to the page it shows. Firefox
// ESR names its page only from its second hit test on and steps 57 points a press, which the
// first join measures.
TEST_P(ToolBrowsers, PickedPageMovesByKeysFromItsTopAndEqualsThePage) {
    ASSERT_TRUE(bus->setEnabled(true));
    quillora::scrolling::controller::testing::BrowserPage browser(5000, GetParam().program);
    ASSERT_TRUE(browser.ready()) << browser.log();
    std::string text;
    const auto tool = captureBrowserPage(browser, text);
    ASSERT_FALSE(HasFailure());
    EXPECT_NE(text.find("kind=page"), std::string::npos) << withoutJoins(text);
    if (GetParam().pressMeasured) {
        EXPECT_NE(text.find("keys_press_measured points="), std::string::npos) << withoutJoins(text);
    }
    const RgbaImage image = quillora::platform::decodePngFile(tool->out);
    ASSERT_GE(image.width, browser.page.width);
    SCOPED_TRACE(withoutJoins(text));
    // The page's own columns; right of them the window's white and the browser's scroll bar.
    expectPage(tool->out, browser.page, image.width, browser.page.width);
}

INSTANTIATE_TEST_SUITE_P(Browsers, ToolBrowsers,
                         ::testing::Values(ToolBrowserCase{"chromium", "/usr/bin/chromium", false},
                                           ToolBrowserCase{"firefoxEsr", "/usr/bin/firefox-esr", true}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// A long page as sites have them: numbered paragraphs of text, each followed by an 80-row block of
// colour (a cycle of five), `units` of 200 rows, 900 columns wide; with `header` rows of sticky
// header above them.
std::string paragraphPage(int units, int header) {
    static const char* words[] = {"scroll", "capture", "page", "rows", "join", "frame", "band", "stitch", "image", "count",
                                  "press", "block", "colour", "line", "text", "screen", "keys", "travel", "proof", "seam"};
    static const char* colours[] = {"#c83232", "#32a046", "#3246c8", "#d2a01e", "#8c32b4"};
    std::ostringstream html;
    html << "<!doctype html><html><head><title>Paragraphs</title><style>body{margin:0;background:#fff;width:900px}"
            "p{margin:0;height:120px;overflow:hidden;padding:0 16px;font:16px/20px 'DejaVu Sans',sans-serif;color:#111}"
            "div.b{height:80px}</style></head><body>";
    if (header > 0)
        html << "<div style=\"position:sticky;top:0;height:" << header << "px;background:#234;color:#fff;font:18px/" << header
             << "px 'DejaVu Sans',sans-serif;padding-left:16px\">Sticky header</div>";
    for (int i = 0; i < units; ++i) {
        html << "<p>" << (i + 1) << ". Paragraph " << (i + 1) << ":";
        for (int w = 0; w < 40; ++w) html << ' ' << words[(i * 7 + w * (i % 5 + 3)) % 20];
        html << "</p><div class=\"b\" style=\"background:" << colours[i % 5] << "\"></div>";
    }
    html << "</body></html>\n";
    return html.str();
}

// Row y of the image looks like row y of the reference: the mean colour of every 16-column chunk
// of the first `width` columns agrees within 24 a channel (text drawn by two browser processes
// may differ at its glyphs' edges; a row from elsewhere on the page does not pass).
bool rowLooksLike(const RgbaImage& image, int y, const RgbaImage& reference, int ry, int width) {
    for (int x0 = 0; x0 + 16 <= width; x0 += 16) {
        int a[3] = {0, 0, 0}, b[3] = {0, 0, 0};
        for (int x = x0; x < x0 + 16; ++x)
            for (int k = 0; k < 3; ++k) {
                a[k] += image.row(y)[x * 4 + k];
                b[k] += reference.row(ry)[x * 4 + k];
            }
        for (int k = 0; k < 3; ++k)
            if (std::abs(a[k] - b[k]) > 24 * 16) return false;
    }
    return true;
}

// The image is the reference's first rows over `width` columns; on failure, where the first
// wrong row came from (a repeated band shows as a row found higher up).
void expectTopOfReference(const RgbaImage& image, const RgbaImage& reference, int width, bool whole) {
    ASSERT_GE(image.width, width);
    ASSERT_GE(reference.width, width);
    if (whole) {
        EXPECT_EQ(image.height, reference.height);
    } else {
        ASSERT_LE(image.height, reference.height);
    }
    const int rows = std::min(image.height, reference.height);
    for (int y = 0; y < rows; ++y)
        if (!rowLooksLike(image, y, reference, y, width)) {
            int from = -1;
            for (int r = std::max(0, y - 400); r < std::min(reference.height, y + 400) && from < 0; ++r)
                if (r != y && rowLooksLike(image, y, reference, r, width)) from = r;
            ADD_FAILURE() << "image row " << y << " of " << image.height << " is not the page's; it looks like page row " << from;
            return;
        }
}

struct ParagraphCase {
    std::string name;
    int header;
    bool stopByReturn;  // Return after a seeded number of joins instead of the page's end
    bool underLoad;     // with stress-ng busy on every processor
    int firstRun = 0;   // the case's ten runs come in two halves that run side by side
    int windowHeight = 860;
};
void PrintTo(const ParagraphCase& c, std::ostream* os) { *os << c.name; }

std::vector<ParagraphCase> paragraphCases() {
    const ParagraphCase kinds[] = {{"toItsEnd", 0, false, false}, {"stickyHeaderToItsEnd", 48, false, false},
                                   {"stoppedByReturn", 0, true, false}, {"stickyHeaderStoppedByReturn", 48, true, false}};
    std::vector<ParagraphCase> cases;
    for (bool load : {false, true})
        for (const auto& k : kinds)
            for (int first : {0, 5}) {
                ParagraphCase c = k;
                c.underLoad = load;
                c.firstRun = first;
                c.name = k.name + (load ? "UnderLoad" : "") + "_runs" + std::to_string(first) + "to" + std::to_string(first + 4);
                cases.push_back(c);
            }
    // A shorter window: its page step is a fraction of a row off whole rows, so the page's text is
    // drawn a little softer or sharper from one step to the next, where joins once took a row
    // short (verified all the same).
    for (int first : {0, 5}) {
        ParagraphCase c{"toItsEndInAShorterWindow_runs" + std::to_string(first) + "to" + std::to_string(first + 4), 0, false, false, first, 740};
        cases.push_back(c);
    }
    return cases;
}

// Every processor kept busy while it lives (stress-ng, ended with the test). In the suite one
// stress-ng serves every test under load at once (QUILLORA_PROCESSOR_LOAD names its pid file):
// the halves then run side by side instead of one after another.
struct ProcessorLoad {
    pid_t pid = -1;
    bool shared = false;
    explicit ProcessorLoad(bool on) {
        if (!on) return;
        if (const char* file = std::getenv("QUILLORA_PROCESSOR_LOAD")) {
            std::ifstream in(file);
            int owner = 0;
            shared = bool(in >> owner) && owner > 0 && ::kill(owner, 0) == 0;
            if (shared) return;
        }
        pid = qt::startProcess({"stress-ng", "--cpu", "0", "--timeout", "1200s", "--quiet"});
    }
    bool running() const { return shared || qt::processRunning(pid); }
    ~ProcessorLoad() { qt::stopProcess(pid); }
    ProcessorLoad(const ProcessorLoad&) = delete;
    ProcessorLoad& operator=(const ProcessorLoad&) = delete;
};
class ChromiumParagraphs : public ::testing::TestWithParam<ParagraphCase> {};

int count(const std::string& text, const std::string& words) {
    int n = 0;
    for (auto at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) ++n;
    return n;
}

} // namespace

// Chromium moves a page by key presses less than they are counted now and then: the joins follow
// what the frames show, so each capture (to the page's end, or stopped by Return) is Chromium's
// own headless picture of the page at the same width, row by row, ten runs a case, and again with
// every processor busy; an image that is not proven is never logged as verified.
TEST_P(ChromiumParagraphs, CaptureByKeysIsTheBrowsersOwnPicture) {
    const auto& c = GetParam();
    ASSERT_TRUE(bus->setEnabled(true));
    const int units = 30;
    quillora::scrolling::controller::testing::BrowserPage browser(
        quillora::scrolling::controller::testing::BrowserPage::Html{paragraphPage(units, c.header), c.windowHeight});
    ASSERT_TRUE(browser.ready()) << browser.log();
    const RgbaImage reference = browser.headlessScreenshot(900, c.header + units * 200);
    ASSERT_EQ(reference.height, c.header + units * 200) << "no headless screenshot";
    ProcessorLoad load(c.underLoad);
    if (c.underLoad) {
        ASSERT_TRUE(load.running()) << "stress-ng did not start";
    }
    std::mt19937 random(static_cast<unsigned>(c.header * 31 + 7 + c.firstRun * 1009 + (c.underLoad ? 17 : 0)));
    for (int run = c.firstRun; run < c.firstRun + 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_TRUE(browser.scrollToItsEnd()) << "End did not move the page, or the browser is not in front";
        const int x = static_cast<int>(browser.document.x + 300), y = static_cast<int>(browser.document.y + browser.document.height / 2);
        // A folder a run, so each run's log holds its own capture only.
        const fs::path runDir = browser.dir / ("run" + std::to_string(run));
        fs::create_directories(runDir);
        ToolRun tool(runDir, {"--pick", std::to_string(x) + "," + std::to_string(y)});
        if (c.stopByReturn) {
            // A seeded moment the capture reaches: page steps join this page whole in about ten.
            const int joins = std::uniform_int_distribution<int>(3, 8)(random);
            // The wait ends early where the joins cannot come: the capture finished by itself, or
            // it holds for the user (the page not in front, moved or covered).
            const auto cannotCome = [&] {
                const std::string text = tool.text();
                return text.find("finish_requested") != std::string::npos || text.find("paused state=target_") != std::string::npos;
            };
            ASSERT_TRUE(qt::waitUntil([&] { return count(tool.text(), "result=appended") >= joins || cannotCome(); }, 180s, 20ms))
                << withoutJoins(tool.text());
            ASSERT_GE(count(tool.text(), "result=appended"), joins) << "the capture stopped joining before Return:\n" << withoutJoins(tool.text());
            x11::X11Connection conn;
            x11::SyntheticInput keys(conn);
            keys.pressChord({"Return"});
        }
        ASSERT_EQ(qt::waitProcess(tool.pid, 300s), 0) << withoutJoins(tool.text());
        const std::string text = tool.text();
        SCOPED_TRACE(withoutJoins(text));
        EXPECT_NE(text.find("route=keys"), std::string::npos);
        const RgbaImage image = quillora::platform::decodePngFile(tool.out);
        const bool before = !HasFailure();
        expectTopOfReference(image, reference, 900, !c.stopByReturn);
        if (before && HasFailure()) {
            EXPECT_EQ(text.find("verified=true"), std::string::npos) << "a wrong image was logged as verified";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Browsers, ChromiumParagraphs, ::testing::ValuesIn(paragraphCases()), [](const auto& info) { return info.param.name; });

TEST(Tool, BadArgumentsAreAUsageError) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"--area", "1,2,3"}, {"--area", "1,2,3,4", "--pick", "1,2", "-o", "x.png"}, {"--whole-window", "-o", "x.png"}, {"--area", "1,2,0,4", "-o", "x.png"}}) {
        std::vector<std::string> argv{QUILLORA_SCROLL_CAPTURE};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(qt::runProcess(argv, 20s).exitCode, 2);
    }
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return RUN_ALL_TESTS();
    qt::TempHome home;
    auto xvfb = std::make_unique<qt::Xvfb>(qt::Xvfb::Options{.width = 1280, .height = 1024, .windowManager = true});
    xvfb->exportDisplay();
    display = xvfb.get();
    auto testBus = std::make_unique<quillora::platform::atspi::testing::TestBus>();
    bus = testBus.get();
    const int result = RUN_ALL_TESTS();
    testBus.reset();
    xvfb.reset();
    return result;
}
