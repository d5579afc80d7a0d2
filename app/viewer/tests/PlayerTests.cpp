// The player on a generated barcode movie: every exact seek shows the frame covering the asked time,
// scrubbing ends on the newest request, playback stops at the end time, speeds keep sound going and
// the sound reaches the PulseAudio server the test started.
#include "ViewerFixture.h"

#include "quillora/media/MovieDecoder.h"
#include "quillora/viewer/MoviePlayer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

using namespace viewertest;
using quillora::viewer::MoviePlayer;

namespace {

struct PlayerTest : ::testing::Test {
    Session& session = Session::shared();
    fs::path movie = generatedMovie(session.desktop->scratch());
};

// Waits for every seek asked so far.
void settle(MoviePlayer& player, quint64 seeks) {
    ASSERT_TRUE(waitFor([&] { return player.completedSeeks() >= seeks; }));
}

} // namespace

struct SeekCase {
    const char* name;
    double time;
    int frame;
};
void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.name; }

class ExactSeek : public PlayerTest, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(ExactSeek, ShowsTheFrameCoveringTheTime) {
    MoviePlayer player(movie, false);
    settle(player, 1);
    std::optional<bool> finished;
    player.seek(GetParam().time, [&](bool done) { finished = done; });
    ASSERT_TRUE(waitFor([&] { return finished.has_value(); }));
    EXPECT_TRUE(*finished);
    EXPECT_EQ(readBarcode(player.currentFrame()), GetParam().frame);
    EXPECT_DOUBLE_EQ(player.currentTime(), std::min(GetParam().time, player.duration()));
}

INSTANTIATE_TEST_SUITE_P(Frames, ExactSeek,
                         ::testing::Values(SeekCase{"Start", 0, 0}, SeekCase{"KeyFrame", 2.0, 60},
                                           SeekCase{"BeforeKeyFrame", 59 / 30.0, 59},
                                           SeekCase{"MidGroup", 123 / 30.0, 123}, SeekCase{"InsideAFrame", 200 / 30.0 + 0.02, 200},
                                           SeekCase{"LastFrame", 299 / 30.0, 299}, SeekCase{"PastTheEnd", 50, 299}),
                         [](const auto& info) { return std::string(info.param.name); });

// A seek from a shown frame: forward inside the key-frame group (key frames every 2 s) decodes on
// from the shown frame, anything else starts again at a key frame; each shows the asked frame.
struct SeekFromCase {
    const char* name;
    int from;
    int to;
};
void PrintTo(const SeekFromCase& c, std::ostream* os) { *os << c.name; }

class SeekFromAFrame : public PlayerTest, public ::testing::WithParamInterface<SeekFromCase> {};

