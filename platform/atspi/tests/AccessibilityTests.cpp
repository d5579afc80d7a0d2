// The AT-SPI look-ups against a real Qt program on a private display, with a private session bus
// and accessibility bus.
#include "quillora/platform/atspi/Accessibility.h"
#include "quillora/platform/atspi/TestBus.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"
#include "quillora/testing/Xvfb.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

using namespace quillora::platform::atspi;
using namespace std::chrono_literals;
namespace qt = quillora::testing;

namespace {

qt::Xvfb* display = nullptr;
quillora::platform::atspi::testing::TestBus* bus = nullptr;

struct TwoPanes {
    std::filesystem::path log = std::filesystem::temp_directory_path() / ("two-panes-" + std::to_string(::getpid()) + "-" + std::to_string(++count) + ".log");
    pid_t pid = qt::startProcess({QUILLORA_TWO_PANES}, log.string(), {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_QPA_PLATFORM=xcb"});
    Rect left, right;
    static inline int count = 0;

    ~TwoPanes() {
        qt::stopProcess(pid);
        std::filesystem::remove(log);
    }
    bool ready() {
        return qt::waitUntil([&] {
            std::ifstream in(log);
            std::string word;
            if (!(in >> word) || word != "panes") return false;
            return bool(in >> left.x >> left.y >> left.width >> left.height >> right.x >> right.y >> right.width >> right.height);
        }, 20s);
    }
    // The program is on the bus once the element at a point inside it answers.
    NodesAt readAt(double x, double y) {
        NodesAt out;
        qt::waitUntil([&] {
            out = readAccessibilityNodesAt(pid, x, y);
            return !out.nodes.empty();
        }, 20s, 50ms);
        return out;
    }
};

int scrollingIndex(const NodesAt& at) {
    for (size_t i = 0; i < at.nodes.size(); ++i)
        if (at.nodes[i].hasVerticalScrollBar) return int(i);
    return -1;
}

} // namespace

TEST(Accessibility, TrustedFollowsTheBusSwitch) {
    EXPECT_TRUE(trusted());
    ASSERT_TRUE(bus->setEnabled(false));
    EXPECT_FALSE(trusted());
    ASSERT_TRUE(bus->setEnabled(true));
    EXPECT_TRUE(trusted());
}

TEST(Accessibility, ChainAtAPointStartsAtThePaneUnderItAndClimbsToTheWindow) {
    TwoPanes app;
    ASSERT_TRUE(app.ready());
    for (const Rect pane : {app.left, app.right}) {
        const NodesAt at = app.readAt(pane.x + pane.width / 2, pane.y + pane.height / 2);
        ASSERT_FALSE(at.nodes.empty());
        ASSERT_EQ(at.nodes.size(), at.elements.size());
        EXPECT_LE(at.nodes.size(), 40u);
        const int i = scrollingIndex(at);
        ASSERT_GE(i, 0);
        EXPECT_EQ(at.nodes[size_t(i)].frame, pane);
        EXPECT_EQ(at.nodes.back().role, "application");
        bool window = false;
        for (const auto& n : at.nodes) window = window || n.role == "AXWindow";
        EXPECT_TRUE(window);
    }
}

TEST(Accessibility, ScrollBarAnswersPositionFrameAndRemainingTravel) {
    TwoPanes app;
    ASSERT_TRUE(app.ready());
    struct Row {
        Rect pane;
        double value;
    };
    for (const Row row : {Row{app.left, 0.0}, Row{app.right, 1.0}}) {
        const NodesAt at = app.readAt(row.pane.x + row.pane.width / 2, row.pane.y + row.pane.height / 2);
        const int i = scrollingIndex(at);
        ASSERT_GE(i, 0);
        AXReference bar(verticalScrollBar(at.elements[size_t(i)]));
        ASSERT_TRUE(bar.element);
        EXPECT_EQ(bar.verticalScrollValue(), row.value);
        const auto frame = bar.readAXFrame();
        ASSERT_TRUE(frame);
        // The bar stands at the pane's right edge, along its height.
        EXPECT_GT(frame->height, frame->width);
        EXPECT_NEAR(frame->x + frame->width, row.pane.x + row.pane.width, 3);
        EXPECT_EQ(bar.scrollableHeight(), std::nullopt); // no document yet
        const auto [document, height] = tallestContentChild(at.elements[size_t(i)]);
        ASSERT_TRUE(document);
        bar.document = document;
        bar.viewHeight = row.pane.height;
        EXPECT_EQ(bar.scrollableHeight(), height > row.pane.height ? std::optional(height - row.pane.height) : std::nullopt);
    }
}

TEST(Accessibility, WindowLookUpsMatchTheFrameAndGiveTheTitle) {
    TwoPanes app;
    ASSERT_TRUE(app.ready());
    app.readAt(app.left.x + 10, app.left.y + 10);
    const NodesAt at = app.readAt(app.left.x + 10, app.left.y + 10);
    std::optional<Rect> window;
    for (const auto& n : at.nodes)
        if (n.role == "AXWindow") window = n.frame;
    ASSERT_TRUE(window);
    EXPECT_TRUE(findAXWindow(app.pid, *window));
    EXPECT_EQ(windowTitle(app.pid, *window), "Two panes");
    EXPECT_EQ(windowTitle(app.pid, Rect{window->x + 5, window->y, window->width, window->height}), "");
    // Qt draws no title-bar buttons of its own on X11; the window manager does.
    EXPECT_EQ(buttonsFrame(app.pid, *window), std::nullopt);
}

TEST(Accessibility, PointOverNoAccessibleProgramGivesNothing) {
    EXPECT_TRUE(readAccessibilityNodesAt(::getpid() + 100000, 100, 100).nodes.empty());
    EXPECT_EQ(tallestContentChild(nullptr).second, 0);
    EXPECT_EQ(AXReference(nullptr).verticalScrollValue(), std::nullopt);
}

namespace {
std::string accessibilityBusOf(const std::string& sessionAddress) {
    GDBusConnection* session = g_dbus_connection_new_for_address_sync(
        sessionAddress.c_str(), GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!session) return {};
    std::string address;
    if (GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                                      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr)) {
        const gchar* text = nullptr;
        g_variant_get(reply, "(&s)", &text);
        address = text;
        g_variant_unref(reply);
    }
    g_object_unref(session);
    return address;
}

bool reachable(const std::string& address) {
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(), GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!c) return false;
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    return true;
}
} // namespace

// Tests on one display each start their own buses; one that stops must not take the accessibility bus
// of the desktop, or of another test, with it (the launcher names its socket after the display).
TEST(TestBus, ASecondBusOnTheSameDisplayLeavesTheFirstReachable) {
    const std::string first = accessibilityBusOf(bus->address());
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(reachable(first));
    const std::string session = bus->address();
    {
        quillora::platform::atspi::testing::TestBus second;
        EXPECT_NE(accessibilityBusOf(second.address()), first);
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session.c_str(), 1); // the second bus pointed this process at itself
    EXPECT_TRUE(reachable(first)) << first;
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return RUN_ALL_TESTS();
    qt::TempHome home;
    auto xvfb = std::make_unique<qt::Xvfb>(qt::Xvfb::Options{.windowManager = true});
    xvfb->exportDisplay();
    display = xvfb.get();
    auto testBus = std::make_unique<quillora::platform::atspi::testing::TestBus>();
    bus = testBus.get();
    const int result = RUN_ALL_TESTS();
    testBus.reset();
    xvfb.reset();
    return result;
}
