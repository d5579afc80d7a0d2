#pragma once
// A private desktop for recording tests: Xvfb, the picom compositing manager (windows keep their
// pixels when covered) and a PulseAudio server of our own with two null sinks: "speakers" is the
// default sink (system sound), the monitor of "micsink" is the default source (the microphone).
#include "quillora/testing/Process.h"
#include "quillora/testing/Xvfb.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace recordingtest {

class RecordingDesktop {
public:
    explicit RecordingDesktop(int width = 1280, int height = 720, bool sound = true) {
        char pattern[] = "/tmp/quillora-rec-XXXXXX";
        scratch_ = mkdtemp(pattern);
        quillora::testing::Xvfb::Options options;
        options.width = width;
        options.height = height;
        xvfb_ = std::make_unique<quillora::testing::Xvfb>(options);
        xvfb_->exportDisplay();
        compositor_ = quillora::testing::startProcess({"picom", "--backend", "xrender", "--no-fading-openclose"},
                                                      (scratch_ / "picom.log").string());
        compositing_ = quillora::testing::waitUntil([] { return compositorRunning(); }, std::chrono::seconds(20));
        if (sound) startSound();
    }

    ~RecordingDesktop() {
        for (pid_t p : children_) quillora::testing::stopProcess(p);
        quillora::testing::stopProcess(pulse_);
        quillora::testing::stopProcess(compositor_);
        xvfb_.reset();
        std::error_code ec;
        std::filesystem::remove_all(scratch_, ec);
    }

    bool compositing() const { return compositing_; }
    bool soundReady() const { return soundReady_; }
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
        const auto runtime = scratch_ / "pulse";
        std::filesystem::create_directories(runtime);
        const std::string socket = (runtime / "native").string();
        const std::vector<std::string> env = {"PULSE_RUNTIME_PATH=" + runtime.string(), "PULSE_STATE_PATH=" + runtime.string(),
                                              "HOME=" + runtime.string(), "XDG_CONFIG_HOME=" + runtime.string()};
        pulse_ = quillora::testing::startProcess(
            {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disallow-exit",
             "--log-target=stderr", "-L", "module-null-sink sink_name=speakers rate=48000", "-L",
             "module-null-sink sink_name=micsink rate=48000",
             // The socket last: once clients can connect, both sinks exist.
             "-L", "module-native-protocol-unix socket=" + socket + " auth-anonymous=1"},
            (scratch_ / "pulse.log").string(), env);
        ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        soundReady_ = quillora::testing::waitUntil(
            [] { return quillora::testing::runProcess({"pactl", "info"}, std::chrono::seconds(5)).exitCode == 0; },
            std::chrono::seconds(20), std::chrono::milliseconds(100));
        if (!soundReady_) return;
        quillora::testing::runProcess({"pactl", "set-default-sink", "speakers"});
        quillora::testing::runProcess({"pactl", "set-default-source", "micsink.monitor"});
        const auto info = quillora::testing::runProcess({"pactl", "info"}).output;
        soundReady_ = info.find("Default Source: micsink.monitor") != std::string::npos &&
                      info.find("Default Sink: speakers") != std::string::npos;
    }

    std::filesystem::path scratch_;
    std::unique_ptr<quillora::testing::Xvfb> xvfb_;
    pid_t compositor_ = -1;
    pid_t pulse_ = -1;
    bool compositing_ = false;
    bool soundReady_ = false;
    std::vector<pid_t> children_;
};

} // namespace recordingtest
