#pragma once
// A private X display for one test program, so pixels and key grabs never race with other tests.
#include <chrono>
#include <string>
#include <sys/types.h>

namespace quillora::testing {

// Where libfaketime is; throws when it is not installed.
std::string fakeTimeLibrary();

// How long a program of the desktop may take to come up. On a machine busy with the whole suite
// openbox has been seen to take more than 10 s; one that has not come in a minute will not.
constexpr std::chrono::seconds kDesktopStartDeadline{60};

// Waits until the window manager `program` (pid) has taken display's WM_S0 selection, published
// _NET_SUPPORTING_WM_CHECK and finished starting (_NET_WORKAREA), as clients that activate
// windows need. Throws
// std::runtime_error naming what is missing when it exits first or the deadline passes: a desktop
// without its window manager focuses nothing, and tests on it fail far from the cause.
void awaitWindowManager(const std::string& display, pid_t program, std::chrono::milliseconds deadline = kDesktopStartDeadline);
// Waits until the tray host (pid) has taken display's _NET_SYSTEM_TRAY_S0 selection and shows its
// panel: without them an app's tray icon has nowhere to show. Throws as awaitWindowManager does.
void awaitTrayHost(const std::string& display, pid_t program, std::chrono::milliseconds deadline = kDesktopStartDeadline);

class Xvfb {
public:
    // Throws std::runtime_error, having stopped what it started, when the server, the window
    // manager or the tray host asked for does not come up.
    struct Options {
        int width = 1280;
        int height = 800;
        bool windowManager = false; // start openbox on it
        bool trayHost = false;      // start trayer on it
        // How fast the server's clock runs against the real one (libfaketime's `faketime`): at 60
        // a minute without input passes for an hour in the screen-saver idle time. 1: real time.
        int clockRate = 1;
    };
    Xvfb() : Xvfb(Options{}) {}
    explicit Xvfb(Options options);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& display() const { return display_; }
    // Sets DISPLAY for this process (and its children) to this server.
    void exportDisplay() const;
    // The server's process (a test stops it with SIGSTOP to make the display stop answering).
    pid_t serverPid() const { return server_; }

private:
    std::string display_;
    pid_t server_ = -1;
    pid_t windowManager_ = -1;
    pid_t trayHost_ = -1;
};

} // namespace quillora::testing
