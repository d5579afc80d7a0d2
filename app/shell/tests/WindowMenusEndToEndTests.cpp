// The menus of a window's menu bar in the running app, chosen with the pointer and walked with the
// keyboard, act on that window as their keys do.
#include "RunningAppFixture.h"

using namespace keystest;

// File › Copy to Clipboard, Edit › Undo, View › Zoom In and File › Save, each chosen with the
// pointer in the whiteboard's own menu bar, act on the whiteboard.
TEST_F(RunningApp, MenusChosenWithThePointerActOnTheWhiteboard) {
    launch();
    const std::string board = openWhiteboard();
    ASSERT_FALSE(board.empty()) << readText(log);
    drawRectangle(board, -60);
    drawRectangle(board, 60);

    clearClipboard();
    ASSERT_NO_FATAL_FAILURE(chooseWithThePointer("File", "Copy to Clipboard"));
    EXPECT_TRUE(clipboardHasAnImage());

    // The zoom control tells its percentage in its description.
    std::optional<Found> zoom;
    ASSERT_TRUE(qt::waitUntil([&] { return (zoom = accessible("Zoom", ATSPI_ROLE_FILLER)).has_value() && !zoom->description.empty(); }, 30s, 200ms));
    const std::string before = zoom->description;
    ASSERT_NO_FATAL_FAILURE(chooseWithThePointer("View", "Zoom In"));
    EXPECT_TRUE(qt::waitUntil([&] { return (zoom = accessible("Zoom", ATSPI_ROLE_FILLER)) && zoom->description != before; }, 30s, 200ms))
        << "the zoom stayed at " << before;

    ASSERT_NO_FATAL_FAILURE(chooseWithThePointer("Edit", "Undo"));
    ASSERT_NO_FATAL_FAILURE(chooseWithThePointer("File", "Save"));
    ASSERT_TRUE(qt::waitUntil([&] { return !savedAnnotationCounts().empty(); }, 60s)) << readText(log);
    EXPECT_EQ(savedAnnotationCounts(), std::vector<std::size_t>{1}) << "the undo took one of the two rectangles away";
}

// The same menus walked with the keyboard: Right goes from menu to menu along the bar, Down moves
// to the row, Return chooses it.
TEST_F(RunningApp, MenusWalkedWithTheKeyboardActOnTheWhiteboard) {
    launch();
    const std::string board = openWhiteboard();
    ASSERT_FALSE(board.empty()) << readText(log);
    drawRectangle(board, -60);
    drawRectangle(board, 60);
    // A menu reached along the bar opens with its first row chosen. Edit: Undo is that row.
    ASSERT_NO_FATAL_FAILURE(openMenu("Edit"));
    key("Return");
    // File: Save is one row down (Open Image… and a separator come first).
    ASSERT_NO_FATAL_FAILURE(openMenu("File"));
    key("Down");
    key("Return");
    ASSERT_TRUE(qt::waitUntil([&] { return !savedAnnotationCounts().empty(); }, 60s)) << readText(log);
    EXPECT_EQ(savedAnnotationCounts(), std::vector<std::size_t>{1});
}


// Window › Minimize (Ctrl+M) puts the viewer away; opening the latest capture again brings that
// window back to the screen instead of leaving it minimised where nothing shows it.
TEST_F(RunningApp, AMinimisedViewerComesBackWhenTheLatestIsOpenedAgain) {
    ASSERT_FALSE(openTheLatestCaptureInTheViewer().empty()) << readText(log);
    key("ctrl+m");
    ASSERT_TRUE(qt::waitUntil([&] { return windowNamed("2026-01-01").empty(); }, 30s, 100ms)) << "the viewer did not minimise";
    key("shift+super+a");
    EXPECT_TRUE(qt::waitUntil([&] { return !windowNamed("2026-01-01").empty(); }, 30s, 100ms))
        << "the viewer stayed minimised after the shortcut opened the latest capture again";
}

