// The unified viewer and the editors of the running app, pressed as a person would: Ctrl and the
// wheel over a capture, a fitted capture resized, a capture far taller than the screen shown whole,
// Download without a Downloads folder, and the one "Snap to Objects" switch every window shares and
// the app keeps across launches.
#include "RunningAppFixture.h"

using namespace keystest;

class ViewerZoom : public RunningApp {
protected:
    // A picture of `width` × `height` pixels as the library's only capture, then the app started
    // and the latest capture's shortcut pressed: the viewer's window, active (empty if it did not
    // come).
    std::string openACaptureOf(int width, int height) {
        fs::create_directories(images);
        QImage picture(width, height, QImage::Format_RGB32);
        picture.fill(QColor(0x40, 0x80, 0xc0));
        EXPECT_TRUE(picture.save(QString::fromStdString((images / "2026-01-01 at 9.00.00.000 AM.png").string())));
        launch();
        if (HasFatalFailure()) return {};
        key("shift+super+a");
        return waitForWindow("2026-01-01");
    }
    // The zoom control's percentage as screen readers have it ("104 percent").
    std::optional<int> percent() {
        std::optional<Found> zoom;
        if (!qt::waitUntil([&] { return (zoom = accessible("Zoom")).has_value() && !zoom->description.empty(); }, 30s, 100ms))
            return std::nullopt;
        return std::atoi(zoom->description.c_str());
    }
    // The percentage once it differs from `from` and reads the same twice in a row (a zoom that
    // animates has arrived).
    std::optional<int> percentOtherThan(int from) {
        std::optional<int> now, last;
        qt::waitUntil(
            [&] {
                last = now;
                now = percent();
                return now && *now != from && now == last;
            },
            30s, 100ms);
        return now;
    }
    // The visible height of the window's content, in pixels (the window manager's frame aside).
    int windowHeight(const std::string& window) { return frameOf(window).height(); }
    std::optional<bool> snappingSaved() {
        const std::string text = readText(ini);
        const auto at = text.find("annotation.snapToObjects=");
        if (at == std::string::npos) return std::nullopt;
        return text.compare(at + 25, 4, "true") == 0;
    }
    // The window's "Tool actions" menu, then its "Snap to Objects".
    void toggleSnapping(const std::string& window) {
        xdotool({"windowactivate", "--sync", window});
        std::optional<Found> actions;
        ASSERT_TRUE(qt::waitUntil([&] { return (actions = accessible("Tool actions")).has_value(); }, 30s, 200ms))
            << readText(log);
        const auto menusBefore = appWindows();
        clickAt(actions->centre());
        // The menu drops from the button's lower left corner; "Snap to Objects" is its first item.
        ASSERT_TRUE(qt::waitUntil([&] { return appWindows().size() > menusBefore.size(); }, 30s, 100ms)) << "no menu";
        const QPoint snap(actions->frame.left() + 40, actions->frame.bottom() + 4 + 11);
        xdotool({"mousemove", "--sync", std::to_string(snap.x()), std::to_string(snap.y())});
        xdotool({"mousemove", "--sync", std::to_string(snap.x() + 2), std::to_string(snap.y())});
        xdotool({"click", "1"});
        ASSERT_TRUE(qt::waitUntil([&] { return appWindows().size() == menusBefore.size(); }, 30s, 100ms)) << "the menu stayed";
    }
};

// One notch of the wheel with Ctrl held zooms by e^0.04 (about 4 %) about the pointer, as many
// notches as the wheel turns; without Ctrl the wheel scrolls and the zoom stays.
TEST_F(ViewerZoom, CtrlAndTheWheelZoomAFewPercentANotch) {
    const std::string viewer = openACaptureOf(640, 400);
    ASSERT_FALSE(viewer.empty()) << readText(log);
    const QRect frame = frameOf(viewer);
    moveTo(frame.center());
    const auto before = percent();
    ASSERT_TRUE(before) << readText(log);
    xdotool({"keydown", "ctrl"});
    xdotool({"click", "4"});
    xdotool({"keyup", "ctrl"});
    const auto after = percentOtherThan(*before);
    ASSERT_TRUE(after);
    EXPECT_NEAR(*after, std::lround(*before * std::exp(0.04)), 1) << "one notch from " << *before << " %";
    // Three notches down: e^(-0.12) of that.
    xdotool({"keydown", "ctrl"});
    for (int notch = 0; notch < 3; ++notch) xdotool({"click", "5"});
    xdotool({"keyup", "ctrl"});
    const auto down = percentOtherThan(*after);
    ASSERT_TRUE(down);
    EXPECT_NEAR(*down, std::lround(*after * std::exp(-0.12)), 2);
}

