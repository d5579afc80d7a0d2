// Drawing during a recording: the trigger key (Right Control) is polled, while the stroke's press,
// moves and release come as events. On a busy machine the poll that sees the key come up can run
// between a stroke's press and its moves, all made with the key down; the stroke keeps them.
#include "quillora/recording/session/DrawingOverlay.h"
#include "quillora/testing/Process.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>
#include <gtest/gtest.h>

#include <cstdlib>

namespace qt = quillora::testing;
using quillora::recording::session::DrawingOverlay;
using namespace std::chrono_literals;

namespace {

void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    ASSERT_EQ(qt::runProcess(args, 10s).exitCode, 0);
}

void send(QWidget* panel, QEvent::Type type, QPointF at, Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers) {
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, at, panel->mapToGlobal(at), button, buttons, modifiers);
    QCoreApplication::sendEvent(panel, &event);
}

bool pollUntilHeld(DrawingOverlay& overlay, bool held) {
    return qt::waitUntil([&] {
        overlay.poll();
        return overlay.held() == held;
    }, 10s, 5ms);
}

struct Case {
    const char* name;
    bool releasedBeforeThePoll; // the release was queued behind the poll too
    bool lastMoveAfterTheKey;   // one move made after the key came up (no Control in its state)
    std::size_t points;
};

} // namespace

TEST(DrawingOverlay, MovesMadeWithTheKeyDownBelongToTheStrokeWhenThePollSawTheKeyComeUpFirst) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "the key's state is read from the display";
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "drawing-overlay-tests";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    const Case cases[] = {
        {"press, key up seen, moves and release", true, false, 4},
        {"press, key up seen, moves, then the release", false, false, 4},
        {"press, key up seen, moves, one move after the key", true, true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DrawingOverlay overlay;
        std::vector<std::size_t> committed;
        overlay.onStrokeCompleted = [&](const quillora::recording::session::Stroke& s, double) { committed.push_back(s.points.size()); };
        overlay.start(DrawingOverlay::now());
        QWidget* panel = overlay.panel();
        ASSERT_TRUE(panel);
        xdotool({"keydown", "Control_R"});
        ASSERT_TRUE(pollUntilHeld(overlay, true));
        send(panel, QEvent::MouseButtonPress, {100, 100}, Qt::LeftButton, Qt::ControlModifier);
        // The key comes up; the poll sees it before the moves made earlier are handled.
        xdotool({"keyup", "Control_R"});
        ASSERT_TRUE(pollUntilHeld(overlay, false));
        for (int i = 1; i <= 3; ++i) send(panel, QEvent::MouseMove, {100.0 + 40 * i, 100.0 + 10 * i}, Qt::LeftButton, Qt::ControlModifier);
        if (c.lastMoveAfterTheKey) send(panel, QEvent::MouseMove, {300, 200}, Qt::LeftButton, Qt::NoModifier);
        if (c.releasedBeforeThePoll || c.lastMoveAfterTheKey) send(panel, QEvent::MouseButtonRelease, {220, 130}, Qt::NoButton, Qt::ControlModifier);
        else {
            // The release never reaches the canvas (the pointer was let go): the stroke ends anyway.
            for (int i = 0; i < 5; ++i) overlay.poll();
        }
        ASSERT_EQ(committed.size(), 1u) << "the stroke was kept";
        EXPECT_EQ(committed[0], c.points) << "its press and the moves made with the key down";
        overlay.stop();
    }
}
