// The scrolling capture's page selector on a private display: Ctrl+Space reaches the active view
// through the Space tap and switches whole-window mode; an area dragged with the mouse goes to
// the controller's receiver in global points.
#include "quillora/shell/region/AreaSelection.h"
#include "quillora/shell/region/ScrollingSelection.h"
#include "X11TestInput.h"

#include <QWindow>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

using namespace quillora;
using namespace std::chrono_literals;
namespace cr = capture::region;
using shell::region::testing::XTest;

TEST(ScrollingSelectionX11, CtrlSpaceThroughTheTapAndADraggedArea) {
    auto receiver = std::make_shared<scrolling::RecordingScrollTargetReceiver>();
    shell::region::ScrollingSelection selection(receiver, shell::region::listOnScreenWindows(false));
    ASSERT_FALSE(selection.panels().empty());
    for (auto& panel : selection.panels())
        panel->resolve = [](const cr::TargetWindow& w, bool, cr::GPoint) { return cr::CaptureTarget::ofWindow(w); };
    auto* view = selection.panels().front().data();
    selection.show();
    ASSERT_TRUE(shell::region::testing::spin([&] { return view->windowHandle() && view->windowHandle()->isExposed(); }, 15s));
    EXPECT_EQ(selection.activeSelectorView(), view);

    XTest x;
    x.move(300, 300);
    const uint8_t ctrl = x.keycode(0xffe3), space = x.keycode(0x20);
    x.send(XCB_KEY_PRESS, ctrl);
    x.send(XCB_KEY_PRESS, space);
    x.send(XCB_KEY_RELEASE, space);
    x.send(XCB_KEY_RELEASE, ctrl);
    ASSERT_TRUE(shell::region::testing::spin([&] { return view->wholeWindow(); }, 15s));

    const QPoint origin = view->displayOrigin();
    x.move(origin.x() + 200, origin.y() + 150);
    x.send(XCB_BUTTON_PRESS, 1);
    x.move(origin.x() + 260, origin.y() + 190);
    x.move(origin.x() + 320, origin.y() + 230);
    x.send(XCB_BUTTON_RELEASE, 1);
    ASSERT_TRUE(shell::region::testing::spin([&] { return receiver->rect.has_value(); }, 15s));
    EXPECT_EQ(*receiver->rect, (cr::GRect{double(origin.x() + 200), double(origin.y() + 150), 120, 80}));
    EXPECT_FALSE(receiver->target);
}
