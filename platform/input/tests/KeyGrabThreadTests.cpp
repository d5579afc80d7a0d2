// The Space input thread on a private X display, driven through XTEST: every physical Space press
// and release is handed over once, also while another client holds the keyboard; a press the
// thread swallows while grabbing never reaches the focused window, one it lets through does; key
// repeats come through the grab only; other keys are seen, modifier keys are not.
#include "quillora/platform/input/KeyGrabThread.h"
#include "quillora/platform/input/KeyWatch.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/Xvfb.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <cstdlib>
#include <thread>
#include <map>
#include <mutex>
#include <vector>

using namespace quillora::platform::input;
using namespace std::chrono_literals;

namespace {

quillora::testing::Xvfb* server = nullptr;
// Held for the whole suite: the server resets when its last client leaves.
xcb_connection_t* keeper = nullptr;

struct Recorder {
    std::mutex lock;
    std::vector<SpaceEvent> events;
    bool swallow = true;
    bool operator()(const SpaceEvent& e) {
        std::lock_guard guard(lock);
        events.push_back(e);
        return swallow;
    }
    std::vector<SpaceEvent> spaceOnly() {
        std::lock_guard guard(lock);
        std::vector<SpaceEvent> out;
        for (const auto& e : events)
            if (e.space) out.push_back(e);
        return out;
    }
    size_t count() {
        std::lock_guard guard(lock);
        return events.size();
    }
};

// An XTEST client with a focused window of its own that records the key presses it receives.
struct Desk {
    xcb_connection_t* c = xcb_connect(server->display().c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t window = xcb_generate_id(c);
    Desk() {
        const uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 200, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c, window);
        sync();
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        sync();
    }
    ~Desk() { xcb_disconnect(c); }
    void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
    void send(uint8_t type, uint8_t detail) {
        xcb_test_fake_input(c, type, detail, XCB_CURRENT_TIME, screen->root, 0, 0, 0);
        sync();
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
    // Key presses of `key` that reached the window so far.
    std::map<uint8_t, int> received;
    int pressesReceived(uint8_t key) {
        sync();
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            if ((e->response_type & 0x7f) == XCB_KEY_PRESS) ++received[reinterpret_cast<xcb_key_press_event_t*>(e)->detail];
            std::free(e);
        }
        return received[key];
    }
};

bool eventually(const std::function<bool()>& condition) { return quillora::testing::waitUntil(condition, 5s, 2ms); }

class KeyGrabThreadTest : public ::testing::Test {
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
    Recorder recorder;
    KeyGrabThread thread{[this](const SpaceEvent& e) { return recorder(e); }, server->display()};
};

} // namespace

TEST_F(KeyGrabThreadTest, WatchesSpaceWhileAnotherClientHoldsTheKeyboard) {
    Desk desk;
    auto* grab = xcb_grab_keyboard_reply(desk.c, xcb_grab_keyboard(desk.c, 0, desk.window, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC,
                                                                   XCB_GRAB_MODE_ASYNC), nullptr);
    ASSERT_TRUE(grab && grab->status == XCB_GRAB_STATUS_SUCCESS);
    std::free(grab);
    ASSERT_TRUE(thread.start());
    thread.setListening(true);
    const uint8_t space = desk.keycode(0x20);
    desk.send(XCB_BUTTON_PRESS, 1);
    desk.send(XCB_KEY_PRESS, space);
    ASSERT_TRUE(eventually([&] { return recorder.spaceOnly().size() == 1; }));
    EXPECT_TRUE(thread.isSpaceDown());
    // Held past the server's key repeat delay: repeats go to the grabbing client only.
    ASSERT_TRUE(eventually([&] { return desk.pressesReceived(space) > 1; })) << "the server repeats a held key";
    desk.send(XCB_KEY_RELEASE, space);
    desk.send(XCB_BUTTON_RELEASE, 1);
    ASSERT_TRUE(eventually([&] { return recorder.spaceOnly().size() == 2; }));
    const auto events = recorder.spaceOnly();
    EXPECT_TRUE(events[0].press);
    EXPECT_FALSE(events[0].repeat);
    EXPECT_EQ(events[0].buttons & 1u, 1u) << "the left button held at the press";
    EXPECT_FALSE(events[1].press);
    EXPECT_FALSE(thread.isSpaceDown());
    EXPECT_FALSE(thread.isGrabbing());
    EXPECT_GT(desk.pressesReceived(space), 1) << "the grabbing client got the press and its repeats";
}

