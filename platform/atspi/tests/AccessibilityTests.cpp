// The AT-SPI look-ups against a real Qt program on a private display, with a private session bus
// and accessibility bus.
#include "quillora/platform/atspi/Accessibility.h"
#include "quillora/platform/atspi/TestBus.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"
#include "quillora/testing/Xvfb.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
// After GIO: Qt's "signals" keyword would otherwise rename a field of its D-Bus headers.
#include <QApplication>
#include <QLineEdit>
#include <QWidget>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <cmath>
#include <csignal>
#include <vector>
#include <unistd.h>

using namespace quillora::platform::atspi;
using namespace std::chrono_literals;
namespace qt = quillora::testing;

namespace {

qt::Xvfb* display = nullptr;
quillora::platform::atspi::testing::TestBus* bus = nullptr;

// A test program on the accessibility bus that, once it is up, writes one word and the
// rectangles of its two areas to its log.
struct ReportingProgram {
    std::filesystem::path log;
    pid_t pid;

    ReportingProgram(const char* program, const std::string& name, std::vector<std::string> arguments = {})
        : log(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++count) + ".log")),
          pid(qt::startProcess(commandLine(program, std::move(arguments)), log.string(),
                               {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_QPA_PLATFORM=xcb"})) {}
    ReportingProgram(const ReportingProgram&) = delete;
    ReportingProgram& operator=(const ReportingProgram&) = delete;
    ~ReportingProgram() {
        qt::stopProcess(pid);
        std::filesystem::remove(log);
    }
    bool reported(const std::string& expected, Rect& a, Rect& b) const {
        return qt::waitUntil([&] {
            std::ifstream in(log);
            std::string word;
            if (!(in >> word) || word != expected) return false;
            return bool(in >> a.x >> a.y >> a.width >> a.height >> b.x >> b.y >> b.width >> b.height);
        }, 20s);
    }

private:
    static std::vector<std::string> commandLine(const char* program, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), program);
        return arguments;
    }
    static inline int count = 0;
};

struct TwoPanes : ReportingProgram {
    Rect left, right;

    explicit TwoPanes(std::vector<std::string> arguments = {}) : ReportingProgram(QUILLORA_TWO_PANES, "two-panes", std::move(arguments)) {}
    bool ready() { return reported("panes", left, right); }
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

// The file descriptors the process's default main context polls: the context Qt's GUI thread runs.
std::set<int> defaultContextDescriptors() {
    std::set<int> out;
    GMainContext* context = g_main_context_default();
    if (!g_main_context_acquire(context)) return out;
    gint priority = 0;
    g_main_context_prepare(context, &priority);
    std::vector<GPollFD> fds(512);
    gint timeout = 0;
    const gint n = std::min<gint>(g_main_context_query(context, priority, &timeout, fds.data(), gint(fds.size())), gint(fds.size()));
    for (gint i = 0; i < n; ++i) {
        out.insert(fds[size_t(i)].fd);
        fds[size_t(i)].revents = 0;
    }
    if (g_main_context_check(context, priority, fds.data(), n)) g_main_context_dispatch(context);
    g_main_context_release(context);
    return out;
}

} // namespace

// The walks run on the accessibility thread alone: the bus's connection and the one opened to a
// program met for the first time are never left on the default main context, where the GUI
// thread's loop would wake for and read the replies the walk waits for.
TEST(Accessibility, WalksLeaveNoConnectionOnTheGuiThreadsContext) {
    ASSERT_TRUE(trusted());
    TwoPanes app;
    ASSERT_TRUE(app.ready());
    const NodesAt at = app.readAt(app.left.x + app.left.width / 2, app.left.y + app.left.height / 2);
    ASSERT_FALSE(at.elements.empty());
    EXPECT_FALSE(elementPositions(at.elements.back()).empty());
    std::promise<std::size_t> walked;
    elementPositionsLater(at.elements.back(), [&](std::vector<std::pair<std::string, double>> positions) { walked.set_value(positions.size()); });
    auto answer = walked.get_future();
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    EXPECT_GT(answer.get(), 0u);
    // Nothing else in this process watches a socket from the default context.
    for (int fd : defaultContextDescriptors()) {
        char link[256] = {};
        const auto length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
        EXPECT_NE(std::string(link, length > 0 ? size_t(length) : 0).rfind("socket:", 0), 0u) << "descriptor " << fd;
    }
}

