// The edit keys (Ctrl+C, Ctrl+X, Ctrl+V, Ctrl+A, Ctrl+D) typed into the whiteboard and the viewer
// of the running app: each runs its command once and the app goes on.
#include "RunningAppFixture.h"

using namespace keystest;

// Each edit key runs its command once and the app goes on: Ctrl+C copies the canvas, Ctrl+A selects
// the rectangle and Ctrl+D duplicates it once, so the saved document holds two annotations.
TEST_F(RunningApp, EditKeysInTheWhiteboardRunTheirCommandOnce) {
    launch();
    const std::string board = openWhiteboard();
    ASSERT_FALSE(board.empty()) << readText(log);
    drawRectangle(board);
    clearClipboard();
    key("ctrl+c");
    EXPECT_TRUE(clipboardHasAnImage());
    for (const char* chord : {"ctrl+x", "ctrl+v", "ctrl+a", "ctrl+d"}) key(chord);
    key("ctrl+s");
    ASSERT_TRUE(qt::waitUntil([&] { return !savedAnnotationCounts().empty(); }, 60s)) << readText(log);
    EXPECT_EQ(savedAnnotationCounts(), std::vector<std::size_t>{2});
    EXPECT_TRUE(qt::processRunning(app));
}

TEST_F(RunningApp, EditKeysInTheViewerRunTheirCommandOnce) {
    ASSERT_FALSE(openTheLatestCaptureInTheViewer().empty()) << readText(log);
    clearClipboard();
    for (const char* chord : {"ctrl+a", "ctrl+x", "ctrl+v", "ctrl+d", "ctrl+c"}) key(chord);
    EXPECT_TRUE(clipboardHasAnImage());
    EXPECT_TRUE(qt::processRunning(app));
    EXPECT_FALSE(windowNamed("2026-01-01").empty());
}

