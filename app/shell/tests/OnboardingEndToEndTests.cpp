// The first launch through the onboarding window on a private X server with a window manager and
// a private accessibility bus that starts with IsEnabled false: pointer clicks through XTEST on the
// window's own buttons, the welcome card, the second launch, and a revoked grant; and the usage
// upload of the real app to a loopback HTTPS server.
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/atspi/TestBus.h"
#include "quillora/platform/x11/ScreenGrabber.h"
#include "quillora/platform/x11/SyntheticInput.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/testing/LoopbackHttpsServer.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"
#include "quillora/testing/Xvfb.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>

namespace platform = quillora::platform;
namespace qt = quillora::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string readLog(const fs::path& file) {
    try {
        return platform::readFile(file);
    } catch (...) {
        return {};
    }
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
};

class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        x = std::make_unique<qt::Xvfb>(qt::Xvfb::Options{.width = 1024, .height = 800, .windowManager = true, .trayHost = true});
        home = std::make_unique<qt::TempHome>();
        // The accessibility registry the bus starts talks to this display.
        x->exportDisplay();
        bus = std::make_unique<platform::atspi::testing::TestBus>();
        env = {"DISPLAY=" + x->display(), "QT_QPA_PLATFORM=xcb", "LC_ALL=en_US.UTF-8", "TZ=UTC", "QUILLORA_LOG_PRIVATE=1",
               "DBUS_SESSION_BUS_ADDRESS=" + bus->address()};
        ini = home->path() / ".config" / "quillora" / "quillora.ini";
        log = home->path() / "app.log";
    }
    void TearDown() override {
        for (pid_t p : apps) qt::stopProcess(p);
    }
    void writeSettings(const std::string& text) {
        fs::create_directories(ini.parent_path());
        platform::writeFileAtomically(ini, text);
    }
    pid_t launch(const fs::path& logFile) {
        pid_t pid = qt::startProcess({QUILLORA_APP}, logFile.string(), env);
        apps.push_back(pid);
        return pid;
    }
    bool waitForLog(const fs::path& file, const std::string& text, std::chrono::milliseconds deadline = 60s) {
        return qt::waitUntil([&] { return readLog(file).find(text) != std::string::npos; }, deadline);
    }
    // The last position the app logged for a button of the onboarding ("continue", ...).
    std::optional<std::pair<int, int>> button(const std::string& name, bool enabled) {
        const std::regex pattern("onboarding_button name=" + name + " x=(\\d+) y=(\\d+) enabled=" + (enabled ? "1" : "0"));
        const std::string text = readLog(log);
        std::optional<std::pair<int, int>> found;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
            found = std::make_pair(std::stoi((*it)[1]), std::stoi((*it)[2]));
        return found;
    }
    std::optional<Geometry> window(const std::string& title) {
        // The desktop may append the application's name to a title, so the match is on its start.
        const auto found = qt::runProcess({"xdotool", "search", "--onlyvisible", "--name", "^" + title}, 20s, env);
        if (found.exitCode != 0 || found.output.empty()) return std::nullopt;
        const std::string id = found.output.substr(0, found.output.find('\n'));
        const auto info = qt::runProcess({"xwininfo", "-id", id}, 20s, env);
        if (info.exitCode != 0) return std::nullopt;
        Geometry g;
        std::smatch m;
        auto number = [&](const char* label) {
            std::regex r(std::string(label) + R"(:\s+(-?\d+))");
            return std::regex_search(info.output, m, r) ? std::stoi(m[1]) : -1;
        };
        g.x = number("Absolute upper-left X");
        g.y = number("Absolute upper-left Y");
        g.width = number("Width");
        g.height = number("Height");
        g.viewable = info.output.find("IsViewable") != std::string::npos;
        return g;
    }
    void clickIn(const std::string& title, std::pair<int, int> at) {
        auto g = window(title);
        ASSERT_TRUE(g) << title;
        platform::x11::X11Connection c(x->display());
        platform::x11::SyntheticInput input(c);
        input.movePointer(g->x + at.first, g->y + at.second);
        input.click(1);
        input.sync();
    }
    bool isEnabledOnTheBus() {
        const auto reply = qt::runProcess({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                                           "org.freedesktop.DBus.Properties.Get", "string:org.a11y.Status", "string:IsEnabled"},
                                          20s, env);
        return reply.output.find("boolean true") != std::string::npos;
    }

    std::unique_ptr<qt::Xvfb> x;
    std::unique_ptr<qt::TempHome> home;
    std::unique_ptr<platform::atspi::testing::TestBus> bus;
    std::vector<std::string> env;
    fs::path ini;
    fs::path log;
    std::vector<pid_t> apps;
};