TEST_F(KeyGrabThreadTest, SwallowedPressIsHandedOverOnceAndNeverReachesTheFocusedWindow) {
    Desk desk;
    ASSERT_TRUE(thread.start());
    thread.setListening(true);
    thread.setGrabbing(true);
    ASSERT_TRUE(eventually([&] { return thread.isGrabbing(); }));
    const uint8_t space = desk.keycode(0x20);
    desk.send(XCB_KEY_PRESS, space);
    // Held until the server repeats it: the repeats come through the grab.
    ASSERT_TRUE(eventually([&] { return recorder.spaceOnly().size() >= 2; }));
    desk.send(XCB_KEY_RELEASE, space);
    ASSERT_TRUE(eventually([&] {
        const auto e = recorder.spaceOnly();
        return !e.empty() && !e.back().press;
    })) << [&] {
        std::string out;
        for (const auto& e : recorder.spaceOnly()) out += std::string(e.press ? "down" : "up") + (e.repeat ? "(repeat) " : " ");
        return out + (thread.isSpaceDown() ? "space down" : "space up");
    }();
    const auto events = recorder.spaceOnly();
    ASSERT_GE(events.size(), 3u);
    EXPECT_TRUE(events.front().press);
    EXPECT_FALSE(events.front().repeat);
    for (size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_TRUE(events[i].press) << i;
        EXPECT_TRUE(events[i].repeat) << i << ": one fresh press, then repeats";
    }
    EXPECT_EQ(desk.pressesReceived(space), 0);
}

