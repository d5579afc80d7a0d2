// The region capture end to end on a private X display with a window manager: an area dragged
// with XTest gives exactly those pixels; Escape cancels and saves nothing; holding Space and
// clicking a window gives that window and types no space into it; the app's own Space tap, not
// the helper's report, switches to the picker (the report only when the tap cannot be made).
#include "quillora/capture/OutOfCaptures.h"
#include "quillora/capture/region/X11KeyTapSource.h"
#include "quillora/library/ImageStore.h"
#include "quillora/platform/Paths.h"
#include "quillora/platform/x11/WindowList.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/shell/region/AreaSelection.h"
#include "quillora/shell/region/RegionCaptureFlow.h"
#include "quillora/testing/Process.h"
#include "X11TestInput.h"

#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <algorithm>
#include <QLineEdit>
#include <QPainter>
#include <QWindow>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <unistd.h>

using namespace quillora;
using namespace std::chrono_literals;

namespace {

using shell::region::testing::XTest;

bool spin(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 15s) {
    return shell::region::testing::spin(condition, deadline);
}

// A window of four coloured quadrants and a text field.
class Pattern : public QWidget {
public:
    Pattern() {
        auto* layout = new QVBoxLayout(this);
        field = new QLineEdit;
        layout->addWidget(field);
        layout->addStretch();
        setWindowTitle("pattern");
        resize(400, 300);
    }
    QLineEdit* field;
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const int w = width() / 2, h = height() / 2;
        p.fillRect(0, 0, w, h, QColor(200, 30, 30));
        p.fillRect(w, 0, width() - w, h, QColor(30, 200, 30));
        p.fillRect(0, h, w, height() - h, QColor(30, 30, 200));
        p.fillRect(w, h, width() - w, height() - h, QColor(220, 220, 40));
    }
};

// An event source that cannot install a tap (as without XInput 2.1).
struct NoTapSource : capture::region::KeyTapSource {
    bool install(std::intptr_t) override { return false; }
    void remove(std::intptr_t) override {}
    void reenable(std::intptr_t) override {}
    bool isSpaceDown() override { return false; }
};

struct Harness {
    std::filesystem::path images = platform::makeUniquePrivateFolder("region-test-images");
    library::ImageStore store{library::ImageStoreOptions{QString::fromStdString(images.string())}};
    capture::ScreenCaptureManager manager{images};
    shell::ThumbnailToast toast;
    bool capturing = false;
    std::shared_ptr<capture::region::KeyTapSource> spaceSource;
    // As the app does: a running capture keeps the app's own windows (the card) off the screen.
    shell::region::RegionCaptureFlow flow{{store, manager, toast, [this] { return capturing; },
                                           [this](bool c) {
                                               if (c != capturing) capture::OutOfCaptures::shared().setCapturing(c);
                                               capturing = c;
                                           },
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, QUILLORA_PICKER, spaceSource}};
    bool ready = false;
    std::vector<std::string> lines;
    std::vector<shell::region::RegionCaptureFlow::SpaceSwitch> switches;
    QString endReason, endFile;
    explicit Harness(std::shared_ptr<capture::region::KeyTapSource> source = nullptr) : spaceSource(std::move(source)) {
        flow.onToolLine = [this](const std::string& l) {
            lines.push_back(l);
            if (l == "ready") ready = true;
        };
        flow.onAreaPickerShown = [this](shell::region::RegionCaptureFlow::SpaceSwitch via) { switches.push_back(via); };
        ended = QObject::connect(&flow, &shell::region::RegionCaptureFlow::captureEnded, [this](QString r, QString f) {
            endReason = r;
            endFile = f;
        });
    }
    // The flow outlives the fields above it in this object; an end it reports as it goes is not theirs.
    ~Harness() { QObject::disconnect(ended); }
    QMetaObject::Connection ended;
    void start() {
        ready = false;
        flow.startRegionCapture();
        ASSERT_TRUE(spin([&] { return ready; }));
        // The app connects the Space key's input thread as it starts, long before a capture; a
        // test process connects it with its first capture, and on a busy machine the helper can
        // be ready first. A Space pressed before the thread listens would reach neither switch.
        // Without a tap of its own the flow still has the picker's, on that same thread: a Space
        // released while the thread was still connecting would reach neither the picker's tap
        // nor (until the panel had the focus) the panel.
        capture::region::X11KeyTapSource::prepare();
        ASSERT_TRUE(spin([] { return capture::region::X11KeyTapSource::ready(); }));
    }
};

} // namespace

