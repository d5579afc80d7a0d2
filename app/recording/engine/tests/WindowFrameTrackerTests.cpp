// The tracker on a private X display, with a real window moved, unmapped and mapped again.
#include "quillora/platform/x11/CaptureStream.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/recording/WindowFrameTracker.h"
#include "RecordingDesktop.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

using namespace quillora::recording;

TEST(WindowFrameTracker, ReportsMovesOnceAndVisibilityChanges) {
    recordingtest::PrivateXServer xserver(800, 600);
    quillora::platform::x11::X11Connection connection;
    xcb_connection_t* c = connection.get();
    const xcb_window_t w = xcb_generate_id(c);
    const std::uint32_t values[] = {1u};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, connection.rootWindow(), 50, 60, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, w);
    auto sync = [&] { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); };
    sync();

    WindowFrameTracker tracker(w);
    std::vector<QRect> frames;
    std::vector<bool> visibility;
    tracker.onFrameChange = [&](const QRect& r) { frames.push_back(r); };
    tracker.onVisibilityChange = [&](bool v) { visibility.push_back(v); };
    tracker.poll();
    tracker.poll();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], QRect(50, 60, 200, 100));
    EXPECT_TRUE(visibility.empty());

    const std::uint32_t xy[] = {350, 60};
    xcb_configure_window(c, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, xy);
    sync();
    tracker.poll();
    tracker.poll();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], QRect(350, 60, 200, 100));

    xcb_unmap_window(c, w);
    sync();
    tracker.poll();
    tracker.poll();
    EXPECT_EQ(visibility, (std::vector<bool>{false}));
    xcb_map_window(c, w);
    sync();
    tracker.poll();
    EXPECT_EQ(visibility, (std::vector<bool>{false, true}));
    EXPECT_EQ(frames.size(), 2u) << "back at the same place: no new frame";

    xcb_destroy_window(c, w);
    sync();
    tracker.poll();
    EXPECT_EQ(visibility, (std::vector<bool>{false, true, false}));
    EXPECT_FALSE(quillora::platform::x11::windowFrameOnScreen(connection, w));
}