// A minimised whiteboard with unsaved work, asked for again: it comes back with its question,
// which a user could not answer while its window stayed off the screen.
TEST_F(RunningApp, AMinimisedWhiteboardWithUnsavedWorkComesBackToAsk) {
    launch();
    const std::string board = openWhiteboard();
    ASSERT_FALSE(board.empty()) << readText(log);
    drawRectangle(board);
    key("ctrl+m");
    ASSERT_TRUE(qt::waitUntil([&] { return windowNamed("Whiteboard").empty(); }, 30s, 100ms)) << "the whiteboard did not minimise";
    key("shift+super+w");
    EXPECT_TRUE(qt::waitUntil([&] { return !windowNamed("Whiteboard").empty(); }, 30s, 100ms))
        << "the whiteboard stayed minimised";
    EXPECT_TRUE(qt::waitUntil([&] { return accessible("Don't Save", ATSPI_ROLE_PUSH_BUTTON).has_value(); }, 30s, 200ms))
        << "no question about the unsaved work on the screen";
}

// A whiteboard with nothing drawn has nothing to save: Ctrl+S and File › Save each say so in the
// window ("Could not save image", the picture could not be prepared, "Keep Editing"), keep the
// whiteboard open and write nothing; Ctrl+C copies nothing.
TEST_F(RunningApp, SavingABlankWhiteboardSaysSoAndKeepsItOpen) {
    launch();
    const std::string board = openWhiteboard();
    ASSERT_FALSE(board.empty()) << readText(log);
    clearClipboard();
    key("ctrl+c");
    EXPECT_FALSE(qt::waitUntil([&] { return clipboardTargets().find("image/png") != std::string::npos; }, 2s, 100ms))
        << "a blank whiteboard was copied";
    const std::function<void()> ways[] = {[&] { key("ctrl+s"); }, [&] { chooseWithThePointer("File", "Save"); }};
    for (const auto& save : ways) {
        xdotool({"windowactivate", "--sync", board});
        ASSERT_NO_FATAL_FAILURE(save());
        std::optional<QPoint> keep;
        ASSERT_TRUE(qt::waitUntil([&] { return (keep = accessibleCentre("Keep Editing", ATSPI_ROLE_PUSH_BUTTON)).has_value(); }, 30s, 200ms))
            << "no word that the save did not happen\n" << readText(log);
        EXPECT_TRUE(accessible("Could not save image").has_value());
        EXPECT_TRUE(accessible("The image could not be prepared. Your edits are still open.").has_value());
        clickAt(*keep);
        ASSERT_TRUE(qt::waitUntil([&] { return !accessible("Keep Editing", ATSPI_ROLE_PUSH_BUTTON).has_value(); }, 30s, 200ms));
        EXPECT_FALSE(windowNamed("Whiteboard").empty()) << "the whiteboard closed";
    }
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(images, ec) || fs::is_empty(images, ec)) << "a blank whiteboard was saved";
    EXPECT_TRUE(qt::processRunning(app));
}

// File › Copy to Clipboard and Edit › Undo, Redo, Duplicate, Select All and Paste would do nothing
// on an empty whiteboard: there they are disabled. A rectangle drawn turns both on, and each acts: the copy puts the picture on the
// clipboard, the duplicate a second rectangle into the saved document.
TEST_F(RunningApp, WhiteboardCopyAndDuplicateAreEnabledOnlyWhenTheyWouldAct) {
    launch();
    const std::string board = openWhiteboard();
    ASSERT_FALSE(board.empty()) << readText(log);
    const std::vector<std::string> editItems = {"Undo", "Redo", "Duplicate", "Select All", "Paste"};
    EXPECT_EQ(menuItemEnabled("File", "Copy to Clipboard"), std::optional<bool>(false)) << "on the empty whiteboard";
    EXPECT_EQ(menuItemsEnabled("Edit", editItems),
              (std::map<std::string, bool>{
                  {"Undo", false}, {"Redo", false}, {"Duplicate", false}, {"Select All", false}, {"Paste", false}}))
        << "on the empty whiteboard";
    drawRectangle(board);
    EXPECT_EQ(menuItemEnabled("File", "Copy to Clipboard"), std::optional<bool>(true)) << "with a rectangle drawn";
    // Undo has the drawing to take back and Redo nothing yet; Select All needs a shape to select;
    // the board pastes only as an arrow's first label.
    EXPECT_EQ(menuItemsEnabled("Edit", editItems),
              (std::map<std::string, bool>{
                  {"Undo", true}, {"Redo", false}, {"Duplicate", true}, {"Select All", true}, {"Paste", false}}))
        << "with a rectangle drawn";

    clearClipboard();
    ASSERT_NO_FATAL_FAILURE(chooseWithThePointer("File", "Copy to Clipboard"));
    EXPECT_TRUE(clipboardHasAnImage());
    ASSERT_NO_FATAL_FAILURE(chooseWithThePointer("Edit", "Duplicate"));
    ASSERT_NO_FATAL_FAILURE(chooseWithThePointer("File", "Save"));
    ASSERT_TRUE(qt::waitUntil([&] { return !savedAnnotationCounts().empty(); }, 60s)) << readText(log);
    EXPECT_EQ(savedAnnotationCounts(), std::vector<std::size_t>{2}) << "the rectangle and its duplicate";
}

