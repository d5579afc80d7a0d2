#include "quillora/testing/Xvfb.h"

#include "quillora/testing/Process.h"

#include <cstdlib>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

extern char** environ;

namespace quillora::testing {

Xvfb::Xvfb(Options options) {
    // -displayfd lets the server pick a free display number and tell us which.
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::string fd = std::to_string(fds[1]);
    std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
    std::vector<std::string> argv = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp",
                                     "+extension", "RANDR", "+extension", "Composite", "-ac"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 0, 0);
    int rc = posix_spawnp(&server_, "Xvfb", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start Xvfb");
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0) {
        char ch;
        if (::read(fds[0], &ch, 1) != 1 || ch == '\n') break;
        number.push_back(ch);
    }
    ::close(fds[0]);
    if (number.empty()) {
        stopProcess(server_);
        throw std::runtime_error("Xvfb did not report a display");
    }
    display_ = ":" + number;
    std::vector<std::string> env = {"DISPLAY=" + display_};
    if (options.windowManager) {
        windowManager_ = startProcess({"openbox", "--sm-disable"}, "/dev/null", env);
        waitUntil([&] {
            return runProcess({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, std::chrono::seconds(5), env)
                       .output.find("window id") != std::string::npos;
        }, std::chrono::seconds(10), std::chrono::milliseconds(50));
    }
    if (options.trayHost)
        trayHost_ = startProcess({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                                  "--transparent", "false"},
                                 "/dev/null", env);
}

Xvfb::~Xvfb() {
    stopProcess(trayHost_);
    stopProcess(windowManager_);
    stopProcess(server_);
}

void Xvfb::exportDisplay() const { ::setenv("DISPLAY", display_.c_str(), 1); }

} // namespace quillora::testing