TEST(Accessibility, TrustedFollowsTheBusSwitch) {
    EXPECT_TRUE(trusted());
    ASSERT_TRUE(bus->setEnabled(false));
    EXPECT_FALSE(trusted());
    ASSERT_TRUE(bus->setEnabled(true));
    EXPECT_TRUE(trusted());
}

// A hold switches the bus on only when it finds it off, and its release switches it back off only
// then; both are queued on the accessibility thread, so a call asked after them sees their effect.
TEST(Accessibility, HoldOnTheBusSwitchesItOnAndBackOnlyWhenItFoundItOff) {
    ASSERT_TRUE(bus->setEnabled(false));
    holdAccessibilityOnLater();
    holdAccessibilityOnLater(); // a second holder: the first release leaves the bus on
    EXPECT_TRUE(trusted());
    releaseAccessibilityLater();
    EXPECT_TRUE(trusted());
    releaseAccessibilityLater();
    EXPECT_FALSE(trusted());
    // Found on: held and released, it stays on.
    ASSERT_TRUE(bus->setEnabled(true));
    holdAccessibilityOnLater();
    releaseAccessibilityLater();
    EXPECT_TRUE(trusted());
}

// A quit that ends the thread while a hold is still on (its release queued behind the end, or
// never asked) switches the bus back off when the hold had switched it on.
TEST(Accessibility, EndingTheThreadUnderAHoldSwitchesTheBusBackOff) {
    // The module's thread ends once in a process's life: only when this test runs alone.
    if (::testing::UnitTest::GetInstance()->test_to_run_count() != 1) GTEST_SKIP() << "ends the accessibility thread: run it alone";
    ASSERT_TRUE(bus->setEnabled(false));
    holdAccessibilityOnLater();
    ASSERT_TRUE(trusted()) << "the hold did not switch the bus on";
    {
        AccessibilityThreadOwner owner;
    }
    EXPECT_EQ(bus->enabled(), std::optional<bool>(false)) << "the bus stayed switched on after the thread ended";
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
        // One look without waiting answers the same, from the accessibility thread.
        std::promise<std::pair<AXReference::Reading, std::thread::id>> looked;
        bar.readLater([&looked](AXReference::Reading r) { looked.set_value({r, std::this_thread::get_id()}); });
        auto answer = looked.get_future();
        ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "the look at the bar never answered";
        const auto [reading, thread] = answer.get();
        EXPECT_NE(thread, std::this_thread::get_id());
        EXPECT_EQ(reading.value, row.value);
        EXPECT_EQ(reading.scrollableHeight, bar.scrollableHeight());
        EXPECT_EQ(reading.valueRange, bar.valueRange());
        EXPECT_EQ(reading.settable, bar.valueSettable());
        EXPECT_FALSE(reading.gone);
    }
}

