/*
 * Tests audio capture from files and from PulseAudio, and how capture and playback act when the
 * sound server is absent, goes away or never answers. The PulseAudio tests point PULSE_SERVER at a
 * socket path of their own before they create a capture or player, and put the former value back
 * in their last lines. That variable belongs to the whole process, so these tests must not run
 * side by side in one process. Calls that could hang run on a second thread, where the test can
 * limit its wait.
 */
#include "quillora/audio/AudioCapture.h"
#include "quillora/audio/AudioPlayback.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/SilentServer.h"
#include "quillora/platform/Logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

using namespace quillora::audio;
namespace fs = std::filesystem;

// Half a second at 48000 frames a second is 24000 frames. They must come as 50 buffers, so 480
// frames or 10 ms each, which is the step of 10'000'000 nanoseconds between capture times.
TEST(FileAudioCapture, PacesBuffersOnTheMonotonicClockAndStops) {
    char pattern[] = "/tmp/quillora-audio-XXXXXX";
    const fs::path folder = mkdtemp(pattern);
    const fs::path file = folder / "mic.f32";
    {
        // The inner block closes the file, so all samples are written out before the capture opens
        // it.
        std::ofstream out(file, std::ios::binary);
        // 24000 frames of two channels make 48000 floats.
        std::vector<float> samples(48000 / 2 * 2, 0.25f); // half a second of stereo
        out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
    }
    // The second file is never created, so open must leave that source out.
    auto capture = makeFileAudioCapture({{SourceKind::microphone, file.string(), 2, 48000, false},
                                         {SourceKind::system, (folder / "absent.f32").string(), 2, 48000, false}});
    const auto sources = capture->open(true, true);
    ASSERT_EQ(sources.size(), 1u) << "a missing file is no source";
    EXPECT_EQ(sources[0].kind, SourceKind::microphone);
    std::mutex mutex;
    std::vector<std::int64_t> times;
    long long frames = 0;
    capture->start([&](SourceKind kind, const AudioBuffer& b) {
        EXPECT_EQ(kind, SourceKind::microphone);
        EXPECT_FLOAT_EQ(b.samples[0], 0.25f);
        // The buffers may arrive on another thread than the one that waits and checks, so both
        // sides take the lock.
        std::lock_guard lock(mutex);
        times.push_back(b.captureTime);
        frames += b.frames;
    });
    ASSERT_TRUE(quillora::testing::waitUntil(
        [&] {
            std::lock_guard lock(mutex);
            return frames >= 24000;
        },
        std::chrono::seconds(30)));
    // Stopped before the checks, so the list is complete when it is counted.
    capture->stop();
    std::lock_guard lock(mutex);
    ASSERT_EQ(times.size(), 50u);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 10'000'000);
    fs::remove_all(folder);
}

TEST(PulseAudioCapture, NoServerMeansNoTracks) {
    const char* saved = std::getenv("PULSE_SERVER");
    // A copy, because the pointer from getenv may no longer hold the old value once setenv has
    // run.
    const std::string keep = saved ? saved : "";
    ::setenv("PULSE_SERVER", "unix:/nonexistent/quillora/pulse/native", 1);
    auto capture = makePulseAudioCapture();
    EXPECT_TRUE(capture->open(true, true).empty());
    // Starting with no open source must be harmless: no buffer may arrive, and stop must still
    // return.
    capture->start([](SourceKind, const AudioBuffer&) { FAIL(); });
    capture->stop();
    if (saved) ::setenv("PULSE_SERVER", keep.c_str(), 1);
    else ::unsetenv("PULSE_SERVER");
}

// The server goes between open and start (a recording's countdown): the start tells of the loss
// instead of running on with no sound and no word of it.
TEST(PulseAudioCapture, AServerGoneBeforeTheStartIsReportedLost) {
    using namespace std::chrono_literals;
    // Needs a real server program; a machine without one skips the test instead of failing it.
    if (quillora::testing::runProcess({"pulseaudio", "--version"}).exitCode != 0) GTEST_SKIP() << "no pulseaudio";
    char pattern[] = "/tmp/quillora-pulse-XXXXXX";
    const fs::path runtime = mkdtemp(pattern);
    const std::string socket = (runtime / "native").string();
    // A private server: -n keeps the default script from loading, so only the null sink and the
    // socket are there. Its home, state and runtime folders lie in the temporary folder, away from
    // the user's own sound setup. It must not exit when idle, since the test chooses the moment it
    // goes.
    const pid_t server = quillora::testing::startProcess(
        {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disallow-exit", "--log-target=stderr",
         "-L", "module-null-sink sink_name=micsink rate=48000", "-L", "module-native-protocol-unix socket=" + socket + " auth-anonymous=1"},
        (runtime / "pulse.log").string(),
        {"PULSE_RUNTIME_PATH=" + runtime.string(), "PULSE_STATE_PATH=" + runtime.string(), "HOME=" + runtime.string(),
         "XDG_CONFIG_HOME=" + runtime.string(), "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/quillora-no-bus"});
    const char* saved = std::getenv("PULSE_SERVER");
    const std::string keep = saved ? saved : "";
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    // The same question serves twice: to wait until the server is up, and later until it is gone.
    auto serverAnswers = [] { return quillora::testing::runProcess({"pactl", "info"}, 5s).exitCode == 0; };
    ASSERT_TRUE(quillora::testing::waitUntil(serverAnswers, 20s, 100ms));
    // A null sink has a monitor source, which gives the capture something to record without any
    // hardware.
    quillora::testing::runProcess({"pactl", "set-default-source", "micsink.monitor"});

    auto capture = makePulseAudioCapture();
    std::atomic<int> lost{0};
    capture->onLost = [&](const std::string&) { ++lost; };
    ASSERT_FALSE(capture->open(true, false).empty());
    // The order matters here: sources are opened while the server lives, and start comes only
    // after it no longer answers.
    quillora::testing::stopProcess(server);
    ASSERT_TRUE(quillora::testing::waitUntil([&] { return !serverAnswers(); }, 20s, 100ms));
    EXPECT_EQ(lost.load(), 0) << "nothing runs yet";
    capture->start([](SourceKind, const AudioBuffer&) {});
    EXPECT_TRUE(quillora::testing::waitUntil([&] { return lost.load() > 0; }, 10s, 20ms)) << "the loss is never told";
    capture->stop();
    // Read after stop, so a second report of the same loss would show up too.
    EXPECT_EQ(lost.load(), 1);
    if (saved) ::setenv("PULSE_SERVER", keep.c_str(), 1);
    else ::unsetenv("PULSE_SERVER");
    // With an error code, a failed clean-up does not throw and leaves the test's result alone.
    std::error_code ec;
    fs::remove_all(runtime, ec);
}

