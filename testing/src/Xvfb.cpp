#include "quillora/testing/Xvfb.h"

#include "quillora/testing/Process.h"

#include "DisplayNumber.h"

#include <cstdlib>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>

extern char** environ;

namespace quillora::testing {

std::string fakeTimeLibrary() {
    for (const char* path : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1", "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
                             "/usr/lib/faketime/libfaketime.so.1"})
        if (::access(path, R_OK) == 0) return path;
    throw std::runtime_error("libfaketime is not installed (Debian: libfaketime)");
}

Xvfb::Xvfb(Options options) {
    const std::string fastClock = options.clockRate != 1 ? fakeTimeLibrary() : std::string();
    // -displayfd lets the server pick a free display number and tell us which.
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::string fd = std::to_string(fds[1]);
    std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
    std::vector<std::string> argv = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp",
                                     "+extension", "RANDR", "+extension", "Composite", "-ac"};
    // The server itself runs with libfaketime preloaded (not under the `faketime` wrapper, which
    // would stay the parent and outlive a stop).
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e)
        if (fastClock.empty() || (std::string_view(*e).rfind("LD_PRELOAD=", 0) != 0 && std::string_view(*e).rfind("FAKETIME=", 0) != 0))
            envStrings.emplace_back(*e);
    if (!fastClock.empty()) {
        // The screen saver would blank the display after a few real seconds of a fast clock.
        argv.insert(argv.end(), {"-s", "0"});
        envStrings.push_back("LD_PRELOAD=" + fastClock);
        envStrings.push_back("FAKETIME=+0 x" + std::to_string(options.clockRate));
    }
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 0, 0);
    int rc = posix_spawnp(&server_, "Xvfb", &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start Xvfb");
    }
    const std::string number = detail::readDisplayNumber(fds[0], 10000);
    if (number.empty()) {
        stopProcess(server_);
        throw std::runtime_error("Xvfb did not report a display");
    }
    display_ = ":" + number;
    std::vector<std::string> env = {"DISPLAY=" + display_};
    if (options.windowManager) {
        windowManager_ = startProcess({"openbox", "--sm-disable"}, "/dev/null", env);
        // A window mapped before the manager has taken the display is never given the focus, nor
        // its frame: a test that asked for one must not go on without it (on a busy machine
        // openbox may take a while to come up).
        const bool managed = waitUntil([&] {
            return runProcess({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, std::chrono::seconds(5), env)
                       .output.find("window id") != std::string::npos;
        }, std::chrono::seconds(60), std::chrono::milliseconds(50));
        if (!managed) {
            stopProcess(windowManager_);
            stopProcess(server_);
            throw std::runtime_error("openbox did not take the display " + display_ + " within 60 s");
        }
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
