#pragma once
// A PulseAudio server of a test's own with two null sinks: "speakers" is the default sink (system
// sound), the monitor of "micsink" is the default source (the microphone). Sound played into
// "micsink" (paplay --device=micsink) is what the microphone hears. PULSE_SERVER names it for this
// process and its children; `address()` gives the value for a child started with its own list.
#include "quillora/testing/Process.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace recordingtest {

class PrivateSoundServer {
public:
    explicit PrivateSoundServer(const std::filesystem::path& runtime) {
        if (const char* before = std::getenv("PULSE_SERVER")) before_ = before;
        std::filesystem::create_directories(runtime);
        const std::string socket = (runtime / "native").string();
        const std::vector<std::string> env = {"PULSE_RUNTIME_PATH=" + runtime.string(), "PULSE_STATE_PATH=" + runtime.string(),
                                              "HOME=" + runtime.string(), "XDG_CONFIG_HOME=" + runtime.string(),
                                              // Off the session bus: test servers running side by side
                                              // would each claim org.PulseAudio1 there.
                                              "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/quillora-no-bus"};
        pulse_ = quillora::testing::startProcess(
            {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disallow-exit",
             "--log-target=stderr", "-L", "module-null-sink sink_name=speakers rate=48000", "-L",
             "module-null-sink sink_name=micsink rate=48000",
             // The socket last: once clients can connect, both sinks exist.
             "-L", "module-native-protocol-unix socket=" + socket + " auth-anonymous=1"},
            (runtime / "pulse.log").string(), env);
        address_ = "unix:" + socket;
        ::setenv("PULSE_SERVER", address_.c_str(), 1);
        ready_ = quillora::testing::waitUntil(
            [] { return quillora::testing::runProcess({"pactl", "info"}, std::chrono::seconds(5)).exitCode == 0; },
            std::chrono::seconds(20), std::chrono::milliseconds(100));
        if (!ready_) return;
        quillora::testing::runProcess({"pactl", "set-default-sink", "speakers"});
        quillora::testing::runProcess({"pactl", "set-default-source", "micsink.monitor"});
        const auto info = quillora::testing::runProcess({"pactl", "info"}).output;
        ready_ = info.find("Default Source: micsink.monitor") != std::string::npos &&
                 info.find("Default Sink: speakers") != std::string::npos;
    }
    ~PrivateSoundServer() {
        stop();
        if (before_) ::setenv("PULSE_SERVER", before_->c_str(), 1);
        else ::unsetenv("PULSE_SERVER");
    }
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }
    // Points the PULSE_SERVER entry of a program's environment at this server.
    void pointAt(std::vector<std::string>& environment) const {
        for (auto& e : environment)
            if (e.starts_with("PULSE_SERVER=")) e = "PULSE_SERVER=" + address_;
    }
    // The server quits, as one that crashed or was ended.
    void stop() {
        quillora::testing::stopProcess(pulse_);
        pulse_ = -1;
    }

private:
    pid_t pulse_ = -1;
    std::string address_;
    bool ready_ = false;
    std::optional<std::string> before_;
};

} // namespace recordingtest