// View › Actual Size at 100 % and a zoom step past the zoom's limit would change nothing: there
// they are disabled. A step in (Ctrl++) turns Actual Size on, and choosing it brings 100 % back.
TEST_F(RunningApp, ZoomItemsAreEnabledOnlyWhereTheyWouldChangeTheZoom) {
    launch();
    const std::string board = openWhiteboard();
    ASSERT_FALSE(board.empty()) << readText(log);
    const std::vector<std::string> items = {"Zoom In", "Zoom Out", "Actual Size"};
    EXPECT_EQ(menuItemsEnabled("View", items),
              (std::map<std::string, bool>{{"Zoom In", true}, {"Zoom Out", true}, {"Actual Size", false}}))
        << "at 100 %";
    key("ctrl+plus");
    EXPECT_EQ(menuItemsEnabled("View", items),
              (std::map<std::string, bool>{{"Zoom In", true}, {"Zoom Out", true}, {"Actual Size", true}}))
        << "zoomed in";
    key("ctrl+0");
    EXPECT_EQ(menuItemsEnabled("View", items),
              (std::map<std::string, bool>{{"Zoom In", true}, {"Zoom Out", true}, {"Actual Size", false}}))
        << "back at 100 %";
    EXPECT_TRUE(qt::processRunning(app));
}

// View › Zoom to Fit on a view that is already fitted would change nothing: a capture opens fitted
// in the viewer, so there it is disabled. A step in (Ctrl++) turns it on, and its key (Ctrl+1) fits
// the capture again, where it is disabled once more.
TEST_F(RunningApp, ZoomToFitIsEnabledOnlyWhereTheViewIsNotFitted) {
    const std::string viewer = openTheLatestCaptureInTheViewer();
    ASSERT_FALSE(viewer.empty()) << readText(log);
    EXPECT_EQ(menuItemEnabled("View", "Zoom to Fit"), std::optional<bool>(false)) << "as the capture opened";
    key("ctrl+plus");
    EXPECT_TRUE(qt::waitUntil([&] { return menuItemEnabled("View", "Zoom to Fit") == std::optional<bool>(true); }, 30s, 200ms))
        << "zoomed in";
    key("ctrl+1");
    EXPECT_TRUE(qt::waitUntil([&] { return menuItemEnabled("View", "Zoom to Fit") == std::optional<bool>(false); }, 30s, 200ms))
        << "fitted again";
    EXPECT_TRUE(qt::processRunning(app));
}

// Edit › Paste and Select All on a capture in the viewer act as on the whiteboard: with nothing
// drawn there is nothing to select and nowhere to paste (the canvas pastes only as an arrow's
// first label), so both are disabled; a rectangle drawn turns Select All on.
TEST_F(RunningApp, ViewerPasteAndSelectAllAreEnabledOnlyWhenTheyWouldAct) {
    const std::string viewer = openTheLatestCaptureInTheViewer();
    ASSERT_FALSE(viewer.empty()) << readText(log);
    const std::vector<std::string> items = {"Select All", "Paste"};
    EXPECT_EQ(menuItemsEnabled("Edit", items), (std::map<std::string, bool>{{"Select All", false}, {"Paste", false}}))
        << "on a capture with nothing drawn";
    drawRectangle(viewer);
    EXPECT_EQ(menuItemsEnabled("Edit", items), (std::map<std::string, bool>{{"Select All", true}, {"Paste", false}}))
        << "with a rectangle drawn";
}

