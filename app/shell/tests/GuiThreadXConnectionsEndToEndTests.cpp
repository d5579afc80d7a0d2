// The GUI thread opens no X connection of its own once the app is up: each one is a wait on the
// display, which a busy machine's starved display server answers a second or more late. The
// connections the scrolling capture holds (its desktop's, the Space key's input thread's, the
// frozen screen's reads, the running capture's key grabs, wheel watch and hold) open on other
// threads. A preloaded test library says every connection the process opens, and on which thread,
// in the app's log.
#include "RunningAppFixture.h"

using namespace keystest;

namespace {

// The connections the log says the app (`pid`) opened on its GUI thread so far, with their call
// stacks.
std::vector<std::string> guiThreadConnections(const std::string& said, pid_t pid) {
    const std::string mark = "x_connect pid=" + std::to_string(pid) + " ";
    std::vector<std::string> found;
    for (std::size_t at = 0; (at = said.find(mark, at)) != std::string::npos; ++at) {
        const std::size_t end = said.find('\n', at);
        const std::string line = said.substr(at, end - at);
        if (line.find("thread=gui") == std::string::npos) continue;
        // The stack follows on the lines up to the next log line or connection.
        std::size_t stackEnd = end;
        while (stackEnd != std::string::npos && stackEnd + 1 < said.size() && said.compare(stackEnd + 1, 1, "/") == 0)
            stackEnd = said.find('\n', stackEnd + 1);
        found.push_back(said.substr(at, stackEnd == std::string::npos ? std::string::npos : stackEnd - at));
    }
    return found;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// A tall scrolling page in a window of another program, as the capture's target; its viewport
// (x, y, width, height on screen) is read from what it says once it shows.
struct ScrollPage {
    fs::path log;
    pid_t pid = -1;
    int x = 0, y = 0, width = 0, height = 0;
    explicit ScrollPage(const fs::path& folder) : log(folder / "page.log") {
        pid = qt::startProcess({QUILLORA_SCROLL_FIXTURE, (folder / "page.png").string(), "--height", "15000"}, log.string(),
                               {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_QPA_PLATFORM=xcb"});
    }
    ~ScrollPage() { qt::stopProcess(pid); }
    bool ready() {
        return qt::waitUntil([&] {
            std::istringstream in(readText(log));
            std::string word;
            return (in >> word) && word == "fixture" && bool(in >> x >> y >> width >> height);
        }, 30s, 100ms);
    }
};

} // namespace

class GuiThreadXConnections : public RunningApp {
protected:
    // Starts the app with the library preloaded (`extra` added to its environment); the test's
    // own tools run without it.
    void launchWatched(std::vector<std::string> extra = {}) {
        const auto plain = env;
        env.push_back(std::string("LD_PRELOAD=") + QUILLORA_XCONNECT_WATCH);
        env.push_back("QUILLORA_TEST_XCONNECT_TRACE=1");
        env.insert(env.end(), extra.begin(), extra.end());
        launch();
        env = plain;
    }
    std::vector<std::string> onGuiThread() { return guiThreadConnections(readText(log), app); }

    // Shift+Super+7 and an area dragged over the page's viewport once the page selector shows.
    void pickThePage(const ScrollPage& page) {
        key("shift+super+7");
        ASSERT_TRUE(qt::waitUntil([&] { return !windowNamed("Quillora picker").empty(); }, 60s, 100ms)) << readText(log);
        const auto at = [](int v) { return std::to_string(v); };
        xdotool({"mousemove", "--sync", at(page.x + 4), at(page.y + 4)});
        xdotool({"mousedown", "1"});
        for (int i = 1; i <= 4; ++i)
            xdotool({"mousemove", "--sync", at(page.x + 4 + (page.width - 8) * i / 4), at(page.y + 4 + (page.height - 8) * i / 4)});
        xdotool({"mouseup", "1"});
    }
};

// The first scrolling pick after launch, from the key to the page selector up, the pointer moved
// over it and the pick cancelled: no connection opens on the GUI thread meanwhile.
TEST_F(GuiThreadXConnections, TheFirstScrollingPickOpensNoneOnTheGuiThread) {
    ASSERT_NO_FATAL_FAILURE(launchWatched());
    const std::size_t atLaunch = onGuiThread().size();
    ASSERT_GE(atLaunch, 1u) << "the preloaded library saw not even Qt's own connection\n" << readText(log);
    key("shift+super+7");
    ASSERT_TRUE(qt::waitUntil([&] { return !windowNamed("Quillora picker").empty(); }, 30s, 100ms)) << readText(log);
    xdotool({"mousemove", "--sync", "300", "300"});
    xdotool({"mousemove", "--sync", "320", "310"});
    // The selector's own threads (the Space key's, the frozen screen's read) are up by now.
    ASSERT_TRUE(waitForLog("x_connect pid=" + std::to_string(app) + " via=xcb_connect thread=other")) << readText(log);
    key("Escape");
    ASSERT_TRUE(qt::waitUntil([&] { return windowNamed("Quillora picker").empty(); }, 30s, 100ms)) << readText(log);
    // A second pick reuses what the first opened.
    key("shift+super+7");
    ASSERT_TRUE(qt::waitUntil([&] { return !windowNamed("Quillora picker").empty(); }, 30s, 100ms)) << readText(log);
    key("Escape");
    ASSERT_TRUE(qt::waitUntil([&] { return windowNamed("Quillora picker").empty(); }, 30s, 100ms)) << readText(log);
    const std::vector<std::string> onGui = onGuiThread();
    EXPECT_EQ(onGui.size(), atLaunch) << "opened on the GUI thread:\n"
                                      << joined(std::vector<std::string>(onGui.begin() + long(std::min(atLaunch, onGui.size())), onGui.end()));
}

// Each connection the app opens after its first takes two seconds longer, as on a starved display:
// the key still brings the page selector up while the GUI thread answers within a second
// throughout.
TEST_F(GuiThreadXConnections, ThePickerComesUpWhileEveryNewConnectionIsSlow) {
    ASSERT_NO_FATAL_FAILURE(launchWatched({"QUILLORA_TEST_XCONNECT_DELAY_MS=2000"}));
    key("shift+super+7");
    bool answered = true;
    ASSERT_TRUE(qt::waitUntil([&] {
        answered = answered && answersWithin(1s);
        return !windowNamed("Quillora picker").empty();
    }, 60s, 100ms)) << readText(log);
    EXPECT_TRUE(answered) << "the GUI thread did not answer within a second while the picker came up\n" << readText(log);
    key("Escape");
    ASSERT_TRUE(qt::waitUntil([&] { return windowNamed("Quillora picker").empty(); }, 30s, 100ms)) << readText(log);
}

// A whole capture from the key on: the page picked, the capture scrolling it (its finish keys
// taken, the wheel watched and held off the page), then ended by Escape, or by Return and its
// image made. None of the connections the running capture holds opens on the GUI thread.
class GuiThreadXConnectionsCapture : public GuiThreadXConnections, public ::testing::WithParamInterface<const char*> {};

TEST_P(GuiThreadXConnectionsCapture, AWholeCaptureOpensNoneOnTheGuiThread) {
    const std::string ending = GetParam();
    ScrollPage page(home->path());
    ASSERT_TRUE(page.ready()) << readText(page.log);
    ASSERT_NO_FATAL_FAILURE(launchWatched());
    const std::size_t atLaunch = onGuiThread().size();
    ASSERT_NO_FATAL_FAILURE(pickThePage(page));
    ASSERT_TRUE(waitForLog("target_selected")) << readText(log);
    ASSERT_TRUE(waitForLog("stitch result=appended", 120s)) << readText(log);
    key(ending);
    if (ending == "Escape") {
        ASSERT_TRUE(waitForLog("cancel_requested")) << readText(log);
    } else {
        ASSERT_TRUE(waitForLog("finish_requested")) << readText(log);
        ASSERT_TRUE(waitForLog("scrolling_result_shown", 120s)) << readText(log);
    }
    const std::vector<std::string> onGui = onGuiThread();
    EXPECT_EQ(onGui.size(), atLaunch) << "opened on the GUI thread:\n"
                                      << joined(std::vector<std::string>(onGui.begin() + long(std::min(atLaunch, onGui.size())), onGui.end()));
}

INSTANTIATE_TEST_SUITE_P(Endings, GuiThreadXConnectionsCapture, ::testing::Values("Escape", "Return"),
                         [](const auto& info) { return std::string(info.param); });

// Each connection after the first takes two seconds longer: from the pick on, while the capture
// starts (its grabs, watch and hold each open one), the GUI thread answers within a second
// throughout, and Escape pressed as soon as the capture runs still ends it. A connection opened on
// the GUI thread would hold it twice that; the second's margin is for a busy machine.
TEST_F(GuiThreadXConnections, ACaptureStartsWhileEveryNewConnectionIsSlow) {
    ScrollPage page(home->path());
    ASSERT_TRUE(page.ready()) << readText(page.log);
    ASSERT_NO_FATAL_FAILURE(launchWatched({"QUILLORA_TEST_XCONNECT_DELAY_MS=2000"}));
    ASSERT_NO_FATAL_FAILURE(pickThePage(page));
    bool answered = true;
    ASSERT_TRUE(qt::waitUntil([&] {
        answered = answered && answersWithin(1s);
        return readText(log).find("stitch result=appended") != std::string::npos;
    }, 120s, 50ms)) << readText(log);
    EXPECT_TRUE(answered) << "the GUI thread did not answer within a second while the capture started\n" << readText(log);
    key("Escape");
    EXPECT_TRUE(waitForLog("cancel_requested", 30s)) << readText(log);
}