TEST_P(SeekFromAFrame, ShowsTheAskedFrame) {
    MoviePlayer player(movie, false);
    settle(player, 1);
    for (const int frame : {GetParam().from, GetParam().to}) {
        std::optional<bool> finished;
        player.seek(frame / 30.0, [&](bool done) { finished = done; });
        ASSERT_TRUE(waitFor([&] { return finished.has_value(); }));
        EXPECT_TRUE(*finished);
        EXPECT_EQ(readBarcode(player.currentFrame()), frame);
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, SeekFromAFrame,
                         ::testing::Values(SeekFromCase{"InsideTheGroupBeyondOneSecond", 61, 110},
                                           SeekFromCase{"OntoTheNextKeyFrame", 61, 120}, SeekFromCase{"AcrossAKeyFrame", 61, 135},
                                           SeekFromCase{"Backward", 200, 130}, SeekFromCase{"BackwardInsideTheGroup", 110, 70}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlayerTest, ShortForwardSeeksAndScrubbingEndOnTheNewestRequest) {
    MoviePlayer player(movie, false);
    settle(player, 1);
    std::vector<std::pair<int, bool>> results;
    // Forward scrubbing in small steps, asked faster than they can finish.
    for (int i = 0; i < 12; ++i) player.seek((90 + 3 * i) / 30.0, [&results, i](bool done) { results.push_back({i, done}); });
    ASSERT_TRUE(waitFor([&] { return results.size() == 12; }));
    EXPECT_EQ(results.back(), std::make_pair(11, true));
    EXPECT_EQ(readBarcode(player.currentFrame()), 90 + 33);
    // Every request is answered, in order.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(results[i].first, i);
    // A short step forward from the shown frame.
    bool done = false;
    player.seek(130 / 30.0, [&](bool) { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(readBarcode(player.currentFrame()), 130);
}

TEST_F(PlayerTest, PlaybackStopsAtTheForwardEnd) {
    MoviePlayer player(movie, true);
    settle(player, 1);
    player.setForwardEnd(3.0);
    bool done = false;
    player.seek(2.0, [&](bool) { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    player.play();
    EXPECT_TRUE(player.isPlaying());
    ASSERT_TRUE(waitFor([&] { return !player.isPlaying(); }));
    EXPECT_DOUBLE_EQ(player.currentTime(), 3.0);
    const int shown = readBarcode(player.currentFrame());
    EXPECT_GE(shown, 85);
    EXPECT_LE(shown, 90);
    // Play at the end time does not pass it.
    player.play();
    EXPECT_FALSE(player.isPlaying());
}

// A decoder behind the clock (a busy machine) stops playback at the end with the end's frame on
// the screen, not the last one it managed to decode.
TEST_F(PlayerTest, AStopAtTheEndShowsTheEndsFrameWhenTheDecoderFellBehind) {
    MoviePlayer player(movie, false);
    settle(player, 1);
    player.setForwardEnd(3.0);
    bool done = false;
    player.seek(1.0, [&](bool) { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    player.holdDecodingForTesting(true);
    player.play();
    ASSERT_TRUE(waitFor([&] { return !player.isPlaying(); }));
    EXPECT_DOUBLE_EQ(player.currentTime(), 3.0);
    int shown = -1;
    EXPECT_TRUE(waitFor([&] { return (shown = readBarcode(player.currentFrame())) >= 89; }, 20)) << "frame shown: " << shown;
    EXPECT_LE(shown, 90);
    EXPECT_DOUBLE_EQ(player.currentTime(), 3.0);
}

TEST_F(PlayerTest, SoundPlaysThroughTheServerAtEverySpeed) {
    ASSERT_TRUE(session.desktop->soundReady());
    MoviePlayer player(movie, true);
    settle(player, 1);
    ASSERT_TRUE(player.hasSoundOutput());
    for (double rate : {0.75, 1.0, 1.25, 1.5, 2.0}) {
        SCOPED_TRACE(rate);
        player.setRate(rate);
        const double from = player.currentTime();
        player.play();
        // The server lists our stream while it plays, and movie time moves on.
        EXPECT_TRUE(waitFor(
            [] {
                return !quillora::testing::runProcess({"pactl", "list", "short", "sink-inputs"}, std::chrono::seconds(30))
                            .output.empty();
            },
            120));
        ASSERT_TRUE(waitFor([&] { return player.currentTime() > from + 0.3; }, 120)) << player.currentTime();
        player.pause();
        EXPECT_FALSE(player.isPlaying());
    }
}

// A speed change restarts the sound stream from the worker; a play that comes while it does so
// must not be undone by a restart that began paused.
TEST_F(PlayerTest, PlayRightAfterASpeedChangeAlwaysMovesOn) {
    ASSERT_TRUE(session.desktop->soundReady());
    MoviePlayer player(movie, true);
    settle(player, 1);
    ASSERT_TRUE(player.hasSoundOutput());
    const double rates[] = {2.0, 0.75, 1.5, 1.0, 1.25};
    for (int round = 0; round < 15; ++round) {
        const double rate = rates[round % 5];
        SCOPED_TRACE(round);
        bool rewound = false;
        player.seek(0.5, [&](bool) { rewound = true; });
        ASSERT_TRUE(waitFor([&] { return rewound; }));
        player.setRate(rate);
        player.play();
        ASSERT_TRUE(waitFor([&] { return player.currentTime() > 0.7; }, 60)) << player.currentTime();
        player.pause();
    }
}

TEST(AudioTempo, KeepsPitchAndChangesLength) {
    std::vector<float> second(48000 * 2);
    for (int i = 0; i < 48000; ++i) second[2 * i] = second[2 * i + 1] = float(std::sin(2 * M_PI * 440 * i / 48000.0));
    for (double rate : {0.75, 2.0}) {
        quillora::media::AudioTempo tempo(rate);
        size_t out = 0;
        std::vector<float> last;
        for (int k = 0; k < 4; ++k) {
            last = tempo.process(second);
            out += last.size() / 2;
        }
        // Four seconds in: up to 4 / rate seconds out; the filter holds back what it was given last.
        EXPECT_GE(double(out) / 48000, 3 / rate - 0.05) << rate;
        EXPECT_LE(double(out) / 48000, 4 / rate + 0.05) << rate;
        // Pitch kept: zero crossings of the output match 440 Hz.
        int crossings = 0;
        for (size_t i = 2; i + 2 < last.size(); i += 2)
            if ((last[i - 2] < 0) != (last[i] < 0)) ++crossings;
        const double seconds = double(last.size() / 2) / 48000;
        if (seconds > 0.2) {
            EXPECT_NEAR(crossings / 2.0 / seconds, 440, 25) << rate;
        }
    }
}