class RegionFlow : public ::testing::Test {
protected:
    void SetUp() override {
        pattern.move(100, 100);
        pattern.show();
        // On a busy machine the window manager can be slow to map a new window: show it again while waiting.
        ASSERT_TRUE(spin([&] {
            if (!pattern.windowHandle() || !pattern.windowHandle()->isExposed()) {
                pattern.show();
                pattern.raise();
            }
            return pattern.isVisible() && pattern.windowHandle()->isExposed();
        }, 30s));
        spin([] { return false; }, 300ms); // let the window manager place and paint it
        origin = pattern.mapToGlobal(QPoint(0, 0));
    }
    Pattern pattern;
    QPoint origin;
    XTest x;
    Harness h;
};

TEST_F(RegionFlow, DraggedAreaGivesExactlyThosePixels) {
    h.start();
    const QPoint a = origin + QPoint(150, 100), b = origin + QPoint(250, 200);
    x.move(a.x(), a.y());
    x.send(XCB_BUTTON_PRESS, 1);
    x.move(a.x() + 20, a.y() + 20);
    x.move(b.x(), b.y());
    x.send(XCB_BUTTON_RELEASE, 1);
    ASSERT_TRUE(spin([&] { return !h.endReason.isEmpty(); }));
    EXPECT_EQ(h.endReason, "saved");
    QImage saved(h.endFile);
    ASSERT_EQ(saved.size(), QSize(100, 100));
    // Quadrant colours: the area straddles all four around the window's centre (200, 150).
    EXPECT_EQ(QColor(saved.pixel(10, 10)), QColor(200, 30, 30));
    EXPECT_EQ(QColor(saved.pixel(90, 10)), QColor(30, 200, 30));
    EXPECT_EQ(QColor(saved.pixel(10, 90)), QColor(30, 30, 200));
    EXPECT_EQ(QColor(saved.pixel(90, 90)), QColor(220, 220, 40));
    EXPECT_EQ(std::filesystem::status(h.endFile.toStdString()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_FALSE(h.capturing);
}

namespace {
// A drag across the middle of the pattern window, as a user makes it.
void dragAcross(XTest& x, QPoint origin) {
    const QPoint a = origin + QPoint(150, 100), b = origin + QPoint(250, 200);
    x.move(a.x(), a.y());
    x.send(XCB_BUTTON_PRESS, 1);
    x.move(a.x() + 20, a.y() + 20);
    x.move(b.x(), b.y());
    x.send(XCB_BUTTON_RELEASE, 1);
}
} // namespace

// The flow's own copy is not "something else copied meanwhile": the card is announced.
TEST_F(RegionFlow, DraggedAreaIsAnnouncedWithTheCaptureCard) {
    h.start();
    dragAcross(x, origin);
    ASSERT_TRUE(spin([&] { return !h.endReason.isEmpty(); }));
    ASSERT_EQ(h.endReason, "saved");
    EXPECT_EQ(h.toast.state().title(), "Copied");
    // The card of an area capture carries the hint of what a click does.
    EXPECT_EQ(h.toast.state().hoverHint(), std::optional<std::string>("Click to mark up"));
    EXPECT_EQ(h.store.selectedImageID(), std::optional<QString>(QFileInfo(h.endFile).fileName()));
    // The card is on screen once the capture has ended, not kept out of it for good.
    EXPECT_TRUE(spin([&] { return h.toast.window() && h.toast.window()->isVisible(); }));
}

// Something copied after the capture's own copy (here: by the app itself, before the card is
// due) suppresses the card; the capture is still saved.
TEST_F(RegionFlow, ACopyMadeAfterTheCapturesOwnSuppressesTheCard) {
    h.start();
    bool copiedAfter = false;
    // The capture's own copy changes the clipboard first; another copy follows right after it.
    auto connection = QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, &h.flow, [&] {
        // Only the change the capture's own copy makes (its ticket is asking for the copy now).
        if (copiedAfter || !h.flow.regionCapture() || !h.flow.regionCapture()->ticket->copyAsked()) return;
        copiedAfter = true;
        QMetaObject::invokeMethod(qApp, [] { QGuiApplication::clipboard()->setText("something else"); }, Qt::QueuedConnection);
    });
    dragAcross(x, origin);
    ASSERT_TRUE(spin([&] { return !h.endReason.isEmpty(); }));
    QObject::disconnect(connection);
    EXPECT_EQ(h.endReason, "saved");
    EXPECT_TRUE(copiedAfter);
    EXPECT_NE(h.toast.state().title(), "Copied") << "a card was announced";
    EXPECT_FALSE(h.toast.state().imageURL().has_value());
    EXPECT_FALSE(h.toast.window() && h.toast.window()->isVisible());
}

// A library folder removed while the app runs is made again, owner-only, by the next capture.
TEST_F(RegionFlow, RemovedLibraryFolderIsMadeAgainByTheNextCapture) {
    std::filesystem::remove_all(h.images);
    h.start();
    dragAcross(x, origin);
    ASSERT_TRUE(spin([&] { return !h.endReason.isEmpty(); }));
    EXPECT_EQ(h.endReason, "saved");
    EXPECT_TRUE(std::filesystem::exists(h.endFile.toStdString()));
    EXPECT_EQ(std::filesystem::status(h.images).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

// A library the helper cannot write into fails with the words every other capture uses.
TEST_F(RegionFlow, LibraryThatCannotBeWrittenSaysSo) {
    // Root writes through permission bits; an immutable folder refuses even root.
    auto lock = quillora::testing::runProcess({"chattr", "+i", h.images.string()}, 10s);
    if (lock.exitCode != 0) {
        if (::geteuid() == 0) GTEST_SKIP() << "no immutable folders on this file system";
        std::filesystem::permissions(h.images, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    }
    struct Unlock {
        std::filesystem::path folder;
        ~Unlock() {
            quillora::testing::runProcess({"chattr", "-i", folder.string()}, std::chrono::seconds(10));
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        }
    } unlock{h.images};
    h.start();
    dragAcross(x, origin);
    ASSERT_TRUE(spin([&] { return !h.endReason.isEmpty(); }));
    EXPECT_EQ(h.endReason, "failed");
    EXPECT_EQ(h.toast.state().mode(), shell::ToastState::Mode::error);
    EXPECT_EQ(h.toast.state().subtitle(), "Quillora isn't allowed to save there.");
}

TEST_F(RegionFlow, EscapeCancelsAndSavesNothing) {
    h.start();
    const uint8_t esc = x.keycode(0xff1b);
    x.send(XCB_KEY_PRESS, esc);
    x.send(XCB_KEY_RELEASE, esc);
    ASSERT_TRUE(spin([&] { return !h.endReason.isEmpty(); }));
    EXPECT_EQ(h.endReason, "cancelled");
    EXPECT_TRUE(!std::filesystem::exists(h.images) || std::filesystem::is_empty(h.images));
}

// As at quit: the flow goes while its area is on screen; the capture ends as cancelled, saves
// nothing and takes its picker with it.
TEST(RegionFlowEnd, AFlowThatGoesWhileItsAreaIsShownCancelsTheCapture) {
    auto h = std::make_unique<Harness>();
    h->start();
    const auto images = h->images;
    QString reason;
    QObject::connect(&h->flow, &shell::region::RegionCaptureFlow::captureEnded, qApp, [&](QString r, QString) { reason = r; });
    h.reset();
    EXPECT_EQ(reason, "cancelled");
    EXPECT_TRUE(!std::filesystem::exists(images) || std::filesystem::is_empty(images));
}

TEST_F(RegionFlow, HoldingSpaceAndClickingAWindowTakesThatWindow) {
    pattern.activateWindow();
    pattern.field->setFocus();
    spin([&] { return pattern.field->hasFocus(); }, 2s);
    h.start();
    const QPoint inside = origin + QPoint(200, 150);
    x.move(inside.x(), inside.y());
    const uint8_t space = x.keycode(0x20);
    x.send(XCB_KEY_PRESS, space);
    ASSERT_TRUE(spin([&] { return h.flow.areaSelection() && h.flow.areaSelection()->isShowing(); }))
        << ::testing::PrintToString(h.lines);
    // The helper lets go of the pointer when it ends; click after that.
    auto tool = h.flow.regionCapture()->crosshair;
    ASSERT_TRUE(spin([&] { return !tool->isToolRunning(); }));
    ASSERT_TRUE(spin([&] {
        auto* view = h.flow.areaSelection() ? h.flow.areaSelection()->keyPanel() : nullptr;
        return view && view->windowHandle() && view->windowHandle()->isExposed();
    }));
    x.move(inside.x() + 1, inside.y());
    x.send(XCB_BUTTON_PRESS, 1);
    x.send(XCB_BUTTON_RELEASE, 1);
    // The pick closes the picker while Space is still held; its release is swallowed by the drain.
    ASSERT_TRUE(spin([&] { return h.flow.areaSelection() == nullptr; }));
    x.send(XCB_KEY_RELEASE, space);
    ASSERT_TRUE(spin([&] { return !h.endReason.isEmpty(); }));
    EXPECT_EQ(h.endReason, "saved");
    QImage saved(h.endFile);
    EXPECT_GE(saved.width(), pattern.width());
    EXPECT_GE(saved.height(), pattern.height());
    spin([] { return false; }, 200ms);
    EXPECT_EQ(pattern.field->text(), QString());
}

namespace {
using SpaceSwitch = shell::region::RegionCaptureFlow::SpaceSwitch;
bool pickerShowing(Harness& h) { return h.flow.areaSelection() && h.flow.areaSelection()->isShowing(); }
} // namespace

// Space held with XTEST while the helper holds the keyboard: the app's tap (raw key events on its
// input thread) shows the window picker; the helper saw the same press and reported it, and that
// report switched nothing. Held past the key repeat delay, no space reaches the text field under
// the picker; releasing goes back to the area drag (a new helper), and Escape there cancels.
TEST_F(RegionFlow, HeldSpaceSwitchesToThePickerThroughTheAppsOwnTap) {
    pattern.activateWindow();
    pattern.field->setFocus();
    spin([&] { return pattern.field->hasFocus(); }, 2s);
    h.start();
    ASSERT_TRUE(h.flow.regionCapture()->space && h.flow.regionCapture()->space->isRunning());
    const QPoint inside = origin + QPoint(200, 150);
    x.move(inside.x(), inside.y());
    const uint8_t space = x.keycode(0x20);
    x.send(XCB_KEY_PRESS, space);
    ASSERT_TRUE(spin([&] { return pickerShowing(h); })) << ::testing::PrintToString(h.lines);
    auto tool = h.flow.regionCapture()->crosshair;
    ASSERT_TRUE(spin([&] { return !tool->isToolRunning(); }));
    spin([] { return false; }, 1200ms); // key repeats start after 660 ms
    EXPECT_TRUE(pickerShowing(h));
    ASSERT_EQ(h.switches, std::vector<SpaceSwitch>{SpaceSwitch::spaceTap});
    EXPECT_NE(std::find(h.lines.begin(), h.lines.end(), "space down"), h.lines.end()) << "the helper saw Space too";
    EXPECT_EQ(pattern.field->text(), QString());

    h.ready = false;
    x.send(XCB_KEY_RELEASE, space);
    ASSERT_TRUE(spin([&] { return h.ready && !h.flow.areaSelection(); })) << "back to the area drag";
    EXPECT_EQ(h.switches.size(), 1u);
    EXPECT_TRUE(h.flow.regionCapture()->space->isRunning()) << "the new pass has its own tap";
    const uint8_t esc = x.keycode(0xff1b);
    x.send(XCB_KEY_PRESS, esc);
    x.send(XCB_KEY_RELEASE, esc);
    ASSERT_TRUE(spin([&] { return !h.endReason.isEmpty(); }));
    EXPECT_EQ(h.endReason, "cancelled");
    spin([] { return false; }, 200ms);
    EXPECT_EQ(pattern.field->text(), QString());
}

// A Space press made while the left button drags an area belongs to the helper (it moves the
// area): the tap does not switch, and the drag still gives its pixels.
TEST_F(RegionFlow, SpaceDuringADragMovesTheAreaInsteadOfSwitching) {
    h.start();
    const QPoint a = origin + QPoint(100, 100);
    x.move(a.x(), a.y());
    x.send(XCB_BUTTON_PRESS, 1);
    x.move(a.x() + 50, a.y() + 50);
    const uint8_t space = x.keycode(0x20);
    x.send(XCB_KEY_PRESS, space);
    x.move(a.x() + 60, a.y() + 60);
    x.send(XCB_KEY_RELEASE, space);
    x.send(XCB_BUTTON_RELEASE, 1);
    ASSERT_TRUE(spin([&] { return !h.endReason.isEmpty(); }));
    EXPECT_EQ(h.endReason, "saved");
    EXPECT_TRUE(h.switches.empty());
    EXPECT_EQ(QImage(h.endFile).size(), QSize(50, 50)) << "moved by Space, not resized";
}

// Without a tap of its own (no XInput 2.1), the flow follows the helper's report instead.
TEST_F(RegionFlow, WithoutItsOwnTapTheHelpersReportSwitches) {
    Harness noTap(std::make_shared<NoTapSource>());
    noTap.start();
    ASSERT_FALSE(noTap.flow.regionCapture()->space->isRunning());
    const QPoint inside = origin + QPoint(200, 150);
    x.move(inside.x(), inside.y());
    const uint8_t space = x.keycode(0x20);
    x.send(XCB_KEY_PRESS, space);
    ASSERT_TRUE(spin([&] { return pickerShowing(noTap); }));
    EXPECT_EQ(noTap.switches, std::vector<SpaceSwitch>{SpaceSwitch::helperReport});
    noTap.ready = false;
    x.send(XCB_KEY_RELEASE, space);
    ASSERT_TRUE(spin([&] { return noTap.flow.regionCapture() && !noTap.flow.areaSelection() && noTap.ready; }));
    const uint8_t esc = x.keycode(0xff1b);
    x.send(XCB_KEY_PRESS, esc);
    x.send(XCB_KEY_RELEASE, esc);
    ASSERT_TRUE(spin([&] { return !noTap.endReason.isEmpty(); }));
    EXPECT_EQ(noTap.endReason, "cancelled");
}

// The windows the area and scrolling pickers are offered come from the real window list: a file
// manager's desktop window and a panel, each as large as a window, are left out; the window in
// front is offered.
TEST_F(RegionFlow, ThePickersWindowListLeavesOutTheDesktopWindowAndPanels) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    struct Disconnect {
        xcb_connection_t* c;
        ~Disconnect() { xcb_disconnect(c); }
    } disconnect{c};
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto intern = [&](const std::string& name) {
        auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.c_str()), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    };
    auto typedWindow = [&](int x, int y, int w, int h, const char* kind) {
        const xcb_window_t id = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        const xcb_atom_t type = intern(std::string("_NET_WM_WINDOW_TYPE_") + kind);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, intern("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
        xcb_map_window(c, id);
        xcb_flush(c);
        return id;
    };
    const xcb_window_t desktop = typedWindow(0, 0, 1280, 720, "DESKTOP");
    const xcb_window_t panel = typedWindow(0, 600, 1280, 120, "DOCK");
    const auto patternId = static_cast<unsigned>(pattern.windowHandle()->winId());
    auto listed = [](const std::vector<capture::region::TargetWindow>& list, unsigned id) {
        return std::any_of(list.begin(), list.end(), [&](const capture::region::TargetWindow& w) { return w.id == id; });
    };
    // Wait until both are shown (a window manager maps them once it has taken them on).
    ASSERT_TRUE(spin([&] {
        int shown = 0;
        for (xcb_window_t w : {desktop, panel}) {
            auto* attrs = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
            shown += attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE ? 1 : 0;
            std::free(attrs);
        }
        return shown == 2;
    }, 30s));
    const auto offered = shell::region::listOnScreenWindows(true);
    EXPECT_TRUE(listed(offered, patternId)) << "the window in front is offered";
    EXPECT_FALSE(listed(offered, desktop)) << "the desktop window is not offered";
    EXPECT_FALSE(listed(offered, panel)) << "the panel is not offered";
    EXPECT_FALSE(listed(shell::region::listOnScreenWindows(false), patternId)) << "our own window only when asked for";
}
