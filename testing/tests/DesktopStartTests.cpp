// The private desktop's parts are waited for, and a part that never comes fails the start with
// its name: tests on a desktop without its window manager or tray host would fail far from the
// cause, or pass without what they test.
#include "quillora/testing/Process.h"
#include "quillora/testing/Xvfb.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qt = quillora::testing;
using namespace std::chrono_literals;

namespace {

using Await = void (*)(const std::string&, pid_t, std::chrono::milliseconds);

struct Part {
    const char* name;
    Await await;
    std::vector<std::string> program; // the real one, which comes up
    const char* named;                // what the failure says is missing
};

void PrintTo(const Part& p, std::ostream* os) { *os << p.name; }

class DesktopPart : public ::testing::TestWithParam<Part> {};

std::string failureOf(const std::function<void()>& start) {
    try {
        start();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

} // namespace

// A program that exits at once, and one that runs but never takes its selection, fail the wait
// with the part's name; the real program passes it, as soon as it has come up.
TEST_P(DesktopPart, IsAwaitedAndNamedWhenItNeverComes) {
    const Part& part = GetParam();
    qt::Xvfb server({.width = 320, .height = 240});
    const std::vector<std::string> env = {"DISPLAY=" + server.display()};

    const pid_t exits = qt::startProcess({"true"}, "/dev/null", env);
    const std::string exited = failureOf([&] { part.await(server.display(), exits, 20s); });
    EXPECT_NE(exited.find(part.named), std::string::npos) << exited;
    EXPECT_NE(exited.find("exited before it came up"), std::string::npos) << exited;

    const pid_t idle = qt::startProcess({"sleep", "60"}, "/dev/null", env);
    const auto started = std::chrono::steady_clock::now();
    const std::string late = failureOf([&] { part.await(server.display(), idle, 1s); });
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    qt::stopProcess(idle);
    EXPECT_NE(late.find(part.named), std::string::npos) << late;
    EXPECT_NE(late.find("did not come up within 1 s"), std::string::npos) << late;

    const pid_t real = qt::startProcess(part.program, "/dev/null", env);
    EXPECT_EQ(failureOf([&] { part.await(server.display(), real, qt::kDesktopStartDeadline); }), "");
    qt::stopProcess(real);
}

INSTANTIATE_TEST_SUITE_P(Parts, DesktopPart,
                         ::testing::Values(Part{"windowManager", qt::awaitWindowManager, {"openbox", "--sm-disable"}, "the window manager"},
                                           Part{"trayHost", qt::awaitTrayHost,
                                                {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                                                 "--transparent", "false"},
                                                "the tray host"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A display asked for with both parts has them once it is made: a window manager and a tray host
// own their selections before the first test starts a program on it.
TEST(DesktopStart, ADisplayWithBothPartsHasThemWhenMade) {
    qt::Xvfb server({.width = 640, .height = 480, .windowManager = true, .trayHost = true});
    const std::vector<std::string> env = {"DISPLAY=" + server.display()};
    EXPECT_NE(qt::runProcess({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, 20s, env).output.find("window id"), std::string::npos);
    EXPECT_FALSE(qt::runProcess({"xdotool", "search", "--onlyvisible", "--class", "trayer"}, 20s, env).output.empty());
}