// The whiteboard's Eyedropper shows a still picture of the screen to pick from; a click there makes
// the pixel's colour the whiteboard's colour, kept for the next whiteboard.
TEST_F(RunningApp, TheEyedropperPicksTheColourClickedOnTheScreen) {
    launch();
    const std::string board = openWhiteboard();
    ASSERT_FALSE(board.empty()) << readText(log);
    std::optional<QPoint> eyedropper;
    ASSERT_TRUE(qt::waitUntil([&] { return (eyedropper = accessibleCentre("Eyedropper")).has_value(); }, 30s, 200ms));
    clickAt(*eyedropper);
    std::string picker;
    ASSERT_TRUE(qt::waitUntil([&] {
        std::istringstream in(xdotool({"search", "--onlyvisible", "--name", "Pick a colour"}));
        in >> picker;
        return !picker.empty();
    }, 30s, 100ms)) << "no colour picker came up\n" << readText(log);

    // The menu bar's left end: a colour neither the default red nor white.
    const QRect frame = frameOf(board);
    const QPoint at(frame.left() + 6, frame.top() + 6);
    const fs::path shot = home->path() / "screen.png";
    qt::runProcess({"import", "-window", "root", "-depth", "8", "PNG24:" + shot.string()}, 60s, env);
    const QColor expected = QImage(QString::fromStdString(shot.string())).pixelColor(at);
    ASSERT_TRUE(expected.isValid());
    clickAt(at);

    // The colour is kept with the whiteboard's other defaults: "...color=..." holding r, g, b.
    auto saved = [&]() -> std::optional<QColor> {
        std::istringstream in(readText(ini));
        for (std::string line; std::getline(in, line);) {
            const auto key = line.find("color=");
            if (key == std::string::npos || line.find("hiteboard") == std::string::npos) continue;
            std::vector<double> parts;
            const std::regex number(R"([0-9]*\.?[0-9]+(e-?[0-9]+)?)");
            const std::string value = line.substr(key + 6);
            for (auto it = std::sregex_iterator(value.begin(), value.end(), number); it != std::sregex_iterator(); ++it)
                parts.push_back(std::stod(it->str()));
            if (parts.size() >= 3) return QColor::fromRgbF(float(parts[0]), float(parts[1]), float(parts[2]));
        }
        return std::nullopt;
    };
    std::optional<QColor> got;
    const auto near = [&](const QColor& c) {
        return std::abs(c.red() - expected.red()) <= 1 && std::abs(c.green() - expected.green()) <= 1 &&
               std::abs(c.blue() - expected.blue()) <= 1;
    };
    EXPECT_TRUE(qt::waitUntil([&] { return (got = saved()).has_value() && near(*got); }, 30s, 100ms))
        << "picked " << expected.name().toStdString() << ", saved " << (got ? got->name().toStdString() : "nothing") << "\n"
        << readText(ini);
    EXPECT_TRUE(qt::waitUntil([&] { return xdotool({"search", "--onlyvisible", "--name", "Pick a colour"}).empty(); }, 10s, 100ms));
}

// Quillora › Permissions… over a whiteboard in full screen: Escape closes the window, as "Done"
// does, and opened again, so does the window manager's close (Alt+F4).
TEST_F(RunningApp, ThePermissionsWindowClosesByEscapeAndByTheWindowManagerOverAFullScreenWindow) {
    launch();
    const std::string board = openWhiteboard();
    ASSERT_FALSE(board.empty()) << readText(log);
    key("ctrl+super+f");
    ASSERT_TRUE(qt::waitUntil([&] { return frameOf(board).size() == QSize(1024, 768); }, 30s, 100ms))
        << "the whiteboard did not go full screen";
    for (const char* closing : {"Escape", "alt+F4"}) {
        xdotool({"windowactivate", "--sync", board});
        // In full screen the window's menu bar starts at the screen's corner, where its first
        // title, Quillora, is clicked.
        clickAt(QPoint(20, 10));
        std::optional<QPoint> item;
        ASSERT_TRUE(qt::waitUntil([&] { return (item = accessibleCentre("Permissions…", ATSPI_ROLE_MENU_ITEM)).has_value(); }, 30s, 200ms))
            << "the Quillora menu did not open";
        xdotool({"mousemove", "--sync", std::to_string(item->x()), std::to_string(item->y())});
        xdotool({"mousemove", "--sync", std::to_string(item->x() + 2), std::to_string(item->y())});
        xdotool({"click", "1"});
        ASSERT_FALSE(waitForWindow("Permissions").empty()) << readText(log);
        key(closing);
        EXPECT_TRUE(qt::waitUntil([&] { return windowNamed("Permissions").empty(); }, 10s, 100ms))
            << closing << " left the Permissions window open";
    }
    EXPECT_TRUE(qt::processRunning(app));
}