// Started in the background while the display does not answer: the start returns at once (the
// connection is the thread's to wait for), and a grab asked for meanwhile is in force once the
// display answers again.
TEST_F(KeyGrabThreadTest, StartedInTheBackgroundTheCallerNeverWaitsOnTheDisplay) {
    const pid_t display = server->serverPid();
    ASSERT_EQ(::kill(display, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{display};
    auto started = std::async(std::launch::async, [&] { thread.startInBackground(); });
    const bool returned = started.wait_for(5s) == std::future_status::ready;
    const KeyGrabThread::State whileSilent = thread.state();
    thread.setListening(true);
    thread.setGrabbing(true);
    ::kill(display, SIGCONT);
    ASSERT_TRUE(returned) << "the start waited for the display";
    EXPECT_EQ(whileSilent, KeyGrabThread::State::connecting);
    ASSERT_TRUE(eventually([&] { return thread.state() == KeyGrabThread::State::running && thread.isGrabbing(); }));
    Desk desk;
    const uint8_t space = desk.keycode(0x20);
    desk.send(XCB_KEY_PRESS, space);
    desk.send(XCB_KEY_RELEASE, space);
    ASSERT_TRUE(eventually([&] { return recorder.spaceOnly().size() == 2; }));
    EXPECT_EQ(desk.pressesReceived(space), 0) << "the grab asked for while connecting swallowed the press";
}

// No display: the background start fails on its own thread and says so; nothing is left running.
TEST(KeyGrabThreadAlone, BackgroundStartWithoutADisplayFails) {
    KeyGrabThread thread([](const SpaceEvent&) { return false; }, ":4093");
    thread.startInBackground();
    EXPECT_TRUE(eventually([&] { return thread.state() == KeyGrabThread::State::failed; }));
}

TEST_F(KeyGrabThreadTest, AnotherKeyWhileSpaceIsHeldReachesTheFocusedWindow) {
    Desk desk;
    ASSERT_TRUE(thread.start());
    thread.setListening(true);
    thread.setGrabbing(true);
    ASSERT_TRUE(eventually([&] { return thread.isGrabbing(); }));
    const uint8_t space = desk.keycode(0x20), escape = desk.keycode(0xff1b);
    desk.send(XCB_KEY_PRESS, space);
    desk.send(XCB_KEY_PRESS, escape);
    desk.send(XCB_KEY_RELEASE, escape);
    desk.send(XCB_KEY_RELEASE, space);
    ASSERT_TRUE(eventually([&] { return recorder.spaceOnly().size() == 2; }));
    EXPECT_EQ(desk.pressesReceived(space), 0) << "the swallowed Space stays swallowed";
    EXPECT_EQ(desk.pressesReceived(escape), 1) << "the Escape given back to the focused window";
    std::lock_guard guard(recorder.lock);
    ASSERT_EQ(recorder.events.size(), 4u);
    EXPECT_TRUE(recorder.events[1].press);
    EXPECT_FALSE(recorder.events[1].space) << "the Escape, seen as another key";
    EXPECT_FALSE(recorder.events[2].space);
    EXPECT_FALSE(recorder.events[3].press);
    EXPECT_TRUE(recorder.events[3].space);
}

// The state handed over is the one at the key's own time, even when the thread gets to the key
// late (here it is held up by the key before it): the button was down at the Space press.
TEST_F(KeyGrabThreadTest, ButtonsAndModifiersAreThoseOfTheKeysOwnTime) {
    Desk desk;
    std::atomic<bool> heldUp{false};
    KeyGrabThread slow([&](const SpaceEvent& e) {
        if (!e.space && e.press && !heldUp.exchange(true)) std::this_thread::sleep_for(300ms);
        return recorder(e);
    }, server->display());
    ASSERT_TRUE(slow.start());
    slow.setListening(true);
    const uint8_t space = desk.keycode(0x20), letter = desk.keycode('a'), ctrl = desk.keycode(0xffe3);
    desk.send(XCB_KEY_PRESS, letter);
    desk.send(XCB_KEY_PRESS, ctrl);
    desk.send(XCB_BUTTON_PRESS, 1);
    desk.send(XCB_KEY_PRESS, space);
    desk.send(XCB_BUTTON_RELEASE, 1);
    desk.send(XCB_KEY_RELEASE, ctrl);
    desk.send(XCB_KEY_RELEASE, space);
    desk.send(XCB_KEY_RELEASE, letter);
    ASSERT_TRUE(eventually([&] { return recorder.spaceOnly().size() == 2; }));
    const auto events = recorder.spaceOnly();
    EXPECT_EQ(events[0].buttons & 1u, 1u);
    EXPECT_EQ(events[0].modifiers, 0x100000u) << "Ctrl";
    EXPECT_EQ(events[1].buttons & 1u, 0u);
    EXPECT_EQ(events[1].modifiers, 0u);
}

TEST_F(KeyGrabThreadTest, PressLetThroughReachesTheFocusedWindow) {
    Desk desk;
    recorder.swallow = false;
    ASSERT_TRUE(thread.start());
    thread.setListening(true);
    thread.setGrabbing(true);
    ASSERT_TRUE(eventually([&] { return thread.isGrabbing(); }));
    const uint8_t space = desk.keycode(0x20);
    desk.send(XCB_KEY_PRESS, space);
    desk.send(XCB_KEY_RELEASE, space);
    ASSERT_TRUE(eventually([&] { return recorder.spaceOnly().size() == 2; }));
    EXPECT_TRUE(eventually([&] { return desk.pressesReceived(space) == 1; }));
}

TEST_F(KeyGrabThreadTest, OtherKeysAreSeenModifierKeysAreNot) {
    Desk desk;
    ASSERT_TRUE(thread.start());
    thread.setListening(true);
    const uint8_t shift = desk.keycode(0xffe1), letter = desk.keycode('a');
    desk.send(XCB_KEY_PRESS, shift);
    desk.send(XCB_KEY_RELEASE, shift);
    desk.send(XCB_KEY_PRESS, letter);
    desk.send(XCB_KEY_RELEASE, letter);
    ASSERT_TRUE(eventually([&] { return recorder.count() == 2; }));
    std::this_thread::sleep_for(50ms);
    std::lock_guard guard(recorder.lock);
    ASSERT_EQ(recorder.events.size(), 2u);
    EXPECT_FALSE(recorder.events[0].space);
    EXPECT_TRUE(recorder.events[0].press);
    EXPECT_FALSE(recorder.events[1].press);
}

TEST_F(KeyGrabThreadTest, NothingIsHandedOverWhileNobodyListens) {
    Desk desk;
    ASSERT_TRUE(thread.start());
    const uint8_t space = desk.keycode(0x20);
    desk.send(XCB_KEY_PRESS, space);
    ASSERT_TRUE(eventually([&] { return thread.isSpaceDown(); }));
    desk.send(XCB_KEY_RELEASE, space);
    ASSERT_TRUE(eventually([&] { return !thread.isSpaceDown(); }));
    EXPECT_EQ(recorder.count(), 0u);
}

TEST_F(KeyGrabThreadTest, KeyWatchSeesTheWatchedKeysAsTheyMoveEvenUnderAKeyboardGrab) {
    using quillora::platform::input::KeyWatch;
    std::mutex lock;
    std::vector<std::pair<unsigned, bool>> seen;
    KeyWatch watch({0xffe4 /* Control_R */}, [&](unsigned sym, bool pressed) {
        std::lock_guard guard(lock);
        seen.emplace_back(sym, pressed);
    }, server->display());
    ASSERT_TRUE(watch.start());
    Desk desk;
    auto count = [&] {
        std::lock_guard guard(lock);
        return seen.size();
    };
    const uint8_t control = desk.keycode(0xffe4), letter = desk.keycode('a');
    ASSERT_NE(control, 0);
    desk.send(XCB_KEY_PRESS, letter);
    desk.send(XCB_KEY_RELEASE, letter);
    desk.send(XCB_KEY_PRESS, control);
    ASSERT_TRUE(eventually([&] { return count() == 1; }));
    // Another client holding the keyboard does not hide the key from the watch, and the key
    // still reaches that client.
    auto* grab = xcb_grab_keyboard_reply(desk.c, xcb_grab_keyboard(desk.c, 0, desk.window, XCB_CURRENT_TIME,
                                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                         nullptr);
    std::free(grab);
    desk.send(XCB_KEY_RELEASE, control);
    ASSERT_TRUE(eventually([&] { return count() == 2; }));
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(seen[0], std::make_pair(0xffe4u, true));
        EXPECT_EQ(seen[1], std::make_pair(0xffe4u, false)) << "only the watched key is reported";
    }
    watch.stop();
    desk.send(XCB_KEY_PRESS, control);
    desk.send(XCB_KEY_RELEASE, control);
    EXPECT_EQ(count(), 2u) << "nothing after stop";
}
