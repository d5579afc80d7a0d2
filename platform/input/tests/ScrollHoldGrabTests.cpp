// The scroll hold on a private X display, driven through XTEST, with a window of a test client
// under the held area that records what reaches it: other wheels over the area are withheld with
// any modifiers, elsewhere they pass; our own turns reach the window; pointer moves over the area
// never reach it except over the exempt part; clicks still do; the page keys are withheld with any
// modifiers while keys are held; and a turn another client grabbed first is reported as having
// gone past the hold.
#include "quillora/platform/input/ScrollHoldGrab.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/Xvfb.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace quillora::platform::input;
using namespace std::chrono_literals;

namespace {

quillora::testing::Xvfb* server = nullptr;
// Held for the whole suite: the server resets when its last client leaves.
xcb_connection_t* keeper = nullptr;

// The page under the held area: a window of its own that records the pointer's and the keys'
// events it receives, and an XTEST client that drives the pointer and the keys.
struct Page {
    xcb_connection_t* c = xcb_connect(server->display().c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t window = xcb_generate_id(c);
    std::mutex lock;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> received; // (event type, detail)
    std::atomic<bool> ending{false};
    std::thread reader;

    Page() {
        const uint32_t values[] = {1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
                                          XCB_EVENT_MASK_KEY_PRESS};
        // The whole screen: the area is held over its middle, the rest stays the page's.
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 640, 480, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c, window);
        sync();
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        sync();
        reader = std::thread([this] {
            while (!ending) {
                xcb_generic_event_t* e = xcb_poll_for_event(c);
                if (!e) {
                    std::this_thread::sleep_for(1ms); // a test client's reader; the test waits on what it collects
                    continue;
                }
                std::lock_guard guard(lock);
                received.emplace_back(e->response_type & 0x7f, reinterpret_cast<xcb_button_press_event_t*>(e)->detail);
                std::free(e);
            }
        });
    }
    ~Page() {
        ending = true;
        reader.join();
        xcb_disconnect(c);
    }
    void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
    void fake(uint8_t type, uint8_t detail, int x = 0, int y = 0) {
        xcb_test_fake_input(c, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? screen->root : XCB_NONE, int16_t(x), int16_t(y), 0);
        sync();
    }
    void moveTo(int x, int y) { fake(XCB_MOTION_NOTIFY, 0, x, y); }
    void click(uint8_t button) {
        fake(XCB_BUTTON_PRESS, button);
        fake(XCB_BUTTON_RELEASE, button);
    }
    uint8_t keycode(uint32_t sym) {
        const xcb_setup_t* s = xcb_get_setup(c);
        const int n = s->max_keycode - s->min_keycode + 1;
        auto* m = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, s->min_keycode, uint8_t(n)), nullptr);
        uint8_t out = 0;
        for (int i = 0; m && i < n && !out; ++i)
            if (xcb_get_keyboard_mapping_keysyms(m)[i * m->keysyms_per_keycode] == sym) out = uint8_t(s->min_keycode + i);
        std::free(m);
        return out;
    }
    // A key pressed with modifier keys held (keysyms), all let go after.
    void chord(const std::vector<uint32_t>& modifiers, uint32_t sym) {
        for (uint32_t m : modifiers) fake(XCB_KEY_PRESS, keycode(m));
        fake(XCB_KEY_PRESS, keycode(sym));
        fake(XCB_KEY_RELEASE, keycode(sym));
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) fake(XCB_KEY_RELEASE, keycode(*it));
    }
    int count(uint8_t type, uint8_t detail = 0) {
        std::lock_guard guard(lock);
        int n = 0;
        for (auto [t, d] : received)
            if (t == type && (detail == 0 || d == detail)) ++n;
        return n;
    }
    void forget() {
        std::lock_guard guard(lock);
        received.clear();
    }
};

bool eventually(const std::function<bool()>& condition) { return quillora::testing::waitUntil(condition, 5s, 2ms); }

// Everything the page has been sent so far has reached it: a round trip of an event of its own
// through the server, after the ones before it.
void settle(Page& page) {
    const int before = page.count(XCB_BUTTON_PRESS, 9);
    page.moveTo(600, 460); // outside the held area
    page.click(9);
    ASSERT_TRUE(eventually([&] { return page.count(XCB_BUTTON_PRESS, 9) > before; })) << "the page stopped answering";
}