// A value written to a bar reaches its program. A write the program answers too late, or once the
// program is gone (its window closed mid-scroll), answers false, with or without waiting, and this
// process goes on.
TEST(Accessibility, AWriteToABarThatAnswersLateOrWhoseProgramIsGoneFailsQuietly) {
    TwoPanes app({"--slow-scroll"});
    ASSERT_TRUE(app.ready());
    const NodesAt at = app.readAt(app.right.x + app.right.width / 2, app.right.y + app.right.height / 2);
    const int i = scrollingIndex(at);
    ASSERT_GE(i, 0);
    AXReference bar(verticalScrollBar(at.elements[size_t(i)]));
    ASSERT_TRUE(bar.element);
    ASSERT_TRUE(bar.setVerticalScrollValue(0.5));
    ASSERT_TRUE(qt::waitUntil([&] {
        const auto v = bar.verticalScrollValue();
        return v && std::abs(*v - 0.5) < 0.02;
    }, 10s)) << "the written value never showed";

    // The left pane's program holds itself for seconds on each change of its position.
    const NodesAt slowAt = app.readAt(app.left.x + app.left.width / 2, app.left.y + app.left.height / 2);
    const int j = scrollingIndex(slowAt);
    ASSERT_GE(j, 0);
    AXReference slow(verticalScrollBar(slowAt.elements[size_t(j)]));
    ASSERT_TRUE(slow.element);
    EXPECT_FALSE(slow.setVerticalScrollValue(0.5)) << "an answer never given counts as written";

    ::kill(app.pid, SIGKILL);
    qt::waitProcess(app.pid, 10s); // -1: it ended by the signal
    app.pid = -1;                  // reaped here: nothing is left to stop
    for (const AXReference* b : {&bar, &slow}) {
        EXPECT_FALSE(b->setVerticalScrollValue(0.25));
        std::promise<bool> written;
        b->setVerticalScrollValueLater(0.75, [&written](bool ok) { written.set_value(ok); });
        auto answer = written.get_future();
        ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "the write never answered";
        EXPECT_FALSE(answer.get());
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

// The password fields of other programs are found; this program's own are left out, even in its
// active window: its windows are never recorded, and its tree is answered by its own GUI thread,
// which may be the one waiting for the scan.
TEST(Accessibility, SecureFieldScanFindsOtherProgramsFieldsAndLeavesThisOnesOut) {
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    qputenv("QT_QPA_PLATFORM", "xcb");
    int argc = 1;
    char name[] = "platform_atspi_tests";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    // Scans while this thread keeps answering for this program's windows.
    auto scan = [] {
        auto frames = std::async(std::launch::async, [] { return secureFieldFrames(); });
        while (frames.wait_for(10ms) != std::future_status::ready) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return frames.get();
    };
    TwoPanes other({"--password"});
    ASSERT_TRUE(other.ready());
    std::vector<Rect> found;
    ASSERT_TRUE(qt::waitUntil([&] { return (found = scan()).size() == 1; }, 20s, 50ms)) << "the other program's field was not found";
    const Rect others = found.front();

    QWidget window;
    window.setWindowTitle("This program");
    auto* field = new QLineEdit(&window);
    field->setEchoMode(QLineEdit::Password);
    window.setGeometry(300, 300, 320, 120);
    window.show();
    window.activateWindow();
    field->setFocus();
    ASSERT_TRUE(qt::waitUntil([&] {
        QCoreApplication::processEvents();
        return window.isActiveWindow();
    }, 20s, 20ms)) << "this program's window never became active";
    // Once the other program's window is no longer the active one, its field goes from the scan.
    ASSERT_TRUE(qt::waitUntil([&] {
        found = scan();
        return found.size() != 1 || !(found.front() == others);
    }, 20s, 50ms));
    EXPECT_TRUE(found.empty()) << "this program's own field was scanned";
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

// ---- panes of web pages, over the module's own bus connection

namespace {

struct WebPane : ReportingProgram {
    Rect page, pane;

    WebPane() : ReportingProgram(QUILLORA_WEB_PANE, "web-pane") {}
    bool ready() { return reported("ready", page, pane); }
    // The name of the widget that had the focus last, as the program told it.
    std::string focused() const {
        std::ifstream in(log);
        std::string line, last;
        while (std::getline(in, line))
            if (line.rfind("focus ", 0) == 0) last = line.substr(6);
        return last;
    }
};

// One search, waited for while this thread runs GLib's default context as a GUI loop would; also
// counts the answers.
std::optional<PaneLink> search(std::int32_t pid, double x, double y, Rect panel, int* answers = nullptr) {
    auto answered = std::make_shared<std::promise<PaneLink>>();
    auto future = answered->get_future();
    auto count = std::make_shared<std::atomic<int>>(0);
    findPaneLink(pid, x, y, panel, [answered, count](PaneLink found) {
        if (count->fetch_add(1) == 0) answered->set_value(std::move(found));
    });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (future.wait_for(10ms) != std::future_status::ready)
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        else while (g_main_context_iteration(nullptr, FALSE)) {
            }
    auto found = future.get();
    if (answers) {
        // A second answer would come from the same job on the accessibility thread: once a later
        // call through that thread has returned, it would have come.
        (void)trusted();
        *answers = count->load();
    }
    return found;
}

struct PaneCase {
    const char* name;
    // The searched rectangle from the page's and the pane's frames.
    std::function<Rect(const Rect& page, const Rect& pane)> area;
    const char* expected; // the button that takes the focus; "" for none
};
void PrintTo(const PaneCase& c, std::ostream* os) { *os << c.name; }

class PaneLinkSearch : public ::testing::TestWithParam<PaneCase> {};

} // namespace

TEST_P(PaneLinkSearch, FindsThePageAndTheTopmostFocusableButtonInsideTheAreaWhichThenTakesTheFocus) {
    WebPane app;
    ASSERT_TRUE(app.ready());
    const double x = app.page.x + app.page.width / 2, y = app.page.y + app.page.height / 2;
    const Rect area = GetParam().area(app.page, app.pane);
    // The program is on the bus once its page is found.
    std::optional<PaneLink> found;
    ASSERT_TRUE(qt::waitUntil([&] {
        found = search(app.pid, x, y, area);
        return found && found->page;
    }, 20s, 100ms));
    EXPECT_FALSE(found->walk.ranOut);
    EXPECT_GT(found->walk.visited, 0u);
    const std::string expected = GetParam().expected;
    if (expected.empty()) {
        EXPECT_FALSE(found->link);
        return;
    }
    ASSERT_TRUE(found->link);
    // The button, then the page back (which has the focus at the start): each change of focus
    // shows in the program.
    ASSERT_TRUE(grabFocus(*found->link));
    EXPECT_TRUE(qt::waitUntil([&] { return app.focused() == expected; }, 10s)) << app.focused();
    ASSERT_TRUE(grabFocus(*found->page));
    EXPECT_TRUE(qt::waitUntil([&] { return app.focused() == "page"; }, 10s)) << app.focused();
}

INSTANTIATE_TEST_SUITE_P(
    Areas, PaneLinkSearch,
    ::testing::Values(
        // "still" sits higher in the pane but takes no focus; "outside" higher still, beside it.
        PaneCase{"thePane", [](const Rect&, const Rect& pane) { return pane; }, "first"},
        PaneCase{"theWholePage", [](const Rect& page, const Rect&) { return page; }, "outside"},
        PaneCase{"theLowerPartOfThePane",
                 [](const Rect&, const Rect& pane) { return Rect{pane.x, pane.y + 200, pane.width, pane.height - 200}; }, "second"},
        // A button's top-left corner on the area's top and left edges is inside it.
        PaneCase{"anAreaStartingAtAButtonsCorner",
                 [](const Rect&, const Rect& pane) { return Rect{pane.x + 20, pane.y + 260, 100, 100}; }, "second"},
        // ...and on its bottom edge, outside.
        PaneCase{"anAreaEndingAtAButtonsTop", [](const Rect&, const Rect& pane) { return Rect{pane.x, pane.y + 150, pane.width, 110}; }, ""},
        PaneCase{"belowEveryButton", [](const Rect&, const Rect& pane) { return Rect{pane.x, pane.y + 310, pane.width, 90}; }, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PaneLinkSearch, AProgramNotOnTheBusAnswersOnceWithNothing) {
    int answers = 0;
    const auto found = search(::getpid() + 100000, 100, 100, {0, 0, 200, 400}, &answers);
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->page);
    EXPECT_FALSE(found->link);
    EXPECT_EQ(answers, 1);
    EXPECT_FALSE(grabFocus(BusElement{"org.a11y.atspi.Registry", "/org/a11y/atspi/no/such/element"}));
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
