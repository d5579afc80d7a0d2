// A sound server that takes the app's connection and then never answers (hung, or stopped by a
// debugger) must not hold a recording at its countdown: the recording starts without sound after a
// few seconds instead of waiting on the sound library's own half-minute time-outs.
#include "RunningAppFixture.h"

#include "quillora/testing/SilentServer.h"

using namespace keystest;

TEST_F(RunningApp, ARecordingStartsSoonWithoutSoundWhenTheSoundServerNeverAnswers) {
    quillora::testing::SilentServer sound(home->path() / "silent-pulse");
    ASSERT_TRUE(sound.ok());
    sound.pointAt(env);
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
    EXPECT_NE(said.find("captureMic=false"), std::string::npos) << "the recording goes on without sound\n" << said;
    // The recording is the user's to stop as usual, and it lands in the library.
    ASSERT_TRUE(waitForLog("movie_first_frame")) << readText(log);
    key("shift+super+0");
    EXPECT_TRUE(waitForLog("recording_state idle")) << readText(log);
}
