#pragma once
// A private X server with a touch screen, for tests of what changes when a screen takes touch:
// Xorg on its dummy video driver with two outputs side by side ("DUMMY0" on the left, "DUMMY1" on
// the right, each 1280 x 800), and a direct-touch device of the server's own input-test driver
// mapped onto the left output only. A keyboard and a pointer of the same driver stand in for the
// user's. Needs Xorg with the dummy video driver (Debian: xserver-xorg-core,
// xserver-xorg-video-dummy) and the rights to start it (root, as the test machines run).
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace quillora::testing {

class TouchDisplay {
public:
    static constexpr int outputWidth = 1280;
    static constexpr int outputHeight = 800;

    // Throws when the server cannot be started, saying what is missing.
    TouchDisplay();
    ~TouchDisplay();
    TouchDisplay(const TouchDisplay&) = delete;
    TouchDisplay& operator=(const TouchDisplay&) = delete;

    const std::string& display() const { return display_; }
    // Sets DISPLAY for this process (and its children) to this server.
    void exportDisplay() const;
    // Where the touch screen's driver takes contacts (TouchScreenInput).
    std::filesystem::path touchScreenSocket() const { return folder_ / "touchscreen.socket"; }

private:
    std::filesystem::path folder_;
    std::string display_;
    pid_t server_ = -1;
};

} // namespace quillora::testing
