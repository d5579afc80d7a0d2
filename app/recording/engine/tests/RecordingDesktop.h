#pragma once
// A private desktop for recording tests: Xvfb, the picom compositing manager (windows keep their
// pixels when covered) and a PulseAudio server of our own (see PrivateSound.h).
#include "PrivateSound.h"
#include "quillora/testing/Mp4Boxes.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/Xvfb.h"

#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace recordingtest {

using quillora::testing::topLevelBoxes;

// An X server on a display number of its own. The number is drawn at random from a wide range and
// the server must own it: where the abstract socket namespace is shared with other machines'
// servers (containers with a private /tmp), a number picked from free lock files can belong to
// someone else's server, and clients would reach that one.
class PrivateXServer {
public:
    PrivateXServer(int width, int height) {
        std::random_device seed;
        std::mt19937 random(seed());
        std::uniform_int_distribution<int> numbers(1000, 30000);
        for (int attempt = 0; attempt < 20 && display_.empty(); ++attempt) {
            const std::string name = ":" + std::to_string(numbers(random));
            pid_t pid = quillora::testing::startProcess({"Xvfb", name, "-screen", "0",
                                                         std::to_string(width) + "x" + std::to_string(height) + "x24",
                                                         "-nolisten", "tcp", "+extension", "RANDR", "+extension",
                                                         "Composite", "-ac", "-noreset"},
                                                        "/dev/null");
            const bool up = quillora::testing::waitUntil(
                [&] {
                    if (!quillora::testing::processRunning(pid)) return true;
                    xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
                    const bool ok = !xcb_connection_has_error(c);
                    xcb_disconnect(c);
                    return ok;
                },
                std::chrono::seconds(20), std::chrono::milliseconds(50));
            if (up && quillora::testing::processRunning(pid)) {
                server_ = pid;
                display_ = name;
            } else {
                quillora::testing::stopProcess(pid);
            }
        }
        if (display_.empty()) throw std::runtime_error("no X server could be started");
        ::setenv("DISPLAY", display_.c_str(), 1);
    }
    ~PrivateXServer() { quillora::testing::stopProcess(server_); }
    const std::string& display() const { return display_; }
    bool running() const { return quillora::testing::processRunning(server_); }

private:
    pid_t server_ = -1;
    std::string display_;
};

class RecordingDesktop {
public:
    explicit RecordingDesktop(int width = 1280, int height = 720, bool sound = true, bool windowManager = false, bool compositor = true,
                              const std::function<bool(const std::string& display)>& arrangeScreen = {}) {
        char pattern[] = "/tmp/quillora-rec-XXXXXX";
        scratch_ = mkdtemp(pattern);
        xserver_ = std::make_unique<PrivateXServer>(width, height);
        // The screen's layout (several monitors, say) is set before any client looks at it.
        if (arrangeScreen && !arrangeScreen(xserver_->display())) {
            xserver_.reset();
            std::error_code ec;
            std::filesystem::remove_all(scratch_, ec);
            throw std::runtime_error("the screen could not be arranged");
        }
        if (windowManager) {
            // Openbox, as a user's desktop has a window manager (focus, stacking, frames).
            windowManager_ = quillora::testing::startProcess({"openbox", "--sm-disable"}, (scratch_ / "openbox.log").string());
            // Tests that ask for a window manager need it (focus, frames): no desktop without it.
            try {
                quillora::testing::awaitWindowManager(xserver_->display(), windowManager_);
            } catch (...) {
                quillora::testing::stopProcess(windowManager_);
                std::error_code ec;
                std::filesystem::remove_all(scratch_, ec);
                throw;
            }
        }
        if (compositor) {
            compositor_ = quillora::testing::startProcess({"picom", "--backend", "xrender", "--no-fading-openclose"},
                                                          (scratch_ / "picom.log").string());
            compositing_ = quillora::testing::waitUntil([] { return compositorRunning(); }, std::chrono::seconds(20));
        }
        if (sound) startSound();
    }

    ~RecordingDesktop() {
        for (pid_t p : children_) quillora::testing::stopProcess(p);
        sound_.reset();
        quillora::testing::stopProcess(compositor_);
        quillora::testing::stopProcess(windowManager_);
        xserver_.reset();
        std::error_code ec;
        std::filesystem::remove_all(scratch_, ec);
    }

    bool compositing() const { return compositing_; }
    bool soundReady() const { return soundReady_; }
    // The sound server quits, as one that crashed or was ended mid-recording.
    void stopSound() {
        if (sound_) sound_->stop();
    }
    const std::filesystem::path& scratch() const { return scratch_; }

    // A background program that ends with the desktop.
    pid_t start(const std::vector<std::string>& argv, const std::string& log = {}) {
        pid_t p = quillora::testing::startProcess(argv, log.empty() ? (scratch_ / "child.log").string() : log);
        children_.push_back(p);
        return p;
    }

    static bool compositorRunning() {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return false;
        }
        const char* name = "_NET_WM_CM_S0";
        auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        bool owned = false;
        if (atom) {
            auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
            owned = owner && owner->owner != XCB_WINDOW_NONE;
            std::free(owner);
            std::free(atom);
        }
        xcb_disconnect(c);
        return owned;
    }

private:
    void startSound() {
        sound_ = std::make_unique<PrivateSoundServer>(scratch_ / "pulse");
        soundReady_ = sound_->ready();
    }

    std::filesystem::path scratch_;
    std::unique_ptr<PrivateXServer> xserver_;
    pid_t compositor_ = -1;
    pid_t windowManager_ = -1;
    std::unique_ptr<PrivateSoundServer> sound_;
    bool compositing_ = false;
    bool soundReady_ = false;
    std::vector<pid_t> children_;
};

} // namespace recordingtest