constexpr uint32_t controlSym = 0xffe3, shiftSym = 0xffe1, spaceSym = 0x20, endSym = 0xff57;
const ScrollHoldGrab::Area held{200, 150, 240, 180};
const ScrollHoldGrab::Area pill{380, 290, 60, 40}; // inside the held area, at its bottom right

class ScrollHold : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new quillora::testing::Xvfb({.width = 640, .height = 480});
        keeper = xcb_connect(server->display().c_str(), nullptr);
    }
    static void TearDownTestSuite() {
        xcb_disconnect(keeper);
        delete server;
        server = nullptr;
    }
    std::atomic<int> oursLeft{0};
    std::atomic<int> unseen{0};
    std::unique_ptr<ScrollHoldGrab> makeHold() {
        auto hold = std::make_unique<ScrollHoldGrab>([this](bool) { return oursLeft.fetch_sub(1) > 0; }, nullptr, server->display());
        hold->setKeys([](std::uint8_t) { return false; });
        hold->setUnseenTurns([this] { ++unseen; });
        return hold;
    }
};

struct ModifierCase {
    const char* name;
    std::vector<uint32_t> held;
};

} // namespace

// The wheel over the area, with or without modifiers, never reaches the page; outside the area it
// does.
TEST_F(ScrollHold, OtherWheelsOverTheAreaAreWithheldWithAnyModifiers) {
    Page page;
    auto hold = makeHold();
    ASSERT_TRUE(hold->start(held));
    EXPECT_GT(hold->wheelGrabs(), 0);
    const ModifierCase cases[] = {{"none", {}}, {"Ctrl", {controlSym}}, {"Shift", {shiftSym}}, {"CtrlShift", {controlSym, shiftSym}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        page.forget();
        const long blocked = hold->blocked();
        page.moveTo(300, 200);
        for (uint32_t m : c.held) page.fake(XCB_KEY_PRESS, page.keycode(m));
        page.click(5);
        page.click(4);
        for (uint32_t m : c.held) page.fake(XCB_KEY_RELEASE, page.keycode(m));
        settle(page);
        EXPECT_EQ(page.count(XCB_BUTTON_PRESS, 5) + page.count(XCB_BUTTON_PRESS, 4), 0)
            << "a turn over the area reached the page: down " << page.count(XCB_BUTTON_PRESS, 5) << " up " << page.count(XCB_BUTTON_PRESS, 4);
        EXPECT_EQ(hold->blocked() - blocked, 2);
        // The same turn outside the area reaches the page.
        page.moveTo(100, 100);
        for (uint32_t m : c.held) page.fake(XCB_KEY_PRESS, page.keycode(m));
        page.click(5);
        for (uint32_t m : c.held) page.fake(XCB_KEY_RELEASE, page.keycode(m));
        EXPECT_TRUE(eventually([&] { return page.count(XCB_BUTTON_PRESS, 5) == 1; }));
    }
    EXPECT_EQ(unseen, 0);
}

// A turn of ours over the area goes through the veil to the page beneath, with its release.
TEST_F(ScrollHold, OurOwnTurnsReachThePageBeneath) {
    Page page;
    auto hold = makeHold();
    ASSERT_TRUE(hold->start(held));
    ASSERT_TRUE(hold->holdsPointer());
    page.moveTo(300, 200);
    oursLeft = 2;
    page.click(5);
    page.click(5);
    ASSERT_TRUE(eventually([&] { return page.count(XCB_BUTTON_PRESS, 5) == 2 && page.count(XCB_BUTTON_RELEASE, 5) == 2; }));
    EXPECT_EQ(hold->passed(), 2);
    EXPECT_EQ(hold->blocked(), 0);
    // A burst of ours, posted at once as the page input does: every turn of it reaches the page.
    oursLeft = 4;
    for (int i = 0; i < 4; ++i) {
        xcb_test_fake_input(page.c, XCB_BUTTON_PRESS, 5, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(page.c, XCB_BUTTON_RELEASE, 5, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    page.sync();
    EXPECT_TRUE(eventually([&] { return page.count(XCB_BUTTON_PRESS, 5) == 6; })) << page.count(XCB_BUTTON_PRESS, 5);
    EXPECT_EQ(hold->blocked(), 0);
}

// Pointer moves over the area never reach the page beneath; over the exempt part, and outside the
// area, they do. A click on the area still reaches it, as does a drag begun there.
TEST_F(ScrollHold, PointerMovesOverTheAreaAreHeldClicksAreNot) {
    Page page;
    page.moveTo(20, 20);
    auto hold = makeHold();
    hold->setExempt(pill);
    ASSERT_TRUE(hold->start(held));
    ASSERT_TRUE(hold->holdsPointer());
    settle(page);
    page.forget();
    for (int x = 210; x < 360; x += 10) page.moveTo(x, 200);
    settle(page);
    EXPECT_EQ(page.count(XCB_MOTION_NOTIFY), 1) << "only the move to the settling click outside the area";
    page.forget();
    page.moveTo(400, 300);
    page.moveTo(410, 305);
    EXPECT_TRUE(eventually([&] { return page.count(XCB_MOTION_NOTIFY) >= 1; })) << "moves over the exempt part reach the page";
    // Clicks and drags on the area reach the page (a pressed button's motion goes with it).
    page.moveTo(300, 200);
    page.forget();
    page.fake(XCB_BUTTON_PRESS, 1);
    page.moveTo(320, 210);
    page.fake(XCB_BUTTON_RELEASE, 1);
    EXPECT_TRUE(eventually([&] { return page.count(XCB_BUTTON_PRESS, 1) == 1 && page.count(XCB_BUTTON_RELEASE, 1) == 1; }));
    EXPECT_GE(page.count(XCB_MOTION_NOTIFY), 1) << "the drag's motion";
    // The exempt part follows a move of the pill; gone, the whole area holds the pointer.
    hold->setExempt(std::nullopt);
    page.moveTo(400, 300);
    settle(page);
    page.forget();
    page.moveTo(405, 305);
    page.moveTo(410, 310);
    settle(page);
    EXPECT_EQ(page.count(XCB_MOTION_NOTIFY), 1) << "only the move to the settling click outside the area";
    hold->stop();
    page.forget();
    page.moveTo(300, 200);
    EXPECT_TRUE(eventually([&] { return page.count(XCB_MOTION_NOTIFY) >= 1; })) << "once the hold ends the page has the pointer again";
}

// The page keys, alone or with modifiers, are withheld wherever the pointer is while keys are held,
// and reach the focused page when they are not.
TEST_F(ScrollHold, PageKeysAreWithheldWithAnyModifiers) {
    Page page;
    auto hold = makeHold();
    ASSERT_TRUE(hold->start(held));
    EXPECT_GT(hold->keyGrabs(), 0);
    page.moveTo(50, 50);
    struct KeyCase {
        const char* name;
        std::vector<uint32_t> modifiers;
        uint32_t key;
    } keys[] = {{"End", {}, endSym}, {"CtrlEnd", {controlSym}, endSym}, {"ShiftSpace", {shiftSym}, spaceSym}, {"Space", {}, spaceSym}};
    for (const auto& k : keys) {
        SCOPED_TRACE(k.name);
        page.forget();
        hold->setKeysHeld(true);
        page.chord(k.modifiers, k.key);
        settle(page);
        EXPECT_EQ(page.count(XCB_KEY_PRESS, page.keycode(k.key)), 0) << "withheld";
        hold->setKeysHeld(false);
        page.chord(k.modifiers, k.key);
        // (The server may add a repeat of its own while a busy machine keeps the press waiting.)
        EXPECT_TRUE(eventually([&] { return page.count(XCB_KEY_PRESS, page.keycode(k.key)) >= 1; })) << "let through";
    }
}

// Another client took Ctrl+wheel down on the root before the hold: the hold takes every other
// combination, and a Ctrl+turn (which that client gets) is reported as gone past the hold; a turn
// the hold saw is not.
TEST_F(ScrollHold, ATurnAnotherClientGrabbedFirstIsReported) {
    Page page;
    xcb_connection_t* other = xcb_connect(server->display().c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    auto* error = xcb_request_check(other, xcb_grab_button_checked(other, 0, root, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC,
                                                                   XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, 5, XCB_MOD_MASK_CONTROL));
    ASSERT_EQ(error, nullptr);
    auto hold = makeHold();
    ASSERT_TRUE(hold->start(held));
    page.moveTo(300, 200);
    page.click(5);
    settle(page);
    EXPECT_EQ(unseen, 0) << "a turn the hold saw";
    page.moveTo(300, 200);
    page.fake(XCB_KEY_PRESS, page.keycode(controlSym));
    page.click(5);
    page.fake(XCB_KEY_RELEASE, page.keycode(controlSym));
    EXPECT_TRUE(eventually([&] { return unseen == 1; })) << "the Ctrl+turn went past the hold unnoticed";
    xcb_disconnect(other);
}
