#include "quillora/testing/TouchDisplay.h"

#include "quillora/testing/Process.h"

#include "DisplayNumber.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quillora::testing {

namespace {

// Two outputs of the dummy driver side by side; the touch device covers the left half of the
// root window, which is the left output.
std::string configuration(const std::filesystem::path& folder) {
    const std::string mode = "  Modeline \"1280x800\" 83.50 1280 1352 1480 1680 800 803 809 831\n"
                             "  Option \"PreferredMode\" \"1280x800\"\n";
    const std::string sync = "  HorizSync 5.0-1000.0\n  VertRefresh 5.0-200.0\n";
    auto device = [&](const char* name, const char* type, const std::string& extra) {
        return std::string("Section \"InputDevice\"\n  Identifier \"") + name + "\"\n  Driver \"inputtest\"\n" +
               "  Option \"DeviceType\" \"" + type + "\"\n  Option \"SocketPath\" \"" + (folder / name).string() +
               ".socket\"\n" + extra + "EndSection\n";
    };
    return "Section \"ServerFlags\"\n  Option \"AutoAddDevices\" \"false\"\n  Option \"AutoAddGPU\" \"false\"\n"
           "  Option \"DontVTSwitch\" \"true\"\nEndSection\n"
           "Section \"Device\"\n  Identifier \"video\"\n  Driver \"dummy\"\n  VideoRam 65536\n"
           "  Option \"Monitor-DUMMY0\" \"left\"\n  Option \"Monitor-DUMMY1\" \"right\"\nEndSection\n"
           "Section \"Monitor\"\n  Identifier \"left\"\n" + sync + mode + "  Option \"Position\" \"0 0\"\nEndSection\n"
           "Section \"Monitor\"\n  Identifier \"right\"\n" + sync + mode +
           "  Option \"Position\" \"1280 0\"\n  Option \"Enable\" \"true\"\nEndSection\n"
           "Section \"Screen\"\n  Identifier \"screen\"\n  Device \"video\"\n  Monitor \"left\"\n  DefaultDepth 24\n"
           "  SubSection \"Display\"\n    Depth 24\n    Modes \"1280x800\"\n    Virtual 2560 800\n  EndSubSection\nEndSection\n" +
           device("touchscreen", "Touch",
                  "  Option \"TouchCount\" \"5\"\n  Option \"TransformationMatrix\" \"0.5 0 0 0 1 0 0 0 1\"\n") +
           device("keyboard", "Keyboard", "") + device("pointer", "PointerAbsolute", "") +
           "Section \"ServerLayout\"\n  Identifier \"layout\"\n  Screen \"screen\"\n  InputDevice \"touchscreen\"\n"
           "  InputDevice \"keyboard\" \"CoreKeyboard\"\n  InputDevice \"pointer\" \"CorePointer\"\nEndSection\n";
}

} // namespace

TouchDisplay::TouchDisplay() {
    for (const char* part : {"/usr/lib/xorg/modules/drivers/dummy_drv.so", "/usr/lib/xorg/modules/input/inputtest_drv.so"})
        if (::access(part, R_OK) != 0)
            throw std::runtime_error(std::string("no ") + part + " (Debian: xserver-xorg-core, xserver-xorg-video-dummy)");
    char folder[] = "/tmp/quillora-touch-display.XXXXXX";
    if (!::mkdtemp(folder)) throw std::runtime_error("cannot make the touch display's folder");
    folder_ = folder;
    std::filesystem::create_directories(folder_ / "conf.d");
    std::ofstream(folder_ / "xorg.conf") << configuration(folder_);

    // -displayfd lets the server pick a free display number and tell us which.
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv = {"Xorg", "-displayfd", std::to_string(fds[1]), "-config", (folder_ / "xorg.conf").string(),
                                     "-configdir", (folder_ / "conf.d").string(), "-logfile", (folder_ / "Xorg.log").string(),
                                     "-noreset", "-nolisten", "tcp", "-novtswitch", "-sharevts", "-ac"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&server_, "Xorg", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        std::filesystem::remove_all(folder_);
        throw std::runtime_error("cannot start Xorg (Debian: xserver-xorg-core)");
    }
    const std::string number = detail::readDisplayNumber(fds[0], 20000);
    if (number.empty()) {
        stopProcess(server_);
        throw std::runtime_error("Xorg did not report a display; its log is in " + (folder_ / "Xorg.log").string());
    }
    display_ = ":" + number;
}

TouchDisplay::~TouchDisplay() {
    stopProcess(server_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void TouchDisplay::exportDisplay() const { ::setenv("DISPLAY", display_.c_str(), 1); }

} // namespace quillora::testing
