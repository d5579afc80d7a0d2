// Holding Space over another program's window with two scrolling panes and clicking one pane
// captures exactly that pane, found through the accessibility bus.
#include "quillora/capture/region/AccessibilityReader.h"
#include "quillora/capture/region/X11KeyTapSource.h"
#include "quillora/library/ImageStore.h"
#include "quillora/platform/Paths.h"
#include "quillora/platform/atspi/Accessibility.h"
#include "quillora/shell/region/RegionCaptureFlow.h"
#include "quillora/testing/Process.h"
#include "X11TestInput.h"

#include <QApplication>
#include <QWindow>
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <fstream>
#include <unistd.h>

using namespace quillora;
using namespace std::chrono_literals;

namespace {

using shell::region::testing::XTest;

bool spin(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 20s) {
    return shell::region::testing::spin(condition, deadline);
}

struct Program {
    std::string log = (std::filesystem::temp_directory_path() / ("pane-pick-" + std::to_string(::getpid()) + "-" + std::to_string(++count) + ".log")).string();
    pid_t pid = quillora::testing::startProcess({QUILLORA_TWO_PANES}, log, {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_QPA_PLATFORM=xcb"});
    QRect left, right;
    static inline int count = 0;
    ~Program() {
        quillora::testing::stopProcess(pid);
        std::filesystem::remove(log);
    }
    bool ready() {
        return quillora::testing::waitUntil([&] {
            std::ifstream in(log);
            std::string word;
            int v[8];
            if (!(in >> word) || word != "panes" || !(in >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6] >> v[7])) return false;
            left = QRect(v[0], v[1], v[2], v[3]);
            right = QRect(v[4], v[5], v[6], v[7]);
            return true;
        }, 20s) && quillora::testing::waitUntil([&] {
            return !platform::atspi::readAccessibilityNodesAt(pid, right.center().x(), right.center().y()).nodes.empty();
        }, 20s, 50ms);
    }
};

} // namespace

TEST(PanePick, ResolvedTargetOfAPaneHoldsItsScrollBarAndDocument) {
    Program program;
    ASSERT_TRUE(program.ready());
    namespace cr = capture::region;
    const cr::GRect window{double(program.left.x() - 10), double(program.left.y() - 10),
                           double(program.right.right() - program.left.x() + 20), double(program.left.height() + 20)};
    const cr::TargetWindow target{1, program.pid, window};
    const cr::GRect right{double(program.right.x()), double(program.right.y()), double(program.right.width()), double(program.right.height())};
    const auto pane = cr::resolveScrollTarget(target, false, {right.midX(), right.midY()});
    EXPECT_EQ(pane.target.choice.kind, cr::ScrollTargetChoice::Kind::pane);
    EXPECT_EQ(pane.target.choice.rect, right);
    EXPECT_EQ(pane.target.scrollArea, right);
    EXPECT_EQ(pane.target.windowID, 1u);
    ASSERT_TRUE(pane.scrollBar);
    EXPECT_EQ(pane.scrollBar->verticalScrollValue(), 1.0); // the right pane starts at the bottom
    // Qt's scroll area shows its viewport as its child and the tall content below it: the
    // content three times the view's height is found there, with the distance left to scroll.
    EXPECT_EQ(pane.target.screens, 3);
    ASSERT_TRUE(pane.scrollBar->document);
    ASSERT_TRUE(pane.scrollBar->scrollableHeight());
    EXPECT_NEAR(*pane.scrollBar->scrollableHeight(), 2 * right.height, 2);
    // Whole-window mode keeps the window's rectangle with the indices of the pane at its centre.
    const auto whole = cr::resolveScrollTarget(target, true, {right.midX(), right.midY()});
    EXPECT_EQ(whole.target.choice.kind, cr::ScrollTargetChoice::Kind::window);
    EXPECT_EQ(whole.target.choice.rect, window);
}

TEST(PanePick, HoldingSpaceAndClickingOnePaneTakesThatPane) {
    const std::string log = (std::filesystem::temp_directory_path() / ("pane-pick-" + std::to_string(::getpid()) + ".log")).string();
    const pid_t program = quillora::testing::startProcess({QUILLORA_TWO_PANES}, log, {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_QPA_PLATFORM=xcb"});
    struct Stop {
        pid_t pid;
        std::string log;
        ~Stop() {
            quillora::testing::stopProcess(pid);
            std::filesystem::remove(log);
        }
    } stop{program, log};
    QRect left, right;
    ASSERT_TRUE(quillora::testing::waitUntil([&] {
        std::ifstream in(log);
        std::string word;
        int v[8];
        if (!(in >> word) || word != "panes" || !(in >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6] >> v[7])) return false;
        left = QRect(v[0], v[1], v[2], v[3]);
        right = QRect(v[4], v[5], v[6], v[7]);
        return true;
    }, 20s));
    // The program has joined the accessibility bus once it answers for a point in its window.
    ASSERT_TRUE(quillora::testing::waitUntil([&] {
        return !platform::atspi::readAccessibilityNodesAt(program, right.center().x(), right.center().y()).nodes.empty();
    }, 20s, 50ms));

    const auto images = platform::makeUniquePrivateFolder("pane-test-images");
    library::ImageStore store{library::ImageStoreOptions{QString::fromStdString(images.string())}};
    capture::ScreenCaptureManager manager{images};
    shell::ThumbnailToast toast;
    bool capturing = false;
    shell::region::RegionCaptureFlow flow{{store, manager, toast, [&] { return capturing; }, [&](bool c) { capturing = c; },
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, QUILLORA_PICKER}};
    bool ready = false;
    QString endReason, endFile;
    flow.onToolLine = [&](const std::string& l) {
        if (l == "ready") ready = true;
    };
    QObject::connect(&flow, &shell::region::RegionCaptureFlow::captureEnded, [&](QString r, QString f) {
        endReason = r;
        endFile = f;
    });

    XTest x;
    const QPoint inside = right.center();
    x.move(inside.x(), inside.y());
    flow.startRegionCapture();
    ASSERT_TRUE(spin([&] { return ready; }));
    // The app connects the Space key's input thread as it starts; this process connects it with
    // its first capture, which on a busy machine can come after the helper is ready.
    ASSERT_TRUE(spin([] { return capture::region::X11KeyTapSource::ready(); }));
    const uint8_t space = x.keycode(0x20);
    x.send(XCB_KEY_PRESS, space);
    ASSERT_TRUE(spin([&] { return flow.areaSelection() && flow.areaSelection()->isShowing(); }));
    auto tool = flow.regionCapture()->crosshair;
    ASSERT_TRUE(spin([&] { return !tool->isToolRunning(); }));
    auto* view = flow.areaSelection()->keyPanel();
    ASSERT_TRUE(view);
    // The pick map surveys the window in the background; the hover shows the pane once it is known.
    int wiggle = 0;
    ASSERT_TRUE(spin([&] {
        x.move(inside.x() + (++wiggle % 2), inside.y());
        QCoreApplication::processEvents();
        const auto& t = view->target();
        return t && t->choice.kind == capture::region::ScrollTargetChoice::Kind::pane;
    }));
    const auto shown = view->target()->choice.rect;
    EXPECT_EQ(QRect(int(shown.x), int(shown.y), int(shown.width), int(shown.height)), right);
    x.send(XCB_BUTTON_PRESS, 1);
    x.send(XCB_BUTTON_RELEASE, 1);
    ASSERT_TRUE(spin([&] { return flow.areaSelection() == nullptr; }));
    x.send(XCB_KEY_RELEASE, space);
    ASSERT_TRUE(spin([&] { return !endReason.isEmpty(); }));
    EXPECT_EQ(endReason, "saved");
    QImage saved(endFile);
    ASSERT_EQ(saved.size(), right.size());
    // The right pane's blue fills the middle of the picture; the left pane's red is nowhere on its row.
    // (Known fault, reported: without a compositor the window grab can still see the picker's 20 %
    // highlight tint, so the blue is checked as dominant rather than exact.)
    const QColor middle(saved.pixel(saved.width() / 2, saved.height() / 2));
    EXPECT_GE(middle.blue(), 195);
    EXPECT_LE(middle.red(), 60);
    for (int px = 0; px < saved.width(); ++px)
        ASSERT_NE(QColor(saved.pixel(px, saved.height() / 2)), QColor(200, 40, 40)) << px;
    std::filesystem::remove_all(images);
}
