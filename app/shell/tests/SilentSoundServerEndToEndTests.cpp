// A sound server that takes the app's connection and then never answers (hung, or stopped by a
// debugger) must not hold a recording at its countdown: the recording starts without sound after a
// few seconds instead of waiting on the sound library's own half-minute time-outs.
#include "RunningAppFixture.h"

#include <atomic>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace keystest;

namespace {

// Listens on a local socket, accepts every connection and keeps it open without a word.
class SilentSoundServer {
public:
    explicit SilentSoundServer(const fs::path& socketPath) : path_(socketPath) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        ok_ = listener_ >= 0 && path_.string().size() < sizeof address.sun_path &&
              ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener_, 16) == 0;
        if (ok_) thread_ = std::thread([this] { run(); });
    }
    ~SilentSoundServer() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : accepted_) ::close(fd);
        if (listener_ >= 0) ::close(listener_);
        std::error_code ec;
        fs::remove(path_, ec);
    }
    bool ok() const { return ok_; }
    std::string address() const { return "unix:" + path_.string(); }
    int connections() const { return connections_; }

private:
    void run() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            accepted_.push_back(fd);
            ++connections_;
        }
    }

    fs::path path_;
    int listener_ = -1;
    bool ok_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::vector<int> accepted_; // only the server's thread touches it until it is joined
    std::thread thread_;
};

} // namespace

TEST_F(RunningApp, ARecordingStartsSoonWithoutSoundWhenTheSoundServerNeverAnswers) {
    SilentSoundServer sound(home->path() / "silent-pulse");
    ASSERT_TRUE(sound.ok());
    for (auto& e : env)
        if (e.starts_with("PULSE_SERVER=")) e = "PULSE_SERVER=" + sound.address();
    launch();
    key("shift+super+0");
    ASSERT_TRUE(waitForLog("Mode chooser presented")) << readText(log);
    key("f");
    ASSERT_TRUE(waitForLog("countdown_armed")) << readText(log);
    // Three seconds of countdown and a few more for the sound server's chance to answer; the sound
    // library alone would wait thirty seconds before giving up on the connection.
    ASSERT_TRUE(waitForLog("recording_state recording", 20s)) << "the start is held by the silent sound server\n"
                                                              << readText(log);
    EXPECT_GE(sound.connections(), 1) << "the app never asked the sound server";
    const std::string said = readText(log);
    EXPECT_NE(said.find("sound_server_timeout"), std::string::npos) << said;
    EXPECT_NE(said.find("captureMic=0"), std::string::npos) << "the recording goes on without sound\n" << said;
    // The recording is the user's to stop as usual, and it lands in the library.
    ASSERT_TRUE(waitForLog("movie_first_frame")) << readText(log);
    key("shift+super+0");
    EXPECT_TRUE(waitForLog("recording_state idle")) << readText(log);
}