// A second start of the app while the setup window is up only brings the running copy forward:
// the setup window stays in front and the gallery does not open behind it.
TEST_F(Desktop, ASecondLaunchDuringTheSetupOnlyBringsTheSetupForward) {
    ASSERT_TRUE(bus->setEnabled(false));
    launch(log);
    ASSERT_TRUE(waitForLog(log, "onboarding_screen step=welcome")) << readLog(log);
    ASSERT_TRUE(qt::waitUntil([&] { return window("Quillora Setup").has_value() && window("Quillora Setup")->viewable; }, 30s));
    auto reopens = [&] {
        const std::string text = readLog(log);
        std::size_t n = 0;
        for (std::size_t at = 0; (at = text.find("reopen ready=false galleryShown=false", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    // Two more starts, one after the other: each hands over and ends; once the second is answered,
    // whatever the first queued has run.
    for (std::size_t start = 1; start <= 2; ++start) {
        const fs::path again = home->path() / ("again" + std::to_string(start) + ".log");
        const pid_t other = launch(again);
        EXPECT_EQ(qt::waitProcess(other, 20s), 0) << readLog(again);
        ASSERT_TRUE(qt::waitUntil([&] { return reopens() >= start; }, 30s)) << readLog(log);
    }
    const auto gallery = qt::runProcess({"xdotool", "search", "--onlyvisible", "--name", "^Quillora$"}, 20s, env);
    EXPECT_TRUE(gallery.output.empty()) << "the gallery opened during the setup";
    EXPECT_EQ(readLog(log).find("setup_finished"), std::string::npos) << readLog(log);
    const auto setup = window("Quillora Setup");
    ASSERT_TRUE(setup);
    EXPECT_TRUE(setup->viewable);
}

TEST_F(Desktop, FirstLaunchWalksTheOnboardingThenTheWelcomeCard) {
    ASSERT_TRUE(bus->setEnabled(false));
    const pid_t first = launch(log);
    ASSERT_TRUE(waitForLog(log, "onboarding_screen step=welcome")) << readLog(log);
    ASSERT_TRUE(qt::waitUntil([&] { return window("Quillora Setup").has_value() && window("Quillora Setup")->viewable; }, 30s));
    const auto frame = window("Quillora Setup");
    EXPECT_EQ(frame->width, 560);
    EXPECT_EQ(frame->height, 680);
    EXPECT_EQ(readLog(log).find("setup_finished"), std::string::npos) << "set up before the onboarding";

    // Welcome: Continue.
    ASSERT_TRUE(qt::waitUntil([&] { return button("continue", true).has_value(); }, 30s)) << readLog(log);
    clickIn("Quillora Setup", *button("continue", true));
    ASSERT_TRUE(waitForLog(log, "onboarding_screen step=hub")) << readLog(log);
    // The hub: Continue is off until accessibility is on.
    ASSERT_TRUE(qt::waitUntil([&] { return button("continue", false).has_value(); }, 30s)) << readLog(log);
    ASSERT_TRUE(qt::waitUntil([&] { return button("turnOnAccessibility", true).has_value(); }, 30s));
    clickIn("Quillora Setup", *button("turnOnAccessibility", true));
    ASSERT_TRUE(qt::waitUntil([&] { return isEnabledOnTheBus(); }, 30s));
    ASSERT_TRUE(qt::waitUntil([&] { return readLog(log).rfind("name=continue") != std::string::npos &&
                                           button("continue", true) &&
                                           readLog(log).rfind("enabled=1") > readLog(log).rfind("enabled=0"); }, 30s))
        << readLog(log);
    clickIn("Quillora Setup", *button("continue", true));
    ASSERT_TRUE(waitForLog(log, "onboarding_screen step=privacy")) << readLog(log);

    // Privacy: Continue ends the onboarding.
    const std::size_t before = readLog(log).size();
    ASSERT_TRUE(qt::waitUntil([&] {
        const std::string text = readLog(log);
        return text.find("onboarding_button name=continue", text.find("step=privacy")) != std::string::npos;
    }, 30s));
    (void)before;
    // The promises have faded in; the pointer over Continue slides the button's accent layers out:
    // cyan at the capsule's left end, pink at its right.
    ASSERT_TRUE(waitForLog(log, "onboarding_promises_shown animated=1")) << readLog(log);
    {
        const auto g = window("Quillora Setup");
        ASSERT_TRUE(g);
        const auto at = *button("continue", true);
        platform::x11::X11Connection c(x->display());
        platform::x11::SyntheticInput input(c);
        input.movePointer(g->x + at.first, g->y + at.second);
        input.sync();
        platform::x11::ScreenGrabber grabber(c);
        auto ends = [&] {
            const auto shot = grabber.grab({g->x, g->y + at.second - 4, g->width, 9});
            std::optional<int> cyan, pink;
            for (int y = 0; y < shot->height(); ++y)
                for (int px = 0; px < shot->width(); ++px) {
                    const std::uint8_t* p = shot->data() + y * shot->stride() + px * 4;
                    if (p[2] < 20 && p[1] > 215 && p[0] > 240 && (!cyan || px < *cyan)) cyan = px;
                    if (p[2] > 240 && p[1] > 80 && p[1] < 112 && p[0] > 210 && (!pink || px > *pink)) pink = px;
                }
            return std::make_pair(cyan, pink);
        };
        ASSERT_TRUE(qt::waitUntil([&] { auto e = ends(); return e.first && e.second; }, 30s)) << "no hover on Continue";
        const auto [cyan, pink] = ends();
        EXPECT_LT(*cyan, at.first - 150) << "cyan shows at the left end";
        EXPECT_GT(*pink, at.first + 150) << "pink shows at the right end";
    }
    clickIn("Quillora Setup", *button("continue", true));
    ASSERT_TRUE(waitForLog(log, "onboarding_closed")) << readLog(log);
    ASSERT_TRUE(waitForLog(log, "setup_finished")) << readLog(log);
    ASSERT_TRUE(qt::waitUntil([&] { auto w = window("Quillora Setup"); return !w || !w->viewable; }, 30s));
    const std::string settings = readLog(ini);
    EXPECT_NE(settings.find("com.quillora.privacy.hasSeenUsageIntro.v2=true"), std::string::npos) << settings;
    EXPECT_EQ(settings.find("checkInEnabled"), std::string::npos) << settings;

    // The welcome card, then the gallery panel.
    ASSERT_TRUE(waitForLog(log, "welcome_shown")) << readLog(log);
    std::smatch m;
    const std::string text = readLog(log);
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(welcome_shown getStarted_x=(\d+) getStarted_y=(\d+))")));
    ASSERT_TRUE(qt::waitUntil([&] { auto w = window("Welcome to Quillora"); return w && w->viewable; }, 30s));
    EXPECT_EQ(window("Welcome to Quillora")->width, 560);
    EXPECT_EQ(readLog(log).find("info [com.quillora:app] reopen"), std::string::npos) << "the panel opened under the card";
    // Each shortcut row starts with its capture kind's picture, the record row's with its red dot.
    {
        platform::x11::X11Connection c(x->display());
        platform::x11::ScreenGrabber grabber(c);
        const auto g = window("Welcome to Quillora");
        auto glyphColumn = [&] {
            const auto shot = grabber.grab({g->x + 40, g->y + 200, 40, 400});
            int ink = 0, red = 0;
            for (int y = 0; y < shot->height(); ++y)
                for (int px = 0; px < shot->width(); ++px) {
                    const std::uint8_t* p = shot->data() + y * shot->stride() + px * 4;
                    ink += p[0] < 60 && p[1] < 60 && p[2] < 60;
                    red += p[2] > 200 && p[1] < 100 && p[0] < 100;
                }
            return std::make_pair(ink, red);
        };
        ASSERT_TRUE(qt::waitUntil([&] { auto col = glyphColumn(); return col.first > 100 && col.second > 10; }, 30s))
            << "ink " << glyphColumn().first << " red " << glyphColumn().second;
    }
    clickIn("Welcome to Quillora", {std::stoi(m[1]), std::stoi(m[2])});
    // "Get started" opens the gallery panel.
    ASSERT_TRUE(waitForLog(log, "info [com.quillora:app] reopen")) << readLog(log);
    EXPECT_NE(readLog(ini).find("hasCompletedWelcome=true"), std::string::npos);
    qt::stopProcess(first);

    // A second launch shows neither.
    const fs::path secondLog = home->path() / "second.log";
    launch(secondLog);
    ASSERT_TRUE(waitForLog(secondLog, "setup_finished")) << readLog(secondLog);
    EXPECT_EQ(readLog(secondLog).find("onboarding_shown"), std::string::npos);
    EXPECT_EQ(readLog(secondLog).find("welcome_shown"), std::string::npos);

    // Accessibility turned off while running: the next activation (a launch handing over) brings
    // the onboarding back.
    ASSERT_TRUE(bus->setEnabled(false));
    const fs::path thirdLog = home->path() / "third.log";
    const pid_t third = launch(thirdLog);
    EXPECT_EQ(qt::waitProcess(third, 30s), 0) << readLog(thirdLog);
    ASSERT_TRUE(waitForLog(secondLog, "permissions_revoked", 30s)) << readLog(secondLog);
    ASSERT_TRUE(waitForLog(secondLog, "onboarding_shown")) << readLog(secondLog);
    ASSERT_TRUE(qt::waitUntil([&] { auto w = window("Quillora Setup"); return w && w->viewable; }, 30s));
}

class Usage : public Desktop {
protected:
    void capture(int count) {
        platform::x11::X11Connection c(x->display());
        platform::x11::SyntheticInput input(c);
        for (int i = 1; i <= count; ++i) {
            input.pressChord({"Shift_L", "Super_L", "1"});
            ASSERT_TRUE(qt::waitUntil([&] {
                const std::string text = readLog(log);
                std::size_t n = 0;
                for (std::size_t at = text.find("capture_saved kind=fullScreen"); at != std::string::npos;
                     at = text.find("capture_saved kind=fullScreen", at + 1))
                    ++n;
                return n >= static_cast<std::size_t>(i);
            }, 30s)) << readLog(log);
        }
    }
};

TEST_F(Usage, TwoCapturesGoOutInOneReportAfterThirtySeconds) {
    qt::LoopbackHttpsServer server(home->path() / "server", "204");
    writeSettings("[General]\ncom.quillora.privacy.hasSeenUsageIntro.v2=true\nhasCompletedWelcome=true\nUsage.endpoint=" +
                  server.url() +
                  "\nNetwork.extraCAFile=" + server.caFile().string() + "\n");
    launch(log);
    ASSERT_TRUE(waitForLog(log, "setup_finished")) << readLog(log);
    capture(2);
    ASSERT_TRUE(qt::waitUntil([&] { return !server.requests().empty(); }, 90s)) << readLog(log);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body.at("counts").at("captures"), 2) << requests[0].body;
    EXPECT_EQ(body.size(), 6u);
}

TEST_F(Usage, NothingGoesOutBeforeTheIntroduction) {
    qt::LoopbackHttpsServer server(home->path() / "server", "204");
    writeSettings("[General]\nUsage.endpoint=" + server.url() + "\nNetwork.extraCAFile=" + server.caFile().string() + "\n");
    launch(log);
    ASSERT_TRUE(waitForLog(log, "onboarding_screen step=privacy")) << readLog(log);
    // The first report would be due 30 s after start; well past that, the server has seen nothing.
    EXPECT_FALSE(qt::waitUntil([&] { return !server.requests().empty(); }, 45s));
}

} // namespace
