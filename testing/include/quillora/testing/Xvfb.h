#pragma once
// A private X display for one test program, so pixels and key grabs never race with other tests.
#include <string>
#include <sys/types.h>

namespace quillora::testing {

// Where libfaketime is; throws when it is not installed.
std::string fakeTimeLibrary();

class Xvfb {
public:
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