// A sound server that takes the connection and never answers: opening the microphone and system
// sound, and connecting a player, give up within seconds (the library alone waits 30 s for each
// question), so a recording's start and a movie's first frame are not held by it.
TEST(PulseAudio, ASilentServerIsGivenUpOnWithinSeconds) {
    char pattern[] = "/tmp/quillora-silent-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(pattern);
    const char* saved = std::getenv("PULSE_SERVER");
    const std::string keep = saved ? saved : "";
    {
        // Declared before the capture and the player, so it outlives both.
        quillora::testing::SilentServer server(folder / "native");
        ASSERT_TRUE(server.ok());
        ::setenv("PULSE_SERVER", server.address().c_str(), 1);
        auto capture = makePulseAudioCapture();
        // Run apart so the wait can be limited. The 15 s lie below the library's own 30 s, so a
        // pass shows that the shorter limit worked.
        auto opened = std::async(std::launch::async, [&] { return capture->open(true, true); });
        ASSERT_EQ(opened.wait_for(std::chrono::seconds(15)), std::future_status::ready) << "the capture waits on the silent server";
        EXPECT_TRUE(opened.get().empty());
        capture->start([](SourceKind, const AudioBuffer&) { FAIL(); });
        capture->stop();
        auto player = std::async(std::launch::async, [] { return AudioPlayback::connect(); });
        ASSERT_EQ(player.wait_for(std::chrono::seconds(15)), std::future_status::ready) << "the player waits on the silent server";
        EXPECT_EQ(player.get(), nullptr);
        // At least one connection from the capture and one from the player: proof that both
        // reached the silent server and did not fail earlier for another reason.
        EXPECT_GE(server.connections(), 2);
    }
    if (saved) ::setenv("PULSE_SERVER", keep.c_str(), 1);
    else ::unsetenv("PULSE_SERVER");
    std::filesystem::remove_all(folder);
}

// A quit must not sit out the wait on a silent server: cancelling ends an open at once, from
// another thread, and a later open answers nothing without asking the server again.
TEST(PulseAudio, ACancelledOpenEndsAtOnceWithoutTheServer) {
    char pattern[] = "/tmp/quillora-silent-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(pattern);
    const char* saved = std::getenv("PULSE_SERVER");
    const std::string keep = saved ? saved : "";
    // Log lines may come from the opening thread as well, so the collected text has its own lock.
    std::mutex linesLock;
    std::string lines;
    quillora::platform::Logger::setSink([&](quillora::platform::LogLevel, const std::string&, const std::string&, const std::string& line) {
        std::lock_guard lock(linesLock);
        lines += line + "\n";
    });
    {
        quillora::testing::SilentServer server(folder / "native");
        ASSERT_TRUE(server.ok());
        ::setenv("PULSE_SERVER", server.address().c_str(), 1);
        auto capture = makePulseAudioCapture();
        auto opened = std::async(std::launch::async, [&] { return capture->open(true, true); });
        // Cancelling makes sense only once the open is under way, so the test waits, up to 10 s,
        // until the server has seen the connection.
        const auto connected = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server.connections() < 1 && std::chrono::steady_clock::now() < connected)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(server.connections(), 1);
        capture->cancelOpen();
        // Well inside the opening's own time-out of five seconds.
        ASSERT_EQ(opened.wait_for(std::chrono::seconds(4)), std::future_status::ready) << "the open sat out the silent server";
        EXPECT_TRUE(opened.get().empty());
        // The cancel lasts: a second open on the same capture is empty as well, and the count
        // below stays at 1.
        EXPECT_TRUE(capture->open(true, true).empty());
        EXPECT_EQ(server.connections(), 1) << "a cancelled capture asked the server again";
        // Destroyed while the server still stands and the sink still listens, so lines logged on
        // the way out are collected too.
        capture.reset();
    }
    // The sink refers to locals of this test, so it is removed before they go. After that the text
    // is read without the lock.
    quillora::platform::Logger::setSink(nullptr);
    // The two log checks tell a cancelled wait from one that ran into its time limit; the empty
    // result alone would look the same.
    EXPECT_NE(lines.find("sound_server_wait_cancelled"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("sound_server_timeout"), std::string::npos) << lines;
    if (saved) ::setenv("PULSE_SERVER", keep.c_str(), 1);
    else ::unsetenv("PULSE_SERVER");
    std::filesystem::remove_all(folder);
}