// A capture the user left fitted is fitted again when the window changes size, larger or
// smaller; one zoomed by hand keeps its zoom.
TEST_F(ViewerZoom, AFittedCaptureIsFittedAgainWhenTheWindowIsResized) {
    const std::string viewer = openACaptureOf(2400, 1500);
    ASSERT_FALSE(viewer.empty()) << readText(log);
    const auto fitted = percent();
    ASSERT_TRUE(fitted) << readText(log);
    ASSERT_LT(*fitted, 100) << "the capture is larger than the window";
    const QRect frame = frameOf(viewer);
    xdotool({"windowsize", "--sync", viewer, std::to_string(frame.width() - 200), std::to_string(frame.height() - 120)});
    const auto smaller = percentOtherThan(*fitted);
    ASSERT_TRUE(smaller);
    EXPECT_LT(*smaller, *fitted);
    xdotool({"windowsize", "--sync", viewer, std::to_string(frame.width()), std::to_string(frame.height())});
    const auto again = percentOtherThan(*smaller);
    ASSERT_TRUE(again);
    EXPECT_NEAR(*again, *fitted, 1);
    // Zoomed by hand (Ctrl and +), a resize leaves the zoom alone.
    key("ctrl+equal");
    const auto zoomed = percentOtherThan(*again);
    ASSERT_TRUE(zoomed);
    xdotool({"windowsize", "--sync", viewer, std::to_string(frame.width() - 200), std::to_string(frame.height() - 120)});
    // Zoom to Fit (Ctrl+1) after it shows the resize arrived: the fit is the smaller one again.
    key("ctrl+1");
    const auto refit = percentOtherThan(*zoomed);
    ASSERT_TRUE(refit);
    EXPECT_NEAR(*refit, *smaller, 1);
}

// A capture 1500 × 5000 pixels is no long capture (it is not four times as tall as wide): it opens
// shown whole, below the 25 % the zoom's steps stop at, and the zoom control offers that much.
TEST_F(ViewerZoom, ACaptureTallerThanTheScreenOpensShownWhole) {
    const std::string viewer = openACaptureOf(1500, 5000);
    ASSERT_FALSE(viewer.empty()) << readText(log);
    const auto fitted = percent();
    ASSERT_TRUE(fitted) << readText(log);
    EXPECT_LT(*fitted, 25);
    EXPECT_LE(5000 * *fitted / 100, windowHeight(viewer)) << "the capture is cut off at " << *fitted << " %";
    EXPECT_GT(*fitted, 0);
}

// Download in the viewer without a Downloads folder writes nothing and says why, every time.
TEST_F(ViewerZoom, DownloadWithoutADownloadsFolderSaysSoEachTime) {
    const std::string viewer = openACaptureOf(640, 400);
    ASSERT_FALSE(viewer.empty()) << readText(log);
    ASSERT_FALSE(fs::exists(home->path() / "Downloads"));
    for (int press = 1; press <= 2; ++press) {
        SCOPED_TRACE(press);
        xdotool({"windowactivate", "--sync", viewer});
        std::optional<QPoint> download;
        ASSERT_TRUE(qt::waitUntil([&] { return (download = accessibleCentre("Download", ATSPI_ROLE_PUSH_BUTTON)).has_value(); },
                                  30s, 200ms))
            << readText(log);
        clickAt(*download);
        std::optional<Found> said;
        ASSERT_TRUE(qt::waitUntil([&] { return (said = accessible("Couldn't find your Downloads folder.")).has_value(); }, 30s,
                                  200ms))
            << "no word of the failure";
        EXPECT_TRUE(accessible("Download failed").has_value());
        key("Return");
        ASSERT_TRUE(qt::waitUntil([&] { return !accessible("Couldn't find your Downloads folder.").has_value(); }, 30s, 200ms));
    }
    EXPECT_FALSE(fs::exists(home->path() / "Downloads"));
}

// "Snap to Objects" is one switch for the whiteboard and the viewer, kept in the settings and read
// again by the next launch.
TEST_F(ViewerZoom, SnapToObjectsIsOneSwitchKeptAcrossLaunches) {
    putCaptureInTheLibrary();
    launch();
    const std::string board = openWhiteboard();
    ASSERT_FALSE(board.empty()) << readText(log);
    ASSERT_NO_FATAL_FAILURE(toggleSnapping(board));
    ASSERT_TRUE(qt::waitUntil([&] { return snappingSaved() == false; }, 30s, 100ms)) << readText(ini);
    // The viewer's menu shows the whiteboard's choice: its toggle turns snapping back on.
    key("ctrl+w");
    key("shift+super+a");
    const std::string viewer = waitForWindow("2026-01-01");
    ASSERT_FALSE(viewer.empty()) << readText(log);
    ASSERT_NO_FATAL_FAILURE(toggleSnapping(viewer));
    ASSERT_TRUE(qt::waitUntil([&] { return snappingSaved() == true; }, 30s, 100ms)) << readText(ini);
    ASSERT_NO_FATAL_FAILURE(toggleSnapping(viewer));
    ASSERT_TRUE(qt::waitUntil([&] { return snappingSaved() == false; }, 30s, 100ms)) << readText(ini);

    // The next launch reads it: the whiteboard's toggle turns it on.
    qt::stopProcess(app);
    app = -1;
    fs::remove(log); // the next launch's log alone says when it is ready
    app = qt::startProcess({QUILLORA_APP}, log.string(), env);
    ASSERT_TRUE(waitForLog("setup_finished")) << readText(log);
    ASSERT_TRUE(waitForLog("status_icon shade=")) << readText(log);
    const std::string again = openWhiteboard();
    ASSERT_FALSE(again.empty()) << readText(log);
    ASSERT_NO_FATAL_FAILURE(toggleSnapping(again));
    EXPECT_TRUE(qt::waitUntil([&] { return snappingSaved() == true; }, 30s, 100ms)) << readText(ini);
}
